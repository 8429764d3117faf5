// The buffered text writer the dialogue's output goes through.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "byte_streams.hpp"
#include "matrix/matrix.hpp"

namespace matmul {

// Collects text in a fixed buffer and hands it to the sink on flush (or when the buffer fills).
// The first failure sticks: later text is dropped and every later flush fails, so a caller can
// check once, where it matters, instead of after every put.
class text_writer {
public:
    // The widest field put_int fills with blanks: as wide as the widest element, -2147483648.
    static constexpr std::size_t max_field_width = 11;

    explicit text_writer(byte_sink& sink) noexcept : sink_(sink) {}
    text_writer(const text_writer&) = delete;
    text_writer& operator=(const text_writer&) = delete;
    ~text_writer() = default;

    void put(std::string_view text) noexcept;
    // Writes `value` in decimal, right-aligned in at least `Width` characters (0: no blanks).
    template <std::size_t Width>
    void put_int(element value) noexcept;
    // Returns false if any write so far has failed.
    bool flush() noexcept;
    bool failed() const noexcept { return error_ != 0; }
    int error() const noexcept { return error_; }

private:
    // Writes the decimal digits of `value`, after a '-' if it is negative, at `out`, and returns
    // their end. Not std::to_chars, which LLVM's libc++ (Apple's too) keeps in its shared
    // library: the program would need that library at run time for this alone.
    static char* put_decimal(char* out, element value) noexcept;

    byte_sink& sink_;
    // Larger than all the program writes between two reads, so each flush is a single write.
    // Left unset: only what has been put is ever read, and a run should not pay to clear it.
    std::array<char, 1024> buffer_;
    std::size_t used_ = 0;
    int error_ = 0;
};

template <std::size_t Width>
void text_writer::put_int(element value) noexcept {
    static_assert(Width <= max_field_width, "no element needs a wider field");
    // Blanks, then the digits, in one buffer: the table's fields are most of what is written,
    // and each becomes one piece of text. After the blanks there is room for any element.
    using field_text = std::array<char, Width + max_field_width>;
    constexpr field_text blanks = [] {
        field_text all{};
        all.fill(' ');
        return all;
    }();
    field_text field = blanks;  // a copy of known size: made in place, with no call
    const char* const end = put_decimal(field.data() + Width, value);
    // Right-aligned: only as many blanks as the digits leave of the width.
    const auto digits = static_cast<std::size_t>(end - field.data()) - Width;
    const std::size_t unused = std::min(Width, digits);
    put({field.data() + unused, Width - unused + digits});
}

}  // namespace matmul
