// The signals at the closing wait of the built program, on a pseudo-terminal the test creates
// and drives: those that end the process there, which must leave the terminal in the mode the
// wait found and the process dead of the signal; those the parent kept out, which the wait must
// keep out too; and a stop undone by a continue at once.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include "key_wait/ending_signals.hpp"
#include "key_wait/key_wait.hpp"
#include "support/expected_output.hpp"
#include "support/pty_session.hpp"
#include "support/row_name.hpp"
#include "support/signals.hpp"
#include "support/syscall_tracer.hpp"
#include "support/temp_file.hpp"
#include "support/terminal_steps.hpp"
#include "support/traced_program.hpp"

namespace {

using namespace matmul::testing_support;
using namespace std::chrono_literals;

std::string name_of_signal(const testing::TestParamInfo<int>& info) {
    return signal_name(info.param);
}

std::vector<int> ending_signals() {
    std::vector<int> all;
    matmul::for_each_ending_signal([&all](int number) { all.push_back(number); });
    return all;
}

class ending_signal_at_wait : public testing::TestWithParam<int> {};

// A signal that ends the program while the terminal is in single-key mode must not leave the
// terminal that way, and the program must still die of that signal, as its parent expects.
// (ending_signals_test.cpp checks that the list is every signal that ends a process.)
TEST_P(ending_signal_at_wait, restores_the_mode_and_dies_of_the_signal) {
    if (!can_deliver(GetParam())) {
        GTEST_SKIP() << "this system cannot deliver " << signal_name(GetParam());
    }
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    kill(session.pid(), GetParam());
    expect_death_by(session, GetParam());
}

INSTANTIATE_TEST_SUITE_P(signals, ending_signal_at_wait, testing::ValuesIn(ending_signals()),
                         name_of_signal);

struct kept_out_case {
    std::string name;
    pty_session::options how;
    int signal;
};

void PrintTo(const kept_out_case& c, std::ostream* os) { *os << c.name; }

class signal_kept_out_by_the_parent : public testing::TestWithParam<kept_out_case> {};

// The wait takes no signal the process was started with ignored (as under nohup), and lets in
// none the parent blocked: either does nothing there, and a key then ends the wait as usual.
// Sent at the first prompt too, so that a blocked one is already pending as the wait begins.
TEST_P(signal_kept_out_by_the_parent, does_not_end_the_wait) {
    pty_session session(GetParam().how);
    ASSERT_TRUE(session.expect(prompt("m1[0][0]", "\r\n"))) << session.screen();
    kill(session.pid(), GetParam().signal);
    ASSERT_TRUE(session.type(counting_numbers + "\r"));
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    kill(session.pid(), GetParam().signal);
    EXPECT_FALSE(session.wait_for_exit(200ms)) << "the signal came through";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, signal_kept_out_by_the_parent,
    testing::Values(kept_out_case{"ignored_hangup", {.ignore_sighup = true}, SIGHUP},
                    // Ignored alone, not with SIGQUIT as a script's background job has it.
                    kept_out_case{"ignored_interrupt", {.ignored_signal = SIGINT}, SIGINT},
                    kept_out_case{"blocked_usr1", {.blocked_signal = SIGUSR1}, SIGUSR1},
                    // A stop signal blocked is no stop: pending, it must not stop the process.
                    kept_out_case{"blocked_ttou", {.blocked_signal = SIGTTOU}, SIGTTOU}),
    row_name{});

struct signal_key_case {
    std::string name;
    std::string key;
    int signal;
};

void PrintTo(const signal_key_case& c, std::ostream* os) { *os << c.name; }

class signal_key_at_wait : public testing::TestWithParam<signal_key_case> {};

// Ctrl+C and Ctrl+\ mean at the wait what they mean at a prompt: the terminal signals the job,
// the mode found comes back, and the program dies of the signal (status 130 and 131 at a
// shell), which is what stops a shell's loop or script.
TEST_P(signal_key_at_wait, gives_the_mode_back_and_dies_of_it) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(session.type(GetParam().key));
    expect_death_by(session, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(keys, signal_key_at_wait,
                         testing::Values(signal_key_case{"ctrl_c", "\x03", SIGINT},
                                         signal_key_case{"ctrl_backslash", "\x1c", SIGQUIT}),
                         [](const testing::TestParamInfo<signal_key_case>& info) {
                             return info.param.name;
                         });

// Ctrl+Z stops the job as at a prompt, with the mode found back while it is stopped; `fg`
// brings the wait back, and a key ends it.
TEST(key_wait, ctrl_z_stops_the_job_with_the_mode_back) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(session.type("\x1a"));
    const std::optional<int> status = session.wait_for_stop();
    ASSERT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTSTP)
        << "wait status " << status.value_or(-1);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    session.give_foreground_to_program();
    session.continue_program();
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

// Ctrl+C at the wait of a program that a shell's loop runs ends the loop, as at any prompt: the
// shell leaves a loop only when its child dies of SIGINT, and would otherwise start the next
// run. The shell plays the script's (without job control, one process group), and the key is
// typed once the wait has set its mode, since its handlers are in place by then.
TEST(key_wait, ctrl_c_ends_a_shells_loop) {
    const temp_file numbers(counting_numbers + "\n");
    pty_session session({.stdin_path = numbers.path(), .in_a_loop = true});
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    ASSERT_TRUE(session.wait_for_single_key_mode()) << "no single-key mode";
    ASSERT_TRUE(session.type("\x03"));
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the loop went on";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
        << "the shell went on, wait status " << *status << ":\n"
        << session.screen();
    EXPECT_TRUE(session.wait_for_mode(session.mode_at_start())) << "the mode was not given back";
}

// Where the parent ignored SIGINT, Ctrl+C does nothing at the wait, as at the prompts, and
// another key ends it.
TEST(key_wait, ctrl_c_ignored_by_the_parent_does_nothing) {
    pty_session session({.ignored_signal = SIGINT});
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(session.type("\x03"));
    EXPECT_FALSE(session.wait_for_exit(300ms)) << "Ctrl+C ended the wait";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

class notice_signal_sent_by_hand : public testing::TestWithParam<int> {};

// The signals by which the system tells the wait of input and of its parent's end, sent by
// someone else (`kill -URG`): no key, and no end of the parent, so the wait goes on, and a key
// ends it.
TEST_P(notice_signal_sent_by_hand, is_no_key) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    kill(session.pid(), GetParam());
    EXPECT_FALSE(session.wait_for_exit(300ms)) << "the signal ended the wait";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(signals, notice_signal_sent_by_hand, testing::Values(SIGURG, SIGCHLD),
                         name_of_signal);

// Writes w's to the terminal, on a descriptor of its own that does not block, until it takes no
// more; how many it took, or nullopt if it never filled.
std::optional<std::size_t> fill_with_ws(const std::string& terminal) {
    const int writer = open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (writer < 0) {
        return std::nullopt;
    }
    const std::string block(std::size_t{4096}, 'w');
    std::size_t written = 0;
    for (ssize_t n = 0; (n = write(writer, block.data(), block.size())) > 0;) {
        written += static_cast<std::size_t>(n);
    }
    const bool filled = errno == EAGAIN;
    close(writer);
    return filled ? std::optional<std::size_t>(written) : std::nullopt;
}

// Another writer on the terminal fills it (its write fails with EAGAIN), and the output then
// drains: Linux tells every reader that asked for notices, with the signal they chose, that it
// may write again. That is no input, and the wait goes on until a key.
TEST(key_wait, output_drained_is_no_key) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const std::optional<std::size_t> written = fill_with_ws(session.terminal_path());
    ASSERT_TRUE(written.has_value()) << "the terminal never filled";
    ASSERT_TRUE(session.expect(std::string(*written, 'w'))) << "the output did not drain";
    EXPECT_FALSE(session.wait_for_exit(300ms)) << "the drained output ended the wait";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

// SIGTSTP and then SIGCONT a few microseconds apart (Ctrl+Z with `fg` right after it, or a
// supervisor's quick pause and resume): the later of the two wins, as for a process that stops
// at once, so the process goes on waiting, and a key ends it; it must not be left stopped.
TEST(key_wait, a_continue_right_after_a_stop_wins) {
    using namespace std::chrono;
    for (const microseconds gap : {20us, 40us, 60us, 80us, 100us}) {
        for (int run = 0; run < 4 && !HasFailure(); ++run) {
            SCOPED_TRACE("SIGCONT " + std::to_string(gap.count()) + " us after SIGTSTP, run " +
                         std::to_string(run));
            pty_session session;
            ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
            kill(session.pid(), SIGTSTP);
            for (const auto until = steady_clock::now() + gap; steady_clock::now() < until;) {
            }
            kill(session.pid(), SIGCONT);
            // Stopped at once and continued, as any process may be: only left stopped is wrong.
            driving how{.on_stop = [] {}};
            const std::optional<int> status = drive_to_the_end(session, how);
            EXPECT_TRUE(exited_with(status, 0))
                << "left stopped, or ended otherwise: " << status.value_or(-1);
            EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
        }
    }
}

// A stop that comes while a paste is being consumed acts at once, with the mode given back, not
// once the paste has ended, or been cut off after max_input_ms. Its first key had ended the
// wait, so after `fg` the run ends. The paste is typed for up to four times as long.
TEST(key_wait, a_stop_during_a_paste_acts_at_once) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const std::string chunk(std::size_t{256}, 'a');
    ASSERT_TRUE(session.type(chunk));
    ASSERT_TRUE(session.wait_until_input_is_read());
    const auto sent = std::chrono::steady_clock::now();
    kill(session.pid(), SIGTSTP);
    std::optional<int> status;
    while (!(status = session.wait_for_stop_or_exit(0ms)) &&
           std::chrono::steady_clock::now() <
               sent + 4 * std::chrono::milliseconds(matmul::max_input_ms)) {
        if (session.type_what_fits(chunk) == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTSTP)
        << "wait status " << status.value_or(-1);
    // The cut-off comes max_input_ms after the paste began, just before the stop was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - sent,
              std::chrono::milliseconds(matmul::max_input_ms) / 2)
        << "it stopped only once the paste was cut off";
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    session.continue_program();
    EXPECT_TRUE(exited_with(session.wait_for_exit(), 0));
}

#ifdef __linux__
// A handler that the wait installs: the calls that set a signal's action (rt_sigaction with a
// new one) after the terminal is opened and before the mode is first changed.
struct handler_installs {
    std::vector<std::uint64_t> signals;  // in the order installed
    bool terminal_opened = false;
    bool mode_changed = false;

    void see(const syscall_tracer& tracer, const syscall_stop& call) {
        if (path_opened(tracer, call) == "/dev/tty") {
            terminal_opened = true;
        }
        mode_changed = mode_changed || what_it_does_to_the_mode(call) == mode_call::set;
        if (terminal_opened && !mode_changed && sets_an_action(call)) {
            signals.push_back(call.args[0]);
        }
    }
    static bool sets_an_action(const syscall_stop& call) {
        return call.number == SYS_rt_sigaction && call.args[1] != 0;
    }
};

class handler_refused : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { leave_leak_checks_to_untraced_runs(); }
};

// Where the system refuses to let the wait catch a signal, the wait could not give the mode back
// when that signal came: it does not borrow the terminal at all, puts back every action it had
// changed, and the run ends after the table with status 0. The system is made to refuse by the
// tracer, at the first handler the wait installs, one in the middle, or the last.
TEST_P(handler_refused, leaves_the_terminal_alone) {
    handler_installs whole;
    {
        traced_program p;
        if (!p.tracer.available()) {
            GTEST_SKIP() << p.tracer.why_not();
        }
        p.follow(~std::size_t{0}, [&](const syscall_stop& call) { whole.see(p.tracer, call); });
        ASSERT_TRUE(exited_with(p.session.wait_for_exit(), 0));
    }
    ASSERT_GE(whole.signals.size(), 3U) << "the wait installed too few handlers to choose from";
    const std::size_t refused = GetParam() == "first"    ? 0
                                : GetParam() == "middle" ? whole.signals.size() / 2
                                                         : whole.signals.size() - 1;
    traced_program p;
    handler_installs seen;
    ASSERT_TRUE(p.run_to([&](const syscall_stop& call) {
        seen.see(p.tracer, call);
        return seen.signals.size() == refused + 1;
    }));
    if (!p.tracer.fail_this_call()) {
        GTEST_SKIP() << "the tracer cannot make a call fail on this processor";
    }
    std::vector<std::uint64_t> changed(seen.signals.begin(), seen.signals.end() - 1);
    bool mode_set = false;
    while (const std::optional<syscall_stop> call = p.tracer.next()) {
        if (!call->entry) {
            continue;
        }
        mode_set = mode_set || what_it_does_to_the_mode(*call) == mode_call::set;
        if (handler_installs::sets_an_action(*call)) {
            changed.erase(std::remove(changed.begin(), changed.end(), call->args[0]),
                          changed.end());
        }
    }
    EXPECT_FALSE(mode_set) << "the terminal was borrowed without a handler";
    EXPECT_TRUE(changed.empty()) << changed.size() << " actions changed were not put back";
    EXPECT_TRUE(exited_with(p.session.wait_for_exit(), 0));
    EXPECT_NE(p.session.screen().find(counting_table("\r\n")), std::string::npos)
        << p.session.screen();
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(which, handler_refused, testing::Values("first", "middle", "last"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });
#endif

}  // namespace
