#include "dialogue.hpp"

#include <cstring>

namespace matmul {
namespace {

// The dialogue's two ends and where it reports what goes wrong.
struct dialogue_io {
    int_reader& in;
    text_writer& out;
    byte_sink& errors;
};

void put_element_name(text_writer& w, std::string_view matrix_name, std::size_t row,
                      std::size_t col) {
    w.put(matrix_name);
    w.put("[");
    w.put_int(static_cast<long long>(row));
    w.put("][");
    w.put_int(static_cast<long long>(col));
    w.put("]");
}

void report_write_failure(byte_sink& errors, int error) {
    text_writer line(errors);
    line.put("matmul: write error: ");
    line.put(std::strerror(error));
    line.put("\n");
    line.flush();
}

void report_unreadable(byte_sink& errors, std::string_view matrix_name, std::size_t row,
                       std::size_t col, const read_result& result) {
    text_writer line(errors);
    line.put("matmul: ");
    put_element_name(line, matrix_name, row, col);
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
bool read_matrix(dialogue_io& io, std::string_view matrix_name, matrix<Rows, Cols>& m) {
    for (std::size_t i = 0; i < Rows; ++i) {
        for (std::size_t j = 0; j < Cols; ++j) {
            io.out.put("\nEnter ");
            put_element_name(io.out, matrix_name, i, j);
            io.out.put(": ");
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
                if (!io.out.flush()) {
                    report_write_failure(io.errors, io.out.error());
                }
                report_unreadable(io.errors, matrix_name, i, j, result);
                return false;
            }
        }
    }
    return true;
}

void print_product(text_writer& out, const matrix_m3& m3) {
    out.put("\n\n\n Produc of mat1 & mat2 is : \n\n");
    for (const auto& row : m3) {
        for (const element value : row) {
            out.put_int(value, 5);
        }
        out.put("\n\n");
    }
}

}  // namespace

int run_dialogue(byte_source& input, byte_sink& output, byte_sink& errors) noexcept {
    text_writer out(output);
    int_reader in(input, &out);
    dialogue_io io{in, out, errors};

    // m1 and m2 start at zero only so that no element is ever indeterminate; each one used
    // in the product has been read.
    matrix_m1 m1{};
    matrix_m2 m2{};
    matrix_m3 m3{};
    if (!read_matrix(io, "m1", m1) || !read_matrix(io, "m2", m2)) {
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
