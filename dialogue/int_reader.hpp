// The reader of the decimal integers the dialogue takes as its input: what counts as a number,
// what is refused and why.
#pragma once

#include <array>
#include <cstddef>

#include "byte_streams.hpp"
#include "matrix/matrix.hpp"
#include "text_writer.hpp"

namespace matmul {

enum class read_status {
    ok,
    not_an_integer,
    out_of_range,
    end_of_input,
    input_error,
    // The tie could not be written, so the prompt for this number was never shown: the reader
    // does not wait for an answer nobody was asked for. The reason is the tie's error().
    prompt_not_shown,
};

struct read_result {
    read_status status = read_status::ok;
    element value = 0;  // meaningful only when status is ok
    int error = 0;      // errno value when status is input_error
};

// Reads signed decimal integers from a byte stream taken as one stream of numbers, not lines:
// white space (line ends included) is skipped, then an optional sign and decimal digits are
// taken, and the first byte that cannot continue the number stays for the next read. A number
// outside the element range is refused rather than wrapped or clamped.
//
// Before the reader has to wait for more input it flushes its tie, so whoever types the answer
// has already seen the prompt. Once the tie has failed, every read says so.
class int_reader {
public:
    int_reader(byte_source& source, text_writer* tie) noexcept : source_(source), tie_(tie) {}
    int_reader(const int_reader&) = delete;
    int_reader& operator=(const int_reader&) = delete;
    ~int_reader() = default;

    read_result read() noexcept;

private:
    static constexpr int end = -1;
    // The byte at the read position, or `end`; inline, since it runs once per byte of input.
    int peek() noexcept {
        if (pos_ == len_ && (ended_ || !refill())) {
            return end;
        }
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    void advance() noexcept { ++pos_; }
    bool refill() noexcept;
    bool tie_failed() const noexcept { return tie_ != nullptr && tie_->failed(); }
    // Why peek() found no byte where one was wanted: `otherwise` when the input simply ended.
    read_result no_more_input(read_status otherwise) const noexcept;

    byte_source& source_;
    text_writer* tie_;
    // A terminal hands over at most one line per read, and no longer line than this.
    std::array<char, 4096> buffer_;  // left unset: only what a read filled is looked at
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    // Once the input has ended it is never read again: at a terminal, reading past an end of
    // input would wait for the person to type more.
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace matmul
