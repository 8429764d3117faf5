/*
 * Runs the program under the tracer with its numbers read from a file, either up to a chosen call
 * or while recording the calls it makes. The session holds the program before its exec until the
 * tracer has seized it, and start() then releases it. Both run_to() and follow() begin with
 * start(), so an object serves for one run.
 */
#include "traced_program.hpp"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "expected_output.hpp"

namespace matmul::testing_support {
namespace {

pty_session::options with_numbers_from(pty_session::options how, const temp_file& numbers) {
    how.stdin_path = numbers.path();
    how.held_before_exec = true;
    return how;
}

}  // namespace

// Members are initialised in the order the class declares them: the file must exist before its
// path is used, and the process before it can be traced.
traced_program::traced_program(pty_session::options how)
    : numbers_(counting_numbers + "\n"),
      session(with_numbers_from(std::move(how), numbers_)),
      tracer(session.pid()) {}

bool traced_program::start() {
    session.release_program();
    if (!tracer.run_to_exec()) {
        ADD_FAILURE() << "the program was not started";
        return false;
    }
    return true;
}

std::optional<syscall_stop> traced_program::run_to(
    const std::function<bool(const syscall_stop&)>& stop_at) {
    if (!start()) {
        return std::nullopt;
    }
    while (const std::optional<syscall_stop> stop = tracer.next()) {
        if (stop->entry && stop_at(*stop)) {
            return stop;
        }
    }
    return std::nullopt;
}

std::vector<syscall_stop> traced_program::follow(
    std::size_t until, const std::function<void(const syscall_stop&)>& at_entry,
    const std::function<void(std::size_t)>& at_exit) {
    std::vector<syscall_stop> calls;
    if (!start()) {
        return calls;
    }
    while (const std::optional<syscall_stop> stop = tracer.next()) {
        if (stop->entry) {
            calls.push_back(*stop);
            if (at_entry) {
                at_entry(*stop);
            }
            // Typed at the entry, the key is sent before the wait itself begins.
            if (!key_typed && waits_for_input(*stop) && in_single_key_mode(session.mode())) {
                EXPECT_TRUE(session.type("x"));
                key_typed = true;
            }
            continue;
        }
        if (calls.empty()) {
            continue;  // the exit of the execve that started it
        }
        const std::size_t call = calls.size() - 1;
        if (at_exit) {
            at_exit(call);
        }
        // With `until` 2, the loop ends at the third call's exit and leaves the program stopped
        // there.
        if (call == until) {
            break;
        }
    }
    return calls;
}

}  // namespace matmul::testing_support
