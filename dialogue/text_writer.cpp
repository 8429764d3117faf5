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
