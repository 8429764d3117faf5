// The built program on a pseudo-terminal the test creates and drives, as a person at a console
// would meet it: the terminal echoes what is typed and turns each line end into CR LF.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using matmul::testing_support::pty_session;
using matmul::testing_support::same_mode;
using matmul::testing_support::temp_file;

const char* const m1_elements[] = {"m1[0][0]", "m1[0][1]", "m1[0][2]",
                                   "m1[1][0]", "m1[1][1]", "m1[1][2]"};
const char* const m2_elements[] = {"m2[0][0]", "m2[0][1]", "m2[0][2]", "m2[0][3]",
                                   "m2[1][0]", "m2[1][1]", "m2[1][2]", "m2[1][3]",
                                   "m2[2][0]", "m2[2][1]", "m2[2][2]", "m2[2][3]"};
const std::string title = "\r\n\r\n\r\n Produc of mat1 & mat2 is : \r\n\r\n";
const std::string counting_table = "   74   80   86   92\r\n\r\n  173  188  203  218\r\n\r\n";
const std::string counting_numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";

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
    session.type(counting_numbers + "\r");
    ASSERT_TRUE(session.expect(counting_table)) << session.screen();
}

// Ends the closing wait with `key` and returns the exit status; fails the test if the program
// was not waiting in single-key mode or did not end.
int press_at_wait(pty_session& session, const std::string& key) {
    EXPECT_TRUE(session.wait_for_single_key_mode());
    session.type(key);
    const std::optional<int> status = session.wait_for_exit();
    EXPECT_TRUE(status.has_value()) << "still waiting after the key";
    EXPECT_TRUE(status && WIFEXITED(*status)) << "wait status " << status.value_or(-1);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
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
            session.type(std::to_string(answer) + "\r");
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
// terminal, and still each prompt must be out before the program waits for its answer.
TEST(terminal, prompts_are_flushed_into_a_pipe_before_each_read) {
    pty_session session({.stdout_to_pipe = true});
    const auto piped_prompt = [](const char* element) {
        return std::string("\nEnter ") + element + ": ";
    };
    const std::string expected =
        answer_each_prompt(session, piped_prompt, [](int) { return std::string(); });
    const std::string piped_table = "   74   80   86   92\n\n  173  188  203  218\n\n";
    ASSERT_TRUE(session.expect(piped_table)) << session.screen();
    EXPECT_EQ(press_at_wait(session, "x"), 0);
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
    const termios before = session.mode();
    ASSERT_TRUE(session.expect(prompt("m1[0][0]")));
    session.type("\x03");
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_TRUE(same_mode(session.mode(), before));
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
    session.type(GetParam().typed);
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
    const termios before = session.mode();
    answer_in_one_line(session);
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_TRUE(same_mode(session.mode(), before));
}

struct key_case {
    std::string name;
    std::string first;  // what the terminal sends first...
    std::string rest;   // ...and what follows a moment later, as over a slow link
};

class whole_key_is_consumed : public testing::TestWithParam<key_case> {};

TEST_P(whole_key_is_consumed, leaves_no_bytes_for_the_shell) {
    pty_session session;
    const termios before = session.mode();
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    session.type(GetParam().first);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.type(GetParam().rest);
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Nothing of the key may have been echoed either.
    EXPECT_EQ(session.screen(), typed_ahead_screen());
    EXPECT_TRUE(same_mode(session.mode(), before));
    EXPECT_EQ(session.pending_input(), "");
}

INSTANTIATE_TEST_SUITE_P(
    keys, whole_key_is_consumed,
    testing::Values(key_case{"cursor_up", "\x1b", "[A"}, key_case{"f5", "\x1b[1", "5~"},
                    key_case{"cursor_left_application_mode", "\x1bO", "D"},
                    key_case{"e_acute", "\xc3", "\xa9"}),
    [](const testing::TestParamInfo<key_case>& info) { return info.param.name; });

class signal_at_wait : public testing::TestWithParam<int> {};

// A signal that ends the program while the terminal is in single-key mode must not leave the
// terminal that way, and the program must still die of that signal, as its parent expects.
TEST_P(signal_at_wait, restores_the_mode_and_dies_of_the_signal) {
    pty_session session;
    const termios before = session.mode();
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    kill(session.pid(), GetParam());
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << *status;
    EXPECT_TRUE(same_mode(session.mode(), before));
}

INSTANTIATE_TEST_SUITE_P(signals, signal_at_wait, testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST(terminal, ignored_hangup_stays_ignored_at_the_wait) {
    pty_session session({.ignore_sighup = true});
    answer_in_one_line(session);
    ASSERT_TRUE(session.wait_for_single_key_mode());
    kill(session.pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
}

}  // namespace
