#include "int_reader.hpp"

#include <cstdint>
#include <limits>

namespace matmul {

namespace {

// The white space of the C locale, which is what a number may be preceded by.
bool is_space(int c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool int_reader::refill() noexcept {
    // Nobody can answer a prompt they cannot see, so a prompt that cannot be written is not
    // waited on. The input itself has not ended: the tie's failure is what read() reports.
    if (tie_ != nullptr && !tie_->flush()) {
        return false;
    }
    const io_result got = source_.read(buffer_);
    pos_ = 0;
    len_ = got.count;
    if (got.count == 0) {
        ended_ = true;
        error_ = got.error;
        return false;
    }
    return true;
}

read_result int_reader::no_more_input(read_status otherwise) const noexcept {
    if (tie_failed()) {
        return {read_status::prompt_not_shown, 0, 0};
    }
    if (error_ != 0) {
        return {read_status::input_error, 0, error_};
    }
    return {otherwise, 0, 0};
}

read_result int_reader::read() noexcept {
    if (tie_failed()) {
        return no_more_input(read_status::end_of_input);
    }
    int c = peek();
    while (is_space(c)) {
        advance();
        c = peek();
    }
    if (c == end) {
        return no_more_input(read_status::end_of_input);
    }

    const bool negative = c == '-';
    if (c == '+' || c == '-') {
        advance();
        c = peek();
    }
    if (c == end) {
        return no_more_input(read_status::not_an_integer);  // a sign with nothing after it
    }
    if (!is_digit(c)) {
        return {read_status::not_an_integer, 0, 0};
    }

    // The magnitude is gathered in unsigned arithmetic, where the most negative element
    // (one more than the largest positive one) still fits. Reading stops at the first digit
    // that would pass the limit, so even an endless run of digits is refused in constant space.
    const auto max = static_cast<std::uint32_t>(std::numeric_limits<element>::max());
    const std::uint32_t limit = negative ? max + 1 : max;
    std::uint32_t magnitude = 0;
    while (is_digit(c)) {
        const auto digit = static_cast<std::uint32_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return {read_status::out_of_range, 0, 0};
        }
        magnitude = magnitude * 10 + digit;
        advance();
        c = peek();
    }
    return {read_status::ok, static_cast<element>(negative ? 0U - magnitude : magnitude), 0};
}

}  // namespace matmul
