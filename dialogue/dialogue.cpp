#include "dialogue.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "int_reader.hpp"
#include "text_writer.hpp"

namespace matmul {
namespace {

// The dialogue's two ends and where it reports what goes wrong.
struct dialogue_io {
    int_reader& in;
    text_writer& out;
    byte_sink& errors;
    errors_shown shown;
};

// Each prompt ("\nEnter m1[0][2]: "), made when the program is compiled: the shapes are
// constants, and the prompts are most of what a run writes. The element's name, the part
// between "\nEnter " and ": ", serves the messages too.
struct prompt_text {
    static constexpr std::string_view before = "\nEnter ";
    static constexpr std::string_view after = ": ";
    std::array<char, 24> text{};
    std::size_t size = 0;

    constexpr void append(char c) { text[size++] = c; }
    constexpr void append(std::string_view part) {
        for (const char c : part) {
            append(c);
        }
    }
    constexpr std::string_view prompt() const { return {text.data(), size}; }
    constexpr std::string_view element_name() const {
        return {text.data() + before.size(), size - before.size() - after.size()};
    }
};

template <std::size_t Rows, std::size_t Cols>
constexpr std::array<prompt_text, Rows * Cols> make_prompts(char matrix_digit) {
    static_assert(Rows <= 10 && Cols <= 10, "each index is written as one digit");
    std::array<prompt_text, Rows * Cols> prompts{};
    for (std::size_t i = 0; i < Rows; ++i) {
        for (std::size_t j = 0; j < Cols; ++j) {
            prompt_text& p = prompts[i * Cols + j];
            p.append(prompt_text::before);
            p.append('m');
            p.append(matrix_digit);
            p.append('[');
            p.append(static_cast<char>('0' + i));
            p.append("][");
            p.append(static_cast<char>('0' + j));
            p.append(']');
            p.append(prompt_text::after);
        }
    }
    return prompts;
}

constexpr auto m1_prompts = make_prompts<m1_rows, m1_cols>('1');
constexpr auto m2_prompts = make_prompts<m2_rows, m2_cols>('2');

void report_write_failure(byte_sink& errors, int error) {
    text_writer line(errors);
    line.put("matmul: write error: ");
    line.put(std::strerror(error));
    line.put("\n");
    line.flush();
}

void report_unreadable(byte_sink& errors, bool after_a_prompt, std::string_view element_name,
                       const read_result& result) {
    text_writer line(errors);
    // A prompt leaves the cursor after it, and answers read ahead (a line of several, or a
    // file) leave it there: on the prompts' screen the message then starts a line of its own.
    if (after_a_prompt) {
        line.put("\n");
    }
    line.put("matmul: ");
    line.put(element_name);
    line.put(": ");
    switch (result.status) {
    case read_status::not_an_integer:
        line.put("not an integer");
        break;
    case read_status::out_of_range:
        line.put("out of range");
        break;
    case read_status::end_of_input:
        line.put("unexpected end of input");
        break;
    case read_status::input_error:
        line.put("read error: ");
        line.put(std::strerror(result.error));
        break;
    case read_status::ok:
    case read_status::prompt_not_shown:
        break;
    }
    line.put("\n");
    line.flush();
}

// Prompts for and reads every element of `m`, row by row. Returns false, with the reason
// reported, at the first element that cannot be read or prompt that cannot be written.
template <std::size_t Rows, std::size_t Cols>
bool read_matrix(dialogue_io& io, const std::array<prompt_text, Rows * Cols>& prompts,
                 matrix<Rows, Cols>& m) {
    for (std::size_t i = 0; i < Rows; ++i) {
        for (std::size_t j = 0; j < Cols; ++j) {
            const prompt_text& prompt = prompts[i * Cols + j];
            io.out.put(prompt.prompt());
            const read_result result = io.in.read();
            switch (result.status) {
            case read_status::ok:
                m[i][j] = result.value;
                continue;
            case read_status::prompt_not_shown:
                report_write_failure(io.errors, io.out.error());
                return false;
            default:
                // The prompt goes out first, so the message follows it on a shared screen.
                const bool prompt_shown = io.out.flush();
                if (!prompt_shown) {
                    report_write_failure(io.errors, io.out.error());
                }
                report_unreadable(io.errors,
                                  prompt_shown && io.shown == errors_shown::with_the_prompts,
                                  prompt.element_name(), result);
                return false;
            }
        }
    }
    return true;
}

void print_product(text_writer& out, const matrix_m3& m3) {
    // The program's own text, spelling and blanks included, which scripts compare byte for byte.
    out.put("\n\n\n Produc of mat1 & mat2 is : \n\n");
    for (const auto& row : m3) {
        for (const element value : row) {
            out.put_int<5>(value);
        }
        out.put("\n\n");
    }
}

}  // namespace

int run_dialogue(byte_source& input, byte_sink& output, byte_sink& errors,
                 errors_shown shown) noexcept {
    text_writer out(output);
    int_reader in(input, &out);
    dialogue_io io{in, out, errors, shown};

    // m1 and m2 start at zero only so that no element is ever indeterminate; each one used
    // in the product has been read.
    matrix_m1 m1{};
    matrix_m2 m2{};
    matrix_m3 m3{};
    if (!read_matrix(io, m1_prompts, m1) || !read_matrix(io, m2_prompts, m2)) {
        return exit_failure;
    }
    multiply(m1, m2, m3);
    print_product(out, m3);
    if (!out.flush()) {
        report_write_failure(errors, out.error());
        return exit_failure;
    }
    return exit_success;
}

}  // namespace matmul
