// Streams over bytes held in memory, for running the dialogue and its reader without a process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "dialogue/byte_streams.hpp"

namespace matmul::testing_support {

// Hands out `input` at most `chunk` bytes per read, so tests can place read boundaries anywhere,
// as a terminal (a line per read) or a pipe would. `on_read`, when set, runs before every read:
// it sees what the dialogue has made visible by the time it would wait for input.
class memory_source final : public byte_source {
public:
    explicit memory_source(std::string input, std::size_t chunk = std::string::npos)
        : input_(std::move(input)), chunk_(std::max<std::size_t>(chunk, 1)) {}

    io_result read(std::span<char> buffer) noexcept override {
        if (on_read) {
            on_read();
        }
        if (error_after_input_ != 0 && pos_ == input_.size()) {
            return {0, error_after_input_};
        }
        const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - pos_});
        std::copy_n(input_.data() + pos_, n, buffer.data());
        pos_ += n;
        ++reads_;
        return {n, 0};
    }

    // Once the input is used up, reads fail with `error` instead of reporting its end.
    void fail_at_end(int error) { error_after_input_ = error; }
    std::size_t reads() const { return reads_; }

    std::function<void()> on_read;

private:
    std::string input_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    std::size_t reads_ = 0;
    int error_after_input_ = 0;
};

// Collects what is written; once `fail_with` is set, every write fails with that errno value.
class memory_sink final : public byte_sink {
public:
    int write(std::span<const char> bytes) noexcept override {
        if (fail_with != 0) {
            return fail_with;
        }
        text.append(bytes.data(), bytes.size());
        return 0;
    }

    std::string text;
    int fail_with = 0;
};

}  // namespace matmul::testing_support
