// The closing key wait of the built program, on a pseudo-terminal the test creates and drives,
// with the test playing the shell: which keys end it and what is left of them, when there is no
// wait at all, what it opens and how long it waits, the terminals it must work on, and the mode
// it leaves, which must be the one it found. Its signals are e2e_wait_signals_test's, job
// control e2e_job_control_test's.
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

#include "key_wait/key_wait.hpp"
#include "support/expected_output.hpp"
#include "support/process_state.hpp"
#include "support/program.hpp"
#include "support/pty_session.hpp"
#include "support/row_name.hpp"
#include "support/syscall_tracer.hpp"
#include "support/temp_file.hpp"
#include "support/terminal_steps.hpp"
#include "support/traced_program.hpp"

namespace {

using namespace matmul::testing_support;
using namespace std::chrono_literals;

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

// Every key that sends something is a key here, but the signal keys (e2e_wait_signals_test.cpp):
// none is taken for flow control (Ctrl+S, Ctrl+Q), for the next key's quote (Ctrl+V), or for
// the end of input (Ctrl+D), and none is shown.
TEST_P(key_at_wait, ends_it_and_is_consumed) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(session.type(GetParam().bytes));
    expect_all_of_it_consumed(session);
}

INSTANTIATE_TEST_SUITE_P(keys, key_at_wait,
                         testing::Values(key_case{"letter", "x"}, key_case{"escape", "\x1b"},
                                         key_case{"ctrl_s", "\x13"}, key_case{"ctrl_q", "\x11"},
                                         key_case{"ctrl_v", "\x16"}, key_case{"ctrl_d", "\x04"},
                                         key_case{"enter", "\r"}),
                         row_name{});

struct split_key_case {
    std::string name;
    std::vector<std::string> parts;      // as the terminal sends them, over a slow link
    std::chrono::milliseconds apart{0};  // after the program began to wait for the part
    // Sent to the program once it waits for the next part, and taken, before that part: a
    // signal that ends nothing, as a notice that is no input.
    int signal_between = 0;
};

void PrintTo(const split_key_case& c, std::ostream* os) { *os << c.name; }

class whole_key_is_consumed : public testing::TestWithParam<split_key_case> {};

// Waits until the program has taken `signal` and waits on a descriptor again, or has ended;
// false if neither within the patience.
bool until_taken(pty_session& session, int signal) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        session.read_screen();
        const std::optional<bool> pending = signal_pending(session.pid(), signal);
        if (!pending) {
            return session.wait_until_blocked();
        }
        if (!*pending && waits_on_a_descriptor(session.pid()).value_or(true)) {
            return true;
        }
        if (session.wait_for_exit(0ms)) {
            return true;
        }
    }
    return false;
}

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
            if (GetParam().signal_between != 0) {
                kill(session.pid(), GetParam().signal_between);
                ASSERT_TRUE(until_taken(session, GetParam().signal_between));
            }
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
                    split_key_case{"cursor_up_20ms_apart", {"\x1b", "[A"}, 20ms},
                    // kill -URG between the parts: the wait for the rest goes on.
                    split_key_case{"cursor_up_with_a_stray_notice", {"\x1b", "[A"}, 0ms, SIGURG}),
    row_name{});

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
// the table, without touching the terminal's mode. The same where the system cannot say whose
// the keys are, or when the command that ran the program ends: in a PID namespace whose process
// group or parent lies outside it, which it shows as 0, whatever has the foreground.
TEST_P(table_not_on_screen, ends_without_a_key_and_leaves_the_terminal_alone) {
    if (GetParam().how.pid_namespace != pid_namespace::none) {
        if (const std::optional<std::string> why = why_no_pid_namespace()) {
            GTEST_SKIP() << *why;
        }
    }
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
    testing::Values(
        elsewhere_case{"stdout_in_a_file", {}, true},
        elsewhere_case{"stdout_in_a_pipe", {.stdout_to_pipe = true}, false},
        elsewhere_case{"stdout_on_another_terminal", {.stdout_on_another_terminal = true}, false},
        elsewhere_case{"background_job", {.in_background = true}, false},
        elsewhere_case{"started_by_a_script", {.from_a_script = true}, false},
        elsewhere_case{"first_process_of_a_pid_namespace",
                       {.pid_namespace = pid_namespace::first_process},
                       false},
        elsewhere_case{"first_process_of_a_pid_namespace_in_the_background",
                       {.in_background = true, .pid_namespace = pid_namespace::first_process},
                       false},
        elsewhere_case{"first_process_of_a_pid_namespace_in_a_group_of_its_own",
                       {.pid_namespace = pid_namespace::first_process_in_its_own_group},
                       false},
        elsewhere_case{"under_a_launcher_in_a_pid_namespace",
                       {.pid_namespace = pid_namespace::under_a_launcher},
                       false}),
    row_name{});

// A shell inside a PID namespace runs the program in a group of its own and gives it the
// foreground: there the system says whose the keys are, and the wait waits as anywhere else.
TEST(key_wait, waits_under_a_shell_inside_a_pid_namespace) {
    if (const std::optional<std::string> why = why_no_pid_namespace()) {
        GTEST_SKIP() << *why;
    }
    const temp_file input(counting_numbers + "\n");
    pty_session session(
        {.stdin_path = input.path(), .pid_namespace = pid_namespace::under_a_shell});
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    driving how;
    EXPECT_TRUE(exited_with(drive_to_the_end(session, how), 0));
    EXPECT_GE(how.keys_typed, 1) << "it never waited in single-key mode";
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

// A run followed call by call with ptrace, its numbers from a file, and a key typed as it
// first waits for input in single-key mode: what it opened, and how long it waited each time.
struct followed_run {
    int terminal_opens = 0;  // of /dev/tty
    // A descriptor closed while the last status flags set asked for notices of input.
    bool closed_with_notices_on = false;
    std::vector<std::int64_t> wait_timeouts_ns;  // of each wait for input, in order
    bool key_typed = false;
    int exit_code = -1;
};

// Follows a run on the terminal as `how` has it, standard output into a file if `output` is
// given; nullopt, with the reason, where it cannot be followed.
std::optional<followed_run> follow_run(pty_session::options how, const temp_file* output,
                                       std::string& why_not) {
    if (output != nullptr) {
        how.stdout_path = output->path();
    }
    traced_program p(how);
    if (!p.tracer.available()) {
        why_not = p.tracer.why_not();
        return std::nullopt;
    }
    followed_run run;
    bool notices_on = false;
    p.follow(~std::size_t{0}, [&](const syscall_stop& call) {
        if (path_opened(p.tracer, call) == "/dev/tty") {
            ++run.terminal_opens;
        }
        if (const std::optional<std::uint64_t> flags = status_flags_set(call)) {
            notices_on = (*flags & O_ASYNC) != 0;
        }
        run.closed_with_notices_on = run.closed_with_notices_on || (closes(call) && notices_on);
        if (const std::optional<std::int64_t> timeout = wait_timeout_ns(p.tracer, call)) {
            run.wait_timeouts_ns.push_back(*timeout);
        }
    });
    run.key_typed = p.key_typed;
    run.exit_code = exit_code_at_end(p.session);
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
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

// Where the notices of input belong to the terminal rather than to the descriptor (macOS, the
// BSDs), they would outlive the program and signal whichever job has the foreground next: they
// are turned off before the terminal is closed.
TEST_F(followed_call_by_call, turns_the_notices_of_input_off_before_the_close) {
    std::string why_not;
    const std::optional<followed_run> run = follow_run({}, nullptr, why_not);
    if (!run) {
        GTEST_SKIP() << why_not;
    }
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_FALSE(run->closed_with_notices_on);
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
                                {.stdout_on_another_terminal = true},
                                false,
                                false},
                    opened_case{"background_job", {.in_background = true}, false, false}),
    row_name{});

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
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, &none_free, nullptr), 0)
        << std::strerror(errno);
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
// would need Enter; the mode goes back as found, and the run ends after the table. The lines
// typed ahead of the table are dropped, every one of them, though in line mode each read
// takes only one: nothing is left for the shell to run.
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
    ASSERT_TRUE(session.expect(prompt("m1[0][0]", "\r\n"))) << session.screen();
    ASSERT_TRUE(session.type(counting_numbers + "\rone\rtwo\rthree\r"));
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_FALSE(session.input_queued()) << "lines typed ahead were left for the shell";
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
    const std::optional<int> read =
        wait_for_child(reader, std::chrono::steady_clock::now() + patience);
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

}  // namespace
