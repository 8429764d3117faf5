// The built program on a pseudo-terminal the test creates and drives, as a person at a console
// would meet it: the terminal echoes what is typed and turns each line end into CR LF.
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using matmul::testing_support::pty_session;
using matmul::testing_support::same_mode;
using matmul::testing_support::signal_name;
using matmul::testing_support::temp_file;

const char* const m1_elements[] = {"m1[0][0]", "m1[0][1]", "m1[0][2]",
                                   "m1[1][0]", "m1[1][1]", "m1[1][2]"};
const char* const m2_elements[] = {"m2[0][0]", "m2[0][1]", "m2[0][2]", "m2[0][3]",
                                   "m2[1][0]", "m2[1][1]", "m2[1][2]", "m2[1][3]",
                                   "m2[2][0]", "m2[2][1]", "m2[2][2]", "m2[2][3]"};
const std::string title = "\r\n\r\n\r\n Produc of mat1 & mat2 is : \r\n\r\n";
const std::string counting_table = "   74   80   86   92\r\n\r\n  173  188  203  218\r\n\r\n";
const std::string counting_numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string prompt(const char* element) { return std::string("\r\nEnter ") + element + ": "; }

std::string all_prompts() {
    std::string all;
    for (const char* e : m1_elements) {
        all += prompt(e);
    }
    for (const char* e : m2_elements) {
        all += prompt(e);
    }
    return all;
}

// What the screen shows once all eighteen numbers were typed on one line at the first prompt.
std::string typed_ahead_screen() {
    const std::string first = prompt("m1[0][0]");
    return first + counting_numbers + "\r\n" + all_prompts().substr(first.size()) + title +
           counting_table;
}

// Types all eighteen numbers on one line at the first prompt and waits for the table.
void answer_in_one_line(pty_session& session) {
    ASSERT_TRUE(session.expect(prompt("m1[0][0]"))) << session.screen();
    EXPECT_TRUE(session.type(counting_numbers + "\r"));
    ASSERT_TRUE(session.expect(counting_table)) << session.screen();
}

// Waits for the program to end and returns its exit status; fails the test if it did not end,
// or ended by a signal.
int exit_code_at_end(pty_session& session) {
    const std::optional<int> status = session.wait_for_exit();
    EXPECT_TRUE(status.has_value()) << "still running (waiting for a key?)";
    EXPECT_TRUE(status && WIFEXITED(*status)) << "wait status " << status.value_or(-1);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Ends the closing wait with `key` and returns the exit status; fails the test if the program
// was not waiting in single-key mode or did not end.
int press_at_wait(pty_session& session, const std::string& key) {
    EXPECT_TRUE(session.wait_for_single_key_mode());
    EXPECT_TRUE(session.type(key));
    return exit_code_at_end(session);
}

// Answers the prompts one at a time, each only once it has been shown: a prompt still held in
// a buffer while the program waits for its answer stalls this. `prompt_text` gives a prompt as
// it arrives, `echo` what the terminal shows of an answer there. Returns all that was expected.
template <class Prompt, class Echo>
std::string answer_each_prompt(pty_session& session, Prompt prompt_text, Echo echo) {
    std::string expected;
    int answer = 1;
    for (const auto* elements : {&m1_elements[0], &m2_elements[0]}) {
        const std::size_t count = elements == &m1_elements[0] ? 6 : 12;
        for (std::size_t i = 0; i < count; ++i, ++answer) {
            const std::string shown = prompt_text(elements[i]);
            EXPECT_TRUE(session.expect(shown)) << session.screen();
            EXPECT_TRUE(session.type(std::to_string(answer) + "\r"));
            expected += shown + echo(answer);
        }
    }
    return expected;
}

TEST(terminal, each_prompt_is_shown_before_its_answer_is_read) {
    pty_session session;
    const std::string expected = answer_each_prompt(
        session, prompt, [](int answer) { return std::to_string(answer) + "\r\n"; });
    ASSERT_TRUE(session.expect(counting_table)) << session.screen();
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_EQ(session.screen(), expected + title + counting_table);
}

// With standard output a pipe, as in `matmul | tee log`, output is not line-buffered by any
// terminal, and still each prompt must be out before the program waits for its answer. The
// table is not on this screen, so no key is waited for.
TEST(terminal, prompts_are_flushed_into_a_pipe_before_each_read) {
    pty_session session({.stdout_to_pipe = true});
    const auto piped_prompt = [](const char* element) {
        return std::string("\nEnter ") + element + ": ";
    };
    const std::string expected =
        answer_each_prompt(session, piped_prompt, [](int) { return std::string(); });
    const std::string piped_table = "   74   80   86   92\n\n  173  188  203  218\n\n";
    ASSERT_TRUE(session.expect(piped_table)) << session.screen();
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_EQ(session.screen(), expected + "\n\n\n Produc of mat1 & mat2 is : \n\n" + piped_table);
}

TEST(terminal, numbers_typed_ahead_on_one_line_answer_the_prompts_that_follow) {
    pty_session session;
    answer_in_one_line(session);
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_EQ(session.screen(), typed_ahead_screen());
}

TEST(terminal, wait_reads_the_terminal_when_standard_input_is_a_file) {
    const temp_file input(counting_numbers + "\n");
    pty_session session({.stdin_path = input.path()});
    ASSERT_TRUE(session.expect(counting_table)) << session.screen();
    EXPECT_EQ(press_at_wait(session, "q"), 0);
    EXPECT_EQ(session.screen(), all_prompts() + title + counting_table);
}

TEST(terminal, ctrl_c_at_the_wait_is_an_ordinary_key) {
    pty_session session;
    answer_in_one_line(session);
    EXPECT_EQ(press_at_wait(session, "\x03"), 0);
}

TEST(terminal, ctrl_c_at_a_prompt_interrupts_the_program) {
    pty_session session;
    ASSERT_TRUE(session.expect(prompt("m1[0][0]")));
    EXPECT_TRUE(session.type("\x03"));
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

struct unreadable_case {
    std::string name;
    std::string typed;
    std::string message;
};

class unreadable_at_terminal : public testing::TestWithParam<unreadable_case> {};

// The message must stay on screen until the person has read it, so the wait still happens.
TEST_P(unreadable_at_terminal, reports_then_waits_then_fails) {
    pty_session session;
    ASSERT_TRUE(session.expect(prompt("m1[0][0]")));
    EXPECT_TRUE(session.type(GetParam().typed));
    ASSERT_TRUE(session.expect(GetParam().message + "\r\n")) << session.screen();
    EXPECT_EQ(press_at_wait(session, "x"), 1);
    EXPECT_EQ(session.screen().find("Produc"), std::string::npos) << session.screen();
}

INSTANTIATE_TEST_SUITE_P(
    cases, unreadable_at_terminal,
    testing::Values(unreadable_case{"letter", "1 2 3 z\r", "matmul: m1[1][0]: not an integer"},
                    // Ctrl+D ends the input; the wait does not read standard input, so still waits.
                    unreadable_case{"end_of_input", "1 2\r\x04",
                                    "matmul: m1[0][2]: unexpected end of input"}),
    [](const testing::TestParamInfo<unreadable_case>& info) { return info.param.name; });

TEST(terminal, mode_is_the_same_after_the_run) {
    pty_session session;
    answer_in_one_line(session);
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

struct key_case {
    std::string name;
    std::string first;  // what the terminal sends first...
    std::string rest;   // ...and the rest, once the program has read that, as over a slow link
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

// After input at the wait (typed ahead on one line at the first prompt): the run ended with 0,
// nothing of the input was echoed or left unread, and the mode is the one it found.
void expect_all_of_it_consumed(pty_session& session) {
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_EQ(session.screen(), typed_ahead_screen());
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "");
}

class whole_key_is_consumed : public testing::TestWithParam<key_case> {};

// The rest of the key is sent only once the program has read the start of it, so the key is
// really split between two reads; it then follows at once, well within the gap the program
// allows between the bytes of one key.
TEST_P(whole_key_is_consumed, leaves_no_bytes_for_the_shell) {
    pty_session session;
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    ASSERT_TRUE(session.type(GetParam().first));
    ASSERT_TRUE(session.wait_until_input_is_read());
    ASSERT_TRUE(session.type(GetParam().rest));
    expect_all_of_it_consumed(session);
}

INSTANTIATE_TEST_SUITE_P(
    keys, whole_key_is_consumed,
    testing::Values(key_case{"cursor_up", "\x1b", "[A"}, key_case{"f5", "\x1b[1", "5~"},
                    key_case{"cursor_left_application_mode", "\x1bO", "D"},
                    key_case{"e_acute", "\xc3", "\xa9"}),
    [](const testing::TestParamInfo<key_case>& info) { return info.param.name; });

// Pasted at the wait, a text is one input: the first key ends the wait, and none of the lines
// that follow it may reach the shell, which would run them.
TEST(terminal, paste_at_the_wait_is_discarded_whole) {
    pty_session session;
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    std::string paste;
    while (paste.size() < std::size_t{12} * 1024) {
        paste += "echo pasted line " + std::to_string(paste.size()) + "\r";
    }
    ASSERT_TRUE(session.type(paste)) << "the program stopped reading the paste";
    expect_all_of_it_consumed(session);
}

std::string name_of_signal(const testing::TestParamInfo<int>& info) {
    return signal_name(info.param);
}

class signal_at_wait : public testing::TestWithParam<int> {};

// A signal that ends the program while the terminal is in single-key mode must not leave the
// terminal that way, and the program must still die of that signal, as its parent expects.
TEST_P(signal_at_wait, restores_the_mode_and_dies_of_the_signal) {
    pty_session session;
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    kill(session.pid(), GetParam());
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << *status;
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(signals, signal_at_wait,
                         testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
                                         SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF),
                         name_of_signal);

TEST(terminal, ignored_hangup_stays_ignored_at_the_wait) {
    pty_session session({.ignore_sighup = true});
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    kill(session.pid(), SIGHUP);
    EXPECT_FALSE(session.wait_for_exit(std::chrono::milliseconds(200))) << "died of SIGHUP";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
}

enum class table_elsewhere { stdout_in_a_file, stdout_in_a_pipe, background_job };

class table_not_on_screen : public testing::TestWithParam<table_elsewhere> {};

// The wait keeps the table on the screen until it has been read. With the table in a file or a
// pipe, or printed by a job in the background, whose keys go to someone else, there is nothing
// to wait for: the run ends after the table, without touching the terminal's mode.
TEST_P(table_not_on_screen, ends_without_a_key_and_leaves_the_terminal_alone) {
    const temp_file input(counting_numbers + "\n");
    const temp_file output("");
    pty_session::options how{.stdin_path = input.path()};
    switch (GetParam()) {
    case table_elsewhere::stdout_in_a_file:
        how.stdout_path = output.path();
        break;
    case table_elsewhere::stdout_in_a_pipe:
        how.stdout_to_pipe = true;
        break;
    case table_elsewhere::background_job:
        how.in_background = true;
        break;
    }
    pty_session session(how);
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_FALSE(session.was_stopped());
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    const std::string table = GetParam() == table_elsewhere::stdout_in_a_file
                                  ? read_file(output.path())
                                  : session.screen();
    EXPECT_NE(table.find("  173  188  203  218"), std::string::npos) << table;
}

INSTANTIATE_TEST_SUITE_P(
    cases, table_not_on_screen,
    testing::Values(table_elsewhere::stdout_in_a_file, table_elsewhere::stdout_in_a_pipe,
                    table_elsewhere::background_job),
    [](const testing::TestParamInfo<table_elsewhere>& info) {
        switch (info.param) {
        case table_elsewhere::stdout_in_a_file:
            return "stdout_in_a_file";
        case table_elsewhere::stdout_in_a_pipe:
            return "stdout_in_a_pipe";
        case table_elsewhere::background_job:
            break;
        }
        return "background_job";
    });

// Stops the program at the wait with `stop_signal`; fails the test unless it stopped with the
// terminal back in the mode it had.
void stop_at_wait(pty_session& session, int stop_signal) {
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    kill(session.pid(), stop_signal);
    const std::optional<int> status = session.wait_for_stop();
    ASSERT_TRUE(status && WIFSTOPPED(*status)) << status.value_or(-1);
    EXPECT_EQ(WSTOPSIG(*status), stop_signal);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

class stopped_at_wait : public testing::TestWithParam<int> {};

// Continued in the foreground (`fg`), it waits in single-key mode again; what was typed while
// it was stopped does not end the wait.
TEST_P(stopped_at_wait, waits_again_when_continued_in_the_foreground) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, GetParam()));
    ASSERT_TRUE(session.type("typed while stopped\r"));
    ASSERT_TRUE(session.wait_until_input_is_queued());
    session.continue_program();
    ASSERT_TRUE(session.wait_for_single_key_mode());
    EXPECT_FALSE(session.wait_for_exit(std::chrono::milliseconds(300)))
        << "what was typed while stopped ended the wait";
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "");
}

// Continued in the background (`bg`), it has no screen to keep: it ends as usual.
TEST_P(stopped_at_wait, ends_when_continued_in_the_background) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, GetParam()));
    session.take_foreground();
    session.continue_program();
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(signals, stopped_at_wait, testing::Values(SIGTSTP, SIGTTIN, SIGTTOU),
                         name_of_signal);

// SIGSTOP cannot be caught, so the terminal stays in single-key mode until the shell puts its
// own mode back, as shells do when a job stops. Continued, the wait enters single-key mode again.
TEST(terminal, wait_after_sigstop_enters_single_key_mode_again_when_continued) {
    pty_session session;
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    kill(session.pid(), SIGSTOP);
    const std::optional<int> stopped = session.wait_for_stop();
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped)) << stopped.value_or(-1);
    session.set_mode(session.mode_at_start());
    session.continue_program();
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

class signal_to_stopped_job : public testing::TestWithParam<int> {};

// As a shell's `kill %1` does to a stopped job: the shell has the terminal back, sends the
// signal and continues the job so that it can be delivered. The job dies of it, never stopping
// again on its way out.
TEST_P(signal_to_stopped_job, ends_it) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(stop_at_wait(session, SIGTSTP));
    session.take_foreground();
    kill(session.pid(), GetParam());
    session.continue_program();
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "stopped again, or still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << *status;
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(signals, signal_to_stopped_job, testing::Values(SIGTERM, SIGHUP, SIGINT),
                         name_of_signal);

}  // namespace
