#include "text_writer.hpp"

#include <algorithm>

namespace matmul {

void text_writer::put(std::string_view text) noexcept {
    // Almost every piece fits in what is left of the buffer.
    if (text.size() <= buffer_.size() - used_) {
        std::copy_n(text.data(), text.size(), buffer_.data() + used_);
        used_ += text.size();
        return;
    }
    while (!text.empty() && !failed()) {
        if (used_ == buffer_.size()) {
            flush();
            continue;
        }
        const std::size_t n = std::min(text.size(), buffer_.size() - used_);
        std::copy_n(text.data(), n, buffer_.data() + used_);
        used_ += n;
        text.remove_prefix(n);
    }
}

char* text_writer::put_decimal(char* out, element value) noexcept {
    // The magnitude in unsigned arithmetic, where the most negative value has one too.
    auto magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0U - magnitude;
    }
    // The digits come least significant first, so they are kept until the last is known.
    std::array<char, 10> digits;  // as many as 4294967295 has
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U);
    while (count != 0) {
        *out++ = digits[--count];
    }
    return out;
}

bool text_writer::flush() noexcept {
    if (failed()) {
        return false;
    }
    if (used_ != 0) {
        error_ = sink_.write({buffer_.data(), used_});
        used_ = 0;
    }
    return !failed();
}

}  // namespace matmul
