// What the program shows in the worked example, for the end-to-end tests, with the line end
// that reaches the test: "\n" through a pipe, "\r\n" from a terminal, which turns each line end
// into CR LF.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace matmul::testing_support {

inline constexpr std::array<std::string_view, 18> element_names{
    "m1[0][0]", "m1[0][1]", "m1[0][2]", "m1[1][0]", "m1[1][1]", "m1[1][2]",
    "m2[0][0]", "m2[0][1]", "m2[0][2]", "m2[0][3]", "m2[1][0]", "m2[1][1]",
    "m2[1][2]", "m2[1][3]", "m2[2][0]", "m2[2][1]", "m2[2][2]", "m2[2][3]"};

// The eighteen answers of the worked example, on one line, with no line end.
inline const std::string counting_numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";

// Replaces every "\n" of `text` with `line_end`.
inline std::string with_line_ends(std::string_view text, std::string_view line_end) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += line_end;
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string prompt(std::string_view element, std::string_view line_end = "\n") {
    return std::string(line_end) + "Enter " + std::string(element) + ": ";
}

// The prompts up to and including the one for `element`: all a run shows before it fails
// there. Every prompt, given the last element's name or none.
inline std::string prompts_through(std::string_view element = "m2[2][3]",
                                   std::string_view line_end = "\n") {
    std::string all;
    for (const std::string_view e : element_names) {
        all += prompt(e, line_end);
        if (e == element) {
            break;
        }
    }
    return all;
}

inline std::string title(std::string_view line_end = "\n") {
    return with_line_ends("\n\n\n Produc of mat1 & mat2 is : \n\n", line_end);
}

// The table of the worked example.
inline std::string counting_table(std::string_view line_end = "\n") {
    return with_line_ends("   74   80   86   92\n\n  173  188  203  218\n\n", line_end);
}

}  // namespace matmul::testing_support
