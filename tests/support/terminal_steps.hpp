// Steps the pseudo-terminal tests share: answering the dialogue and ending its closing wait, each
// checked with GoogleTest. A step that fails fatally stops only itself; call it under
// ASSERT_NO_FATAL_FAILURE so that the test stops there too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include "expected_output.hpp"
#include "pty_session.hpp"

namespace matmul::testing_support {

// What the screen shows once all eighteen numbers were typed on one line at the first prompt:
// the prompts that follow appear back to back, with no answer of their own, then the table.
inline std::string typed_ahead_screen() {
    const std::string first = prompt("m1[0][0]", "\r\n");
    return first + counting_numbers + "\r\n" +
           prompts_through("m2[2][3]", "\r\n").substr(first.size()) + title("\r\n") +
           counting_table("\r\n");
}

// Types all eighteen numbers on one line at the first prompt and waits for the table.
inline void answer_in_one_line(pty_session& session) {
    ASSERT_TRUE(session.expect(prompt("m1[0][0]", "\r\n"))) << session.screen();
    ASSERT_TRUE(session.type(counting_numbers + "\r"));
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
}

// Waits until the closing wait has switched the terminal into single-key mode and waits there
// for a key: a signal, a hang-up, a key or a change of mode that comes after this meets the wait
// itself, not its entering single-key mode.
inline void reach_the_wait(pty_session& session) {
    ASSERT_TRUE(session.wait_for_single_key_mode()) << "no single-key mode";
    ASSERT_TRUE(session.wait_until_blocked()) << "single-key mode, but no wait for a key";
}

// As answer_in_one_line, then reach_the_wait.
inline void answer_and_reach_the_wait(pty_session& session) {
    ASSERT_NO_FATAL_FAILURE(answer_in_one_line(session));
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
}

// As a person, or a shell, sets the terminal while the job is stopped: `stty erase ^H`.
inline void erase_ctrl_h(termios& mode) { mode.c_cc[VERASE] = '\x08'; }
inline termios with_erase_ctrl_h(termios mode) {
    erase_ctrl_h(mode);
    return mode;
}

// Whether a waitpid status, if any, is an exit with `code`, or a death by `signal`.
inline bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}
inline bool died_of(const std::optional<int>& status, int signal) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// Waits for the program to end and returns its exit status; fails the test if it did not end,
// or ended by a signal.
inline int exit_code_at_end(pty_session& session) {
    const std::optional<int> status = session.wait_for_exit();
    EXPECT_TRUE(status.has_value()) << "still running (waiting for a key?)";
    EXPECT_TRUE(status && WIFEXITED(*status)) << "wait status " << status.value_or(-1);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Waits for the program to end and checks that a signal ended it, with the terminal in `mode`
// afterwards.
inline void expect_death_by(pty_session& session, int signal, const termios& mode) {
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "still running, or stopped";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << "wait status " << *status;
    EXPECT_TRUE(same_mode(session.mode(), mode));
}

// As above, with the terminal back in the mode it had before the program started.
inline void expect_death_by(pty_session& session, int signal) {
    expect_death_by(session, signal, session.mode_at_start());
}

// Ends the closing wait with `key` and returns the exit status; fails the test if the program
// was not waiting in single-key mode or did not end.
inline int press_at_wait(pty_session& session, const std::string& key) {
    EXPECT_TRUE(session.wait_for_single_key_mode());
    EXPECT_TRUE(session.wait_until_blocked());
    EXPECT_TRUE(session.type(key));
    return exit_code_at_end(session);
}

// How the run is driven to its end by drive_to_the_end.
struct driving {
    // Keys are typed only while this holds (null: always); on_stop may change it.
    const bool* type_keys = nullptr;
    // What the shell does when the program stops; null: it is left stopped, and its stop is the
    // status returned.
    std::function<void()> on_stop{};
    int keys_typed = 0;  // counted
};

// Lets the run end however long dealing with a signal takes it: by itself, or at a key typed
// whenever the program waits in single-key mode with nothing unread, again if one was dropped
// (at most every 200 ms, longer than the gap within which keys are one input), or, when it
// stops, as `how.on_stop` has it. Returns its final waitpid status, or nullopt if it did not end
// within the patience.
inline std::optional<int> drive_to_the_end(pty_session& session, driving& how) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::optional<std::chrono::steady_clock::time_point> typed;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<int> status =
                session.wait_for_stop_or_exit(std::chrono::milliseconds(5))) {
            if (!WIFSTOPPED(*status) || !how.on_stop) {
                return status;
            }
            how.on_stop();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if ((how.type_keys == nullptr || *how.type_keys) && in_single_key_mode(session.mode()) &&
            !session.input_queued() && (!typed || now - *typed > std::chrono::milliseconds(200))) {
            EXPECT_TRUE(session.type("x"));
            typed = now;
            ++how.keys_typed;
        }
    }
    return std::nullopt;
}

// As above, where a stop is a fault: it is the status returned.
inline std::optional<int> drive_to_the_end(pty_session& session) {
    driving in_the_foreground;
    return drive_to_the_end(session, in_the_foreground);
}

}  // namespace matmul::testing_support
