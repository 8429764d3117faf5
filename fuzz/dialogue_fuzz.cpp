// Runs the whole dialogue on arbitrary bytes and checks what must hold of every run, against a
// reference written separately from the program: its own tokenizer (strtol), its own product
// (64-bit arithmetic reduced modulo 2^32) and its own formatting (snprintf).
//
// Either all eighteen numbers are read, and the output is exactly the prompts, the title and
// the table of their product, with success reported; or the output stops after the prompt of
// the first element that cannot be read, that element is named on the error stream with the
// reason, no table is printed, and failure is reported.
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialogue/dialogue.hpp"
#include "support/memory_streams.hpp"

namespace {

using matmul::testing_support::memory_sink;
using matmul::testing_support::memory_source;

struct reference_run {
    std::vector<std::int64_t> numbers;  // the elements read, m1 then m2, row by row
    std::string failure;                // the reason the next one could not be read, if any
};

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

reference_run read_reference(const std::string& input) {
    reference_run run;
    // strtol stops at a NUL as at the end of the text; the program stops there as at any byte
    // that is no digit, and both then find no number.
    const char* p = input.c_str();
    const char* const end = p + input.size();
    while (run.numbers.size() < 18) {
        while (p < end && is_c_space(*p)) {
            ++p;
        }
        if (p == end) {
            run.failure = "unexpected end of input";
            break;
        }
        char* stop = nullptr;
        errno = 0;
        const long long value = std::strtoll(p, &stop, 10);
        if (stop == p) {
            run.failure = "not an integer";
            break;
        }
        if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            run.failure = "out of range";
            break;
        }
        run.numbers.push_back(value);
        p = stop;
    }
    return run;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::string format_field(long long value) {
    std::array<char, 32> text{};
    const int length = std::snprintf(text.data(), text.size(), "%5lld", value);
    check(length > 0 && static_cast<std::size_t>(length) < text.size());
    return text.data();
}

// The 2x3 times 3x4 product, each element reduced modulo 2^32 and read back as signed.
std::string reference_table(const std::vector<std::int64_t>& n) {
    std::string table;
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint64_t sum = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                // Each factor fits in 32 bits, so their product fits in 64.
                sum += static_cast<std::uint64_t>(n[i * 3 + k] * n[6 + k * 4 + j]);
            }
            const auto low = static_cast<std::uint32_t>(sum);
            const long long value = low > INT32_MAX ? static_cast<long long>(low) - (1LL << 32)
                                                    : static_cast<long long>(low);
            table += format_field(value);
        }
        table += "\n\n";
    }
    return table;
}

std::string element_name(std::size_t index) {
    const auto name = [](const char* matrix, std::size_t row, std::size_t col) {
        return std::string(matrix) + "[" + std::to_string(row) + "][" + std::to_string(col) + "]";
    };
    return index < 6 ? name("m1", index / 3, index % 3)
                     : name("m2", (index - 6) / 4, (index - 6) % 4);
}

void run_and_check(const std::string& input, std::size_t chunk, const reference_run& expected) {
    memory_source source(input, chunk);
    memory_sink out;
    memory_sink err;
    const int status = matmul::run_dialogue(source, out, err);

    const std::size_t prompts = expected.failure.empty() ? 18 : expected.numbers.size() + 1;
    std::string expected_out;
    for (std::size_t i = 0; i < prompts; ++i) {
        expected_out += "\nEnter " + element_name(i) + ": ";
    }
    if (expected.failure.empty()) {
        expected_out +=
            "\n\n\n Produc of mat1 & mat2 is : \n\n" + reference_table(expected.numbers);
        check(status == matmul::exit_success);
        check(err.text.empty());
    } else {
        check(status == matmul::exit_failure);
        check(err.text ==
              "matmul: " + element_name(expected.numbers.size()) + ": " + expected.failure + "\n");
    }
    check(out.text == expected_out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const reference_run expected = read_reference(input);
    // Once as one block, and once in pieces of three bytes so tokens straddle refills.
    run_and_check(input, std::string::npos, expected);
    run_and_check(input, 3, expected);
    return 0;
}
