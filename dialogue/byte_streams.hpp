// The byte streams the dialogue talks through. It sees its input and output only as a
// byte_source and a byte_sink, so that the program runs it on its standard streams
// (app/fd_streams.hpp) while tests and the fuzzer run it on bytes held in memory.
#pragma once

#include <cstddef>
#include <span>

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

}  // namespace matmul
