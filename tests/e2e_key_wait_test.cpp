// The closing key wait of the built program, on a pseudo-terminal the test creates and drives,
// with the test playing the shell: which keys end it and what is left of them, the signals that
// end or stop the process there, job control, and the terminal's mode afterwards, which must be
// the one the wait found unless someone else has set another meanwhile.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ending_signals.hpp"
#include "app/key_wait.hpp"
#include "support/expected_output.hpp"
#include "support/process_state.hpp"
#include "support/program.hpp"
#include "support/pty_session.hpp"
#include "support/signals.hpp"
#include "support/syscall_tracer.hpp"
#include "support/temp_file.hpp"
#include "support/terminal_steps.hpp"

namespace {

using matmul::testing_support::answer_and_reach_the_wait;
using matmul::testing_support::answer_in_one_line;
using matmul::testing_support::counting_table;
using matmul::testing_support::can_deliver;
using matmul::testing_support::counting_numbers;
using matmul::testing_support::cpu_time_of;
using matmul::testing_support::exit_code_at_end;
using matmul::testing_support::expect_death_by;
using matmul::testing_support::in_single_key_mode;
using matmul::testing_support::leave_leak_checks_to_untraced_runs;
using matmul::testing_support::path_opened;
using matmul::testing_support::patience;
using matmul::testing_support::press_at_wait;
using matmul::testing_support::press_until_it_ends;
using matmul::testing_support::prompt;
using matmul::testing_support::reach_the_wait;
using matmul::testing_support::pty_session;
using matmul::testing_support::same_mode;
using matmul::testing_support::signal_name;
using matmul::testing_support::syscall_stop;
using matmul::testing_support::syscall_tracer;
using matmul::testing_support::temp_file;
using matmul::testing_support::typed_ahead_screen;
using matmul::testing_support::wait_for_child;
using matmul::testing_support::wait_timeout_ns;
using matmul::testing_support::waits_for_input;
using matmul::testing_support::with_erase_ctrl_h;
using namespace std::chrono_literals;

std::string name_of_signal(const testing::TestParamInfo<int>& info) {
    return signal_name(info.param);
}

// After input at the wait (with the numbers typed ahead on one line at the first prompt): the
// run ended with 0, nothing of the input was echoed or left unread, and the mode is the one it
// found.
void expect_all_of_it_consumed(pty_session& session) {
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_EQ(session.screen(), typed_ahead_screen());
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "");
}

struct key_case {
    std::string name;
    std::string bytes;
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

class key_at_wait : public testing::TestWithParam<key_case> {};

// Every key that sends something is a key here: none is taken for a signal (Ctrl+C, Ctrl+\,
// Ctrl+Z), for flow control (Ctrl+S, Ctrl+Q), for the next key's quote (Ctrl+V), or for the end
// of input (Ctrl+D), and none is shown.
TEST_P(key_at_wait, ends_it_and_is_consumed) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(session.type(GetParam().bytes));
    expect_all_of_it_consumed(session);
}

INSTANTIATE_TEST_SUITE_P(
    keys, key_at_wait,
    testing::Values(key_case{"letter", "x"}, key_case{"ctrl_c", "\x03"},
                    key_case{"ctrl_z", "\x1a"}, key_case{"ctrl_backslash", "\x1c"},
                    key_case{"escape", "\x1b"}, key_case{"ctrl_s", "\x13"},
                    key_case{"ctrl_q", "\x11"}, key_case{"ctrl_v", "\x16"},
                    key_case{"ctrl_d", "\x04"}, key_case{"enter", "\r"}),
    [](const testing::TestParamInfo<key_case>& info) { return info.param.name; });

struct split_key_case {
    std::string name;
    std::vector<std::string> parts;  // as the terminal sends them, over a slow link
    std::chrono::milliseconds apart{0};  // after the program began to wait for the part
};

void PrintTo(const split_key_case& c, std::ostream* os) { *os << c.name; }

class whole_key_is_consumed : public testing::TestWithParam<split_key_case> {};

// Each part of the key is sent only once the program has read the one before and waits for the
// next, so the key is really split between reads; it then follows at once, or as long after as
// the row says, well within the 100 ms gap the program allows between the parts of one input,
// which begins as it starts to wait. None of it may be left for the shell, however many parts.
TEST_P(whole_key_is_consumed, leaves_no_bytes_for_the_shell) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    for (const std::string& part : GetParam().parts) {
        if (&part != &GetParam().parts.front()) {
            ASSERT_TRUE(session.wait_until_blocked());
            std::this_thread::sleep_for(GetParam().apart);
        }
        ASSERT_TRUE(session.type(part));
        ASSERT_TRUE(session.wait_until_input_is_read());
    }
    expect_all_of_it_consumed(session);
}

INSTANTIATE_TEST_SUITE_P(
    keys, whole_key_is_consumed,
    testing::Values(split_key_case{"cursor_up", {"\x1b", "[A"}},
                    split_key_case{"f5", {"\x1b[1", "5~"}},
                    split_key_case{"f5_in_three_parts", {"\x1b", "[1", "5~"}},
                    split_key_case{"cursor_left_application_mode", {"\x1bO", "D"}},
                    split_key_case{"e_acute", {"\xc3", "\xa9"}},
                    // A slow link: the rest of the key a fifth of the gap later, which leaves
                    // the test 80 ms to send it, however slowly the program runs.
                    split_key_case{"cursor_up_20ms_apart", {"\x1b", "[A"}, 20ms}),
    [](const testing::TestParamInfo<split_key_case>& info) { return info.param.name; });

// Pasted at the wait, a text is one input: the first key ends the wait, and none of the lines
// that follow it may reach the shell, which would run them, however long it is. 16 MiB in one
// burst, far more than a person pastes.
TEST(key_wait, paste_is_discarded_whole) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    std::string paste;
    while (paste.size() < std::size_t{16} * 1024 * 1024) {
        paste += "echo pasted line " + std::to_string(paste.size()) + "\r";
    }
    ASSERT_TRUE(session.type(paste)) << "the program stopped reading the paste";
    expect_all_of_it_consumed(session);
}

// Only what comes within the gap after the key belongs to it: a key pressed once the program has
// waited out the gap and given the mode back is the next program's, though the program is still
// there. (How long the gap is, followed_call_by_call reads from the program's calls.)
TEST(key_wait, a_later_key_is_left_for_the_shell) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(session.type("x"));
    ASSERT_TRUE(session.wait_until_input_is_read());
    ASSERT_TRUE(session.wait_for_mode(session.mode_at_start())) << "the mode was not given back";
    ASSERT_TRUE(session.type("y"));
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "y");
}

// Input that never pauses (a stuck key repeating over a fast link, say) still ends the wait,
// once it has lasted max_input_ms. The test sends for up to four times as long.
TEST(key_wait, endless_input_still_ends_it) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const std::string chunk(std::size_t{16} * 1024, 'a');
    const auto deadline =
        std::chrono::steady_clock::now() + 4 * std::chrono::milliseconds(matmul::max_input_ms);
    // Once the program has ended, the terminal soon takes no more: what it does not take is
    // not sent, until the end is seen.
    bool ended = false;
    while (!(ended = session.wait_for_exit(0ms).has_value()) &&
           std::chrono::steady_clock::now() < deadline) {
        if (session.type_what_fits(chunk) == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(ended) << "the wait went on for as long as input came";
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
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
                    kept_out_case{"blocked_usr1", {.blocked_signal = SIGUSR1}, SIGUSR1}),
    [](const testing::TestParamInfo<kept_out_case>& info) { return info.param.name; });

struct elsewhere_case {
    std::string name;
    pty_session::options how;
    bool table_in_file;
};

void PrintTo(const elsewhere_case& c, std::ostream* os) { *os << c.name; }

class table_not_on_screen : public testing::TestWithParam<elsewhere_case> {};

// The wait keeps the table on the screen until it has been read. With the table in a file or a
// pipe, on another terminal than the one whose keys it would take, or printed by a job in the
// background, whose keys go to someone else, there is nothing to wait for: the run ends after
// the table, without touching the terminal's mode.
TEST_P(table_not_on_screen, ends_without_a_key_and_leaves_the_terminal_alone) {
    const temp_file input(counting_numbers + "\n");
    const temp_file output("");
    pty_session::options how = GetParam().how;
    how.stdin_path = input.path();
    if (GetParam().table_in_file) {
        how.stdout_path = output.path();
    }
    pty_session session(how);
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_FALSE(session.was_stopped());
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    const std::string table = GetParam().table_in_file ? output.content() : session.screen();
    EXPECT_NE(table.find("  173  188  203  218"), std::string::npos) << table;
}

INSTANTIATE_TEST_SUITE_P(
    cases, table_not_on_screen,
    testing::Values(elsewhere_case{"stdout_in_a_file", {}, true},
                    elsewhere_case{"stdout_in_a_pipe", {.stdout_to_pipe = true}, false},
                    elsewhere_case{"stdout_on_another_terminal",
                                   {.stdout_on_another_terminal = true}, false},
                    elsewhere_case{"background_job", {.in_background = true}, false},
                    elsewhere_case{"started_by_a_script", {.from_a_script = true}, false}),
    [](const testing::TestParamInfo<elsewhere_case>& info) { return info.param.name; });

// A run followed call by call with ptrace, its numbers from a file, and a key typed as it
// first waits for input in single-key mode: what it opened, and how long it waited each time.
struct followed_run {
    int terminal_opens = 0;                     // of /dev/tty
    std::vector<std::int64_t> wait_timeouts_ns;  // of each wait for input, in order
    bool key_typed = false;
    int exit_code = -1;
};

// Follows a run on the terminal as `how` has it, standard output into a file if `output` is
// given; nullopt, with the reason, where it cannot be followed.
std::optional<followed_run> follow_run(pty_session::options how, const temp_file* output,
                                       std::string& why_not) {
    const temp_file input(counting_numbers + "\n");
    how.stdin_path = input.path();
    how.held_before_exec = true;
    if (output != nullptr) {
        how.stdout_path = output->path();
    }
    pty_session session(how);
    syscall_tracer tracer(session.pid());
    if (!tracer.available()) {
        why_not = tracer.why_not() + " (qemu-user, for one, has no ptrace)";
        return std::nullopt;
    }
    session.release_program();
    followed_run run;
    if (!tracer.run_to_exec()) {
        ADD_FAILURE() << "the program was not started";
        return run;
    }
    while (const std::optional<syscall_stop> call = tracer.next()) {
        if (!call->entry) {
            continue;
        }
        if (path_opened(tracer, *call) == "/dev/tty") {
            ++run.terminal_opens;
        }
        if (const std::optional<std::int64_t> timeout = wait_timeout_ns(tracer, *call)) {
            run.wait_timeouts_ns.push_back(*timeout);
        }
        if (!run.key_typed && waits_for_input(*call) && in_single_key_mode(session.mode())) {
            EXPECT_TRUE(session.type("x"));
            run.key_typed = true;
        }
    }
    run.exit_code = exit_code_at_end(session);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    return run;
}

class followed_call_by_call : public testing::Test {
protected:
    static void SetUpTestSuite() { leave_leak_checks_to_untraced_runs(); }
};

// What the README promises of the wait's times, exact where a timed test can only allow a
// margin: it looks at the foreground and the mode once a second, and each part of an input
// (here the one key typed) is followed by 100 ms in which the next part would belong to it.
TEST_F(followed_call_by_call, looks_every_second_and_gives_each_part_of_an_input_100_ms) {
    std::string why_not;
    const std::optional<followed_run> run = follow_run({}, nullptr, why_not);
    if (!run) {
        GTEST_SKIP() << why_not;
    }
    EXPECT_EQ(run->exit_code, 0);
    ASSERT_TRUE(run->key_typed);
    constexpr std::int64_t one_second = 1'000'000'000;
    constexpr std::int64_t gap = 100'000'000;
    ASSERT_FALSE(run->wait_timeouts_ns.empty());
    EXPECT_EQ(run->wait_timeouts_ns.front(), one_second);
    for (const std::int64_t timeout : run->wait_timeouts_ns) {
        EXPECT_TRUE(timeout == one_second || timeout == gap) << timeout << " ns";
    }
    EXPECT_EQ(run->wait_timeouts_ns.back(), gap) << "no wait for a second part of the key";
}

struct opened_case {
    std::string name;
    pty_session::options how;
    bool table_in_file;
    bool opens_the_terminal;
};

void PrintTo(const opened_case& c, std::ostream* os) { *os << c.name; }

class terminal_opened : public followed_call_by_call,
                        public testing::WithParamInterface<opened_case> {};

// The manual page's promise: /dev/tty is opened only when standard output is that terminal, in
// the foreground. Followed call by call, so that an open the program makes and lets go unused
// counts too, which no screen or mode shows.
TEST_P(terminal_opened, only_for_a_table_on_it) {
    const temp_file output("");
    std::string why_not;
    const std::optional<followed_run> run =
        follow_run(GetParam().how, GetParam().table_in_file ? &output : nullptr, why_not);
    if (!run) {
        GTEST_SKIP() << why_not;
    }
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->terminal_opens, GetParam().opens_the_terminal ? 1 : 0);
    EXPECT_EQ(run->key_typed, GetParam().opens_the_terminal);
}

INSTANTIATE_TEST_SUITE_P(
    cases, terminal_opened,
    testing::Values(opened_case{"table_on_the_terminal", {}, false, true},
                    opened_case{"stdout_in_a_file", {}, true, false},
                    opened_case{"stdout_in_a_pipe", {.stdout_to_pipe = true}, false, false},
                    opened_case{"stdout_on_another_terminal",
                                {.stdout_on_another_terminal = true}, false, false},
                    opened_case{"background_job", {.in_background = true}, false, false}),
    [](const testing::TestParamInfo<opened_case>& info) { return info.param.name; });

struct taken_away_case {
    std::string name;
    std::string typed;    // by the new foreground, after it took the terminal
    std::string pending;  // what the new foreground then finds
};

void PrintTo(const taken_away_case& c, std::ostream* os) { *os << c.name; }

class foreground_taken_away : public testing::TestWithParam<taken_away_case> {};

// The shell takes the foreground back without stopping the job (as some do for a job that was
// moved to the background while it ran). The wait notices by itself, within about a second,
// with no key pressed, and gives the mode back; a line typed meanwhile is the new foreground's.
TEST_P(foreground_taken_away, ends_it_and_leaves_the_input) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const auto taken = std::chrono::steady_clock::now();
    session.take_foreground();
    ASSERT_TRUE(session.type(GetParam().typed));
    EXPECT_EQ(exit_code_at_end(session), 0);
    // A look once a second, exactly, is what followed_call_by_call reads from the program's
    // calls; here only a wait that never looks, or looks rarely, is told from one that does,
    // with room for a loaded, emulated machine.
    EXPECT_LT(std::chrono::steady_clock::now() - taken, 5s) << "it did not notice in time";
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), GetParam().pending);
}

INSTANTIATE_TEST_SUITE_P(
    cases, foreground_taken_away,
    testing::Values(taken_away_case{"nothing_typed", "", ""},
                    taken_away_case{"a_line_typed", "ls\r", "ls\n"}),
    [](const testing::TestParamInfo<taken_away_case>& info) { return info.param.name; });

// The hard limit of open files, if a process may open more than FD_SETSIZE, as a test that
// leaves every descriptor below it open needs.
std::optional<rlim_t> files_past_fd_setsize() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
        (files.rlim_max != RLIM_INFINITY && files.rlim_max < rlim_t{FD_SETSIZE} + 16)) {
        return std::nullopt;
    }
    return files.rlim_max;
}

// A parent that left every descriptor below FD_SETSIZE open: the terminal the wait opens gets
// a number select cannot watch, and the wait must work all the same.
TEST(key_wait, works_with_the_terminal_past_fd_setsize) {
    if (!files_past_fd_setsize()) {
        GTEST_SKIP() << "no process here may open more than FD_SETSIZE files";
    }
    pty_session session({.fill_descriptors = true});
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    EXPECT_FALSE(session.wait_for_exit(300ms)) << "the wait ended without a key";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

#ifdef __linux__
// A parent that left every descriptor open up to the limit: opening the terminal fails
// (EMFILE), and the wait must work all the same. The program's dynamic loader needs a free
// descriptor to start it, so the limit is lowered once it runs, with Linux's prlimit.
TEST(key_wait, works_with_no_descriptor_free) {
    const std::optional<rlim_t> hard_limit = files_past_fd_setsize();
    if (!hard_limit) {
        GTEST_SKIP() << "no process here may open more than FD_SETSIZE files";
    }
    pty_session session({.fill_descriptors = true});
    ASSERT_TRUE(session.expect(prompt("m1[0][0]", "\r\n"))) << session.screen();
    const rlimit none_free{FD_SETSIZE, *hard_limit};
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, &none_free, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(session.type(counting_numbers + "\r"));
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}
#endif

#ifdef TIOCSLCKTRMIOS
// A terminal that keeps line editing on whatever it is asked (Linux locks a setting for
// whoever holds CAP_SYS_ADMIN): single-key mode cannot be entered, so there is no wait, which
// would need Enter; the mode goes back as found, and the run ends after the table.
TEST(key_wait, a_terminal_that_keeps_line_editing_ends_it) {
    pty_session session;
    const int tty = open(session.terminal_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    termios locked{};
    locked.c_lflag = ICANON;
    const bool locks = ioctl(tty, TIOCSLCKTRMIOS, &locked) == 0;
    const int error = errno;
    close(tty);
    if (!locks) {
        GTEST_SKIP() << "a setting cannot be locked here: " << std::strerror(error)
                     << " (it needs CAP_SYS_ADMIN)";
    }
    ASSERT_NO_FATAL_FAILURE(answer_in_one_line(session));
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}
#endif

// Another process of the program's group gives the terminal a mode of its own while the wait
// holds it, as a second wait started by the same program does when it ends: the wait notices,
// within about a second, that the mode is not its own any more, and enters single-key mode
// again, so that a key still ends it (in line mode only Enter would).
TEST(key_wait, enters_single_key_mode_again_when_the_mode_is_put_back_under_it) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    session.set_mode(session.mode_at_start());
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
            const std::optional<int> status = press_until_it_ends(session, "x");
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << "left stopped, or ended otherwise: " << status.value_or(-1);
            EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
        }
    }
}

// The wait looks about once a second whether it still has the foreground; it must go on
// waiting after those looks, for as long as no key comes, and sleep meanwhile rather than spin.
// Its processor time is read at the wait itself, so that starting it (under an emulator, a slow
// start) does not count.
TEST(key_wait, goes_on_waiting_past_its_looks_at_the_foreground) {
    const auto waited = 2500ms;
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const std::optional<std::chrono::microseconds> before = cpu_time_of(session.pid());
    EXPECT_FALSE(session.wait_for_exit(waited)) << "the wait ended without a key";
    const std::optional<std::chrono::microseconds> after = cpu_time_of(session.pid());
    if (before && after) {
        EXPECT_LT(*after - *before, waited / 2) << "the wait kept the processor busy";
    }
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

// What single-key mode sets itself (VMIN, VTIME) goes back as it was found too, though line
// mode does not use it.
TEST(key_wait, gives_back_vmin_and_vtime_as_found) {
    pty_session session({.vmin_at_start = cc_t{0}});
    termios start = session.mode();
    start.c_cc[VTIME] = 5;
    session.set_mode(start);
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), start));
}

// The terminal window closed while the program, started under nohup, waits: the wait ends, and
// the run with it, rather than wait for ever on a terminal that is gone.
TEST(key_wait, terminal_hung_up_ends_it) {
    pty_session session({.ignore_sighup = true});
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const auto hung_up = std::chrono::steady_clock::now();
    session.hang_up();
    EXPECT_EQ(exit_code_at_end(session), 0);
    // At once, not after the longest input it would take for a key: a wait that read the
    // hung-up terminal as endless input would end only then.
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up,
              std::chrono::milliseconds(matmul::max_input_ms));
}

// Reads one byte from the terminal in a child of the test, as a shell reads a key, with nothing
// typed: true if the read waits, until an alarm a second later ends the child, rather than
// returning at once with nothing.
bool blocking_read_waits_for_a_key(const pty_session& session) {
    const std::string& path = session.terminal_path();
    const pid_t reader = fork();
    if (reader == 0) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY);
        (void)signal(SIGALRM, SIG_DFL);
        alarm(1);
        char c = 0;
        _exit(read(fd, &c, 1) == 1 ? 2 : 1);
    }
    const std::optional<int> read = wait_for_child(reader, std::chrono::steady_clock::now() + patience);
    return read && WIFSIGNALED(*read) && WTERMSIG(*read) == SIGALRM;
}

// SIGKILL gives the program no chance to give the mode back: what it leaves must still be a
// mode in which a shell's read waits for input, instead of finding none and taking it for the
// end of input (which ends an interactive dash).
class after_sigkill : public testing::TestWithParam<std::optional<cc_t>> {};

TEST_P(after_sigkill, a_read_still_waits_for_a_key) {
    pty_session session({.vmin_at_start = GetParam()});
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    kill(session.pid(), SIGKILL);
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(blocking_read_waits_for_a_key(session));
}

// Also when the terminal came with VMIN 0, which line mode does not use, but single-key mode
// would take over unless it sets VMIN itself.
INSTANTIATE_TEST_SUITE_P(cases, after_sigkill, testing::Values(std::nullopt, cc_t{0}),
                         [](const testing::TestParamInfo<std::optional<cc_t>>& info) {
                             return info.param ? "vmin_0_at_start" : "as_the_terminal_starts";
                         });

// Stops the program, which has reached the wait, with `stop_signal`; fails the test unless it
// stopped with the terminal back in the mode it had.
void stop_at_wait_reached(pty_session& session, int stop_signal) {
    kill(session.pid(), stop_signal);
    const std::optional<int> status = session.wait_for_stop();
    ASSERT_TRUE(status && WIFSTOPPED(*status)) << status.value_or(-1);
    EXPECT_EQ(WSTOPSIG(*status), stop_signal);
    if (stop_signal != SIGSTOP) {
        EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    }
}

// Answers the dialogue, and stops the program at the wait as above.
void stop_at_wait(pty_session& session, int stop_signal) {
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_NO_FATAL_FAILURE(stop_at_wait_reached(session, stop_signal));
}

class stopped_at_wait : public testing::TestWithParam<int> {};

// Continued in the foreground (`fg`), it waits in single-key mode again, with the mode found
// still to give back. What was typed while it was stopped by a signal it does not let act at
// once does not end the wait; after a SIGSTOP, which nothing holds off, nothing was given back,
// and what was typed meanwhile is a key at the wait like any other, so nothing is typed then.
// A second stop acts as the first: SIGTTOU, whose action each give-back borrows for a moment.
TEST_P(stopped_at_wait, waits_again_when_continued_in_the_foreground) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, GetParam()));
    if (GetParam() != SIGSTOP) {
        ASSERT_TRUE(session.type("typed while stopped\r"));
        ASSERT_TRUE(session.wait_until_input_is_queued());
    }
    session.continue_program();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    EXPECT_FALSE(session.wait_for_exit(300ms)) << "the wait ended without a key";
    ASSERT_NO_FATAL_FAILURE(stop_at_wait_reached(session, SIGTTOU)) << "the second stop";
    session.continue_program();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "");
}

INSTANTIATE_TEST_SUITE_P(signals, stopped_at_wait,
                         testing::Values(SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP), name_of_signal);

struct shells_mode_case {
    std::string name;
    int stop;                  // the signal that stopped the job at the wait
    pty_session::options how;  // how its parent started it, SIGCONT kept out or not
    void (*change)(termios&);  // made to the mode found, which the shell then puts back
};

void PrintTo(const shells_mode_case& c, std::ostream* os) { *os << c.name; }

class shell_set_its_mode_while_stopped : public testing::TestWithParam<shells_mode_case> {};

// While the job is stopped, the shell puts a whole mode of its own on the terminal (line
// editing, echo and the signal keys on: bash, zsh), in which the person may have changed a
// setting (`stty erase ^H`, `stty -ixon` at the shell); then `fg` and a key. The wait takes
// single-key mode again, having heard the continue even if the parent blocked or ignored
// SIGCONT, and gives back the shell's mode, even where its change is one that single-key mode
// makes too, so that the terminal cannot tell it from the wait's own.
TEST_P(shell_set_its_mode_while_stopped, is_the_mode_given_back_after_fg) {
    pty_session session(GetParam().how);
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, GetParam().stop));
    termios shells = session.mode_at_start();
    GetParam().change(shells);
    session.set_mode(shells);
    session.continue_program();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), shells));
}

void erase_ctrl_h(termios& t) { t = with_erase_ctrl_h(t); }

INSTANTIATE_TEST_SUITE_P(
    cases, shell_set_its_mode_while_stopped,
    testing::Values(
        shells_mode_case{"tstp_erase", SIGTSTP, {}, erase_ctrl_h},
        shells_mode_case{"ttin_erase", SIGTTIN, {}, erase_ctrl_h},
        shells_mode_case{"ttou_erase", SIGTTOU, {}, erase_ctrl_h},
        shells_mode_case{"stop_erase", SIGSTOP, {}, erase_ctrl_h},
        shells_mode_case{"stop_erase_sigcont_blocked", SIGSTOP, {.blocked_signal = SIGCONT},
                         erase_ctrl_h},
        shells_mode_case{"stop_erase_sigcont_ignored", SIGSTOP, {.ignored_signal = SIGCONT},
                         erase_ctrl_h},
        shells_mode_case{"stop_no_ixon", SIGSTOP, {},
                         [](termios& t) { t.c_iflag &= ~tcflag_t{IXON}; }},
        shells_mode_case{"stop_no_iexten", SIGSTOP, {},
                         [](termios& t) { t.c_lflag &= ~tcflag_t{IEXTEN}; }}),
    [](const testing::TestParamInfo<shells_mode_case>& info) { return info.param.name; });

// The handlers are back after a stop: a signal at the resumed wait is dealt with as at the first.
TEST(key_wait, signal_after_a_stop_and_continue_restores_the_mode) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, SIGTSTP));
    session.continue_program();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    kill(session.pid(), SIGTERM);
    expect_death_by(session, SIGTERM);
}

// Stops the program at the wait with SIGSTOP, which no shell answers here, so that the
// terminal still holds the wait's single-key mode, and changes that mode as a person typing
// stty blind would: `theirs` is the mode the terminal then holds.
void change_blind_after_sigstop(pty_session& session, void (*change)(termios&), termios& theirs) {
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, SIGSTOP));
    theirs = session.mode();
    change(theirs);
    session.set_mode(theirs);
    ASSERT_TRUE(same_mode(session.mode(), theirs)) << "the terminal does not take that setting";
}

struct setting_case {
    std::string name;
    void (*change)(termios&);
};

void PrintTo(const setting_case& c, std::ostream* os) { *os << c.name; }

class one_setting_changed_after_sigstop : public testing::TestWithParam<setting_case> {};

// After a SIGSTOP that nobody answers, the terminal still holds the wait's single-key mode, and
// a person changes one setting of it (typing stty blind), then `bg`. Whatever the setting, the
// mode is theirs now: the job must not write its old one back on its way out.
TEST_P(one_setting_changed_after_sigstop, stays_as_it_was_set) {
    pty_session session;
    termios theirs{};
    ASSERT_NO_FATAL_FAILURE(change_blind_after_sigstop(session, GetParam().change, theirs));
    session.take_foreground();
    session.continue_program();
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), theirs));
}

INSTANTIATE_TEST_SUITE_P(
    settings, one_setting_changed_after_sigstop,
    testing::Values(
        setting_case{"intr", [](termios& t) { t.c_cc[VINTR] = '\x18'; }},
        setting_case{"icrnl", [](termios& t) { t.c_iflag ^= ICRNL; }},
        setting_case{"opost", [](termios& t) { t.c_oflag ^= OPOST; }},
        setting_case{"hupcl", [](termios& t) { t.c_cflag ^= HUPCL; }},
        setting_case{"echo", [](termios& t) { t.c_lflag ^= ECHO; }},
        setting_case{"input_speed", [](termios& t) { cfsetispeed(&t, B9600); }},
        setting_case{"output_speed", [](termios& t) { cfsetospeed(&t, B9600); }}),
    [](const testing::TestParamInfo<setting_case>& info) { return info.param.name; });

struct stopped_job_case {
    std::string name;
    int stop;    // the signal that stopped the job at the wait
    int signal;  // sent to it by `kill %1`; 0: `bg`, continued in the background
};

void PrintTo(const stopped_job_case& c, std::ostream* os) { *os << c.name; }

class stopped_job_not_brought_back : public testing::TestWithParam<stopped_job_case> {};

// The job stopped at the wait, the shell put a mode of its own on the terminal and took the
// foreground; then `bg` (it has no screen to keep: it ends as usual), or `kill %1` (the signal,
// then a continue, so that it can be delivered: it dies of it, never stopping again on its way
// out). Either way the job must not write its old mode over the shell's.
TEST_P(stopped_job_not_brought_back, ends_and_leaves_the_shells_mode) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, GetParam().stop));
    const termios shells = with_erase_ctrl_h(session.mode_at_start());
    session.set_mode(shells);
    session.take_foreground();
    if (GetParam().signal != 0) {
        kill(session.pid(), GetParam().signal);
    }
    session.continue_program();
    if (GetParam().signal == 0) {
        EXPECT_EQ(exit_code_at_end(session), 0);
        EXPECT_TRUE(same_mode(session.mode(), shells));
    } else {
        expect_death_by(session, GetParam().signal, shells);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, stopped_job_not_brought_back,
    testing::Values(stopped_job_case{"tstp_bg", SIGTSTP, 0}, stopped_job_case{"ttin_bg", SIGTTIN, 0},
                    stopped_job_case{"ttou_bg", SIGTTOU, 0}, stopped_job_case{"stop_bg", SIGSTOP, 0},
                    stopped_job_case{"tstp_kill_term", SIGTSTP, SIGTERM},
                    stopped_job_case{"tstp_kill_hup", SIGTSTP, SIGHUP},
                    stopped_job_case{"tstp_kill_int", SIGTSTP, SIGINT},
                    stopped_job_case{"stop_kill_term", SIGSTOP, SIGTERM}),
    [](const testing::TestParamInfo<stopped_job_case>& info) { return info.param.name; });

struct blind_repair_case {
    std::string name;
    void (*change)(termios&);  // made to the wait's own mode while it is stopped
    void (*expected)(termios&);  // what that makes of the mode from before
};

void PrintTo(const blind_repair_case& c, std::ostream* os) { *os << c.name; }

class changed_while_stopped_then_fg : public testing::TestWithParam<blind_repair_case> {};

// After a SIGSTOP that no shell answers (dash sets no mode of its own), the terminal still
// holds the wait's single-key mode, and a person types stty blind; then `fg` and a key. A
// setting the wait had changed and the person set back is simply the mode from before again;
// one the wait had not touched is the person's, and stays. Single-key mode must not become the
// mode given back.
TEST_P(changed_while_stopped_then_fg, gives_back_the_mode_found_with_the_change) {
    pty_session session;
    termios theirs{};
    ASSERT_NO_FATAL_FAILURE(change_blind_after_sigstop(session, GetParam().change, theirs));
    session.continue_program();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    termios expected = session.mode_at_start();
    GetParam().expected(expected);
    EXPECT_TRUE(same_mode(session.mode(), expected));
}

INSTANTIATE_TEST_SUITE_P(
    settings, changed_while_stopped_then_fg,
    testing::Values(
        blind_repair_case{"stty_echo", [](termios& t) { t.c_lflag |= ECHO; }, [](termios&) {}},
        blind_repair_case{"stty_icanon_isig", [](termios& t) { t.c_lflag |= ICANON | ISIG; },
                          [](termios&) {}},
        blind_repair_case{"stty_erase", [](termios& t) { t.c_cc[VERASE] = '\x08'; },
                          [](termios& t) { t.c_cc[VERASE] = '\x08'; }},
        blind_repair_case{"stty_echo_and_erase",
                          [](termios& t) {
                              t.c_lflag |= ECHO;
                              t.c_cc[VERASE] = '\x08';
                          },
                          [](termios& t) { t.c_cc[VERASE] = '\x08'; }}),
    [](const testing::TestParamInfo<blind_repair_case>& info) { return info.param.name; });

// A change made while stopped stays the person's through the next stop too: stty erase typed
// blind after SIGSTOP, `fg`, then SIGSTOP again with the terminal left as it is, and `bg`. The
// job gives back, from the background, the mode found with that change, since nobody touched
// the terminal after the wait took it again.
TEST(key_wait, a_change_while_stopped_is_kept_through_the_next_stop) {
    pty_session session;
    termios theirs{};
    ASSERT_NO_FATAL_FAILURE(change_blind_after_sigstop(
        session, [](termios& t) { t.c_cc[VERASE] = '\x08'; }, theirs));
    session.continue_program();
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    EXPECT_FALSE(session.wait_for_exit(200ms)) << "the wait ended without a key";
    ASSERT_NO_FATAL_FAILURE(stop_at_wait_reached(session, SIGSTOP));
    session.take_foreground();
    session.continue_program();
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), with_erase_ctrl_h(session.mode_at_start())));
}

// Named where the system defines them, as the program does.
#if defined(PENDIN) && defined(FLUSHO)
struct driver_bit_case {
    std::string name;
    tcflag_t bit;
    bool stop_then_bg;  // SIGSTOP at the wait, then `bg`, rather than a key
};

void PrintTo(const driver_bit_case& c, std::ostream* os) { *os << c.name; }

class driver_clears_its_bit : public testing::TestWithParam<driver_bit_case> {};

// The BSD and macOS terminal drivers set PENDIN when a line editor switches ICANON back on, and
// clear it at the next read or select of the terminal, the wait's own; FLUSHO is set by Ctrl+O
// and cleared by the next input. Linux keeps these bits as given, so the test plays that
// driver: it starts with the bit set and clears it while the program waits. That is no change
// of mode: the mode found must come back, with the bit as the driver left it, after a key and
// from the background alike.
TEST_P(driver_clears_its_bit, is_no_change_of_mode) {
    const tcflag_t bit = GetParam().bit;
    pty_session session({.lflags_at_start = bit});
    ASSERT_TRUE((session.mode_at_start().c_lflag & bit) != 0) << "the terminal does not keep it";
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    termios cleared = session.mode();
    cleared.c_lflag &= ~bit;
    session.set_mode(cleared);
    if (GetParam().stop_then_bg) {
        ASSERT_NO_FATAL_FAILURE(stop_at_wait_reached(session, SIGSTOP));
        session.take_foreground();
        session.continue_program();
        EXPECT_EQ(exit_code_at_end(session), 0);
    } else {
        EXPECT_EQ(press_at_wait(session, "x"), 0);
    }
    termios expected = session.mode_at_start();
    expected.c_lflag &= ~bit;
    EXPECT_TRUE(same_mode(session.mode(), expected));
}

INSTANTIATE_TEST_SUITE_P(
    bits, driver_clears_its_bit,
    testing::Values(driver_bit_case{"pendin_key", PENDIN, false},
                    driver_bit_case{"pendin_stop_then_bg", PENDIN, true},
                    driver_bit_case{"flusho_key", FLUSHO, false},
                    driver_bit_case{"flusho_stop_then_bg", FLUSHO, true}),
    [](const testing::TestParamInfo<driver_bit_case>& info) { return info.param.name; });
#endif

}  // namespace
