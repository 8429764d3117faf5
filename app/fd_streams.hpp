// The process's own standard streams as byte_source and byte_sink, unbuffered: the text_writer
// and int_reader above them do the buffering. Only the program uses them; the dialogue sees its
// streams as bytes alone.
#pragma once

#include "dialogue/byte_streams.hpp"

namespace matmul {

class fd_source final : public byte_source {
public:
    explicit fd_source(int fd) noexcept : fd_(fd) {}
    io_result read(std::span<char> buffer) noexcept override;

private:
    int fd_;
};

class fd_sink final : public byte_sink {
public:
    explicit fd_sink(int fd) noexcept : fd_(fd) {}
    int write(std::span<const char> bytes) noexcept override;

private:
    int fd_;
};

// Whether descriptors `a` and `b` both write to one terminal (on Windows, both to the console).
bool on_one_terminal(int a, int b) noexcept;

}  // namespace matmul
