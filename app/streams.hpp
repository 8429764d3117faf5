// Byte streams and the two buffered layers the dialogue talks through: a text writer for its
// output and a reader of decimal integers for its input.
//
// The dialogue sees its input and output only through byte_source and byte_sink, so the program
// can run it on its standard streams while tests and the fuzzer run it on bytes held in memory.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "matrix/matrix.hpp"

namespace matmul {

// The outcome of one transfer: `count` bytes moved, or `error` (an errno value) when it failed.
// A read that moves nothing and has no error has reached the end of input.
struct io_result {
    std::size_t count = 0;
    int error = 0;
};

class byte_source {
public:
    // Blocks until at least one byte is available, the input ends, or reading fails.
    virtual io_result read(std::span<char> buffer) noexcept = 0;

protected:
    ~byte_source() = default;
};

class byte_sink {
public:
    // Writes all of `bytes`; returns 0, or the errno value of the failure.
    virtual int write(std::span<const char> bytes) noexcept = 0;

protected:
    ~byte_sink() = default;
};

// Collects text in a fixed buffer and hands it to the sink on flush (or when the buffer fills).
// The first failure sticks: later text is dropped and every later flush fails, so a caller can
// check once, where it matters, instead of after every put.
class text_writer {
public:
    explicit text_writer(byte_sink& sink) noexcept : sink_(sink) {}
    text_writer(const text_writer&) = delete;
    text_writer& operator=(const text_writer&) = delete;
    ~text_writer() = default;

    void put(std::string_view text) noexcept;
    // Writes `value` in decimal, right-aligned in at least `width` characters (up to 24).
    void put_int(long long value, std::size_t width = 0) noexcept;
    // Returns false if any write so far has failed.
    bool flush() noexcept;
    bool failed() const noexcept { return error_ != 0; }
    int error() const noexcept { return error_; }

private:
    byte_sink& sink_;
    // Larger than all the program writes between two reads, so each flush is a single write.
    // Left unset: only what has been put is ever read, and a run should not pay to clear it.
    std::array<char, 1024> buffer_;
    std::size_t used_ = 0;
    int error_ = 0;
};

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
