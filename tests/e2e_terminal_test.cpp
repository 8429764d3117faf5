// The dialogue of the built program on a pseudo-terminal the test creates and drives, as a
// person at a console would meet it: the terminal echoes what is typed and turns each line end
// into CR LF. The closing wait has tests of its own, in e2e_key_wait_test.cpp.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/pty_session.hpp"
#include "support/row_name.hpp"
#include "support/temp_file.hpp"
#include "support/terminal_steps.hpp"

namespace {

using namespace matmul::testing_support;

// Answers the prompts one at a time, each only once it has been shown: a prompt still held in
// a buffer while the program waits for its answer stalls this. `line_end` is the one the
// prompts arrive with, `echo` says whether the terminal shows each answer there. Returns all
// that was expected.
std::string answer_each_prompt(pty_session& session, std::string_view line_end, bool echo) {
    std::string expected;
    int answer = 1;
    for (const std::string_view element : element_names) {
        const std::string shown = prompt(element, line_end);
        EXPECT_TRUE(session.expect(shown)) << session.screen();
        EXPECT_TRUE(session.type(std::to_string(answer) + "\r"));
        expected += shown + (echo ? std::to_string(answer) + "\r\n" : "");
        ++answer;
    }
    return expected;
}

TEST(terminal, each_prompt_is_shown_before_its_answer_is_read) {
    pty_session session;
    const std::string expected = answer_each_prompt(session, "\r\n", true);
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    EXPECT_EQ(session.screen(), expected + title("\r\n") + counting_table("\r\n"));
}

// With standard output a pipe, as in `matmul | tee log`, output is not line-buffered by any
// terminal, and still each prompt must be out before the program waits for its answer. The
// table is not on this screen, so no key is waited for.
TEST(terminal, prompts_are_flushed_into_a_pipe_before_each_read) {
    pty_session session({.stdout_to_pipe = true});
    const std::string expected = answer_each_prompt(session, "\n", false);
    ASSERT_TRUE(session.expect(counting_table())) << session.screen();
    EXPECT_EQ(exit_code_at_end(session), 0);
    EXPECT_EQ(session.screen(), expected + title() + counting_table());
}

class numbers_not_typed : public testing::TestWithParam<bool> {};

// With the numbers from a file (`matmul < numbers.txt`) or a pipe (`producer | matmul`), the
// prompts follow each other, the table is still on the terminal, and the wait reads its key
// from there.
TEST_P(numbers_not_typed, the_wait_reads_the_terminal) {
    const temp_file input(counting_numbers + "\n");
    pty_session::options how;
    if (GetParam()) {
        how.stdin_through_pipe = input.content();
    } else {
        how.stdin_path = input.path();
    }
    pty_session session(how);
    ASSERT_TRUE(session.expect(counting_table("\r\n"))) << session.screen();
    EXPECT_FALSE(session.wait_for_exit(std::chrono::milliseconds(300))) << "no wait";
    EXPECT_EQ(press_at_wait(session, "q"), 0);
    EXPECT_EQ(session.screen(),
              prompts_through("m2[2][3]", "\r\n") + title("\r\n") + counting_table("\r\n"));
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(cases, numbers_not_typed, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "from_a_pipe" : "from_a_file";
                         });

// The terminal goes away while the program waits for a number (its window closed, with the
// program started under nohup, so that the hang-up does not end it): the read it is blocked in
// fails, which is a read error, not an end of input, and the run fails. (A read begun after the
// hang-up is complete finds the end of input instead, so the test waits for the read.)
TEST(terminal, a_terminal_gone_at_a_prompt_is_a_read_error) {
    const temp_file errors("");
    pty_session session({.stderr_path = errors.path(), .ignore_sighup = true});
    ASSERT_TRUE(session.expect(prompt("m1[0][0]", "\r\n"))) << session.screen();
    ASSERT_TRUE(session.wait_until_blocked());
    session.hang_up();
    EXPECT_EQ(exit_code_at_end(session), 1);
    EXPECT_EQ(errors.content(),
              std::string("matmul: m1[0][0]: read error: ") + std::strerror(EIO) + "\n");
}

TEST(terminal, ctrl_c_at_a_prompt_interrupts_the_program) {
    pty_session session;
    ASSERT_TRUE(session.expect(prompt("m1[0][0]", "\r\n")));
    ASSERT_TRUE(session.wait_until_blocked());
    EXPECT_TRUE(session.type("\x03"));
    expect_death_by(session, SIGINT);
}

struct unreadable_case {
    std::string name;
    pty_session::options how;
    std::string typed;
    std::string message;
};

void PrintTo(const unreadable_case& c, std::ostream* os) { *os << c.name; }

class unreadable_at_terminal : public testing::TestWithParam<unreadable_case> {};

// The message must stay on screen until the person has read it, so the wait still happens.
TEST_P(unreadable_at_terminal, reports_then_waits_then_fails) {
    pty_session session(GetParam().how);
    EXPECT_TRUE(session.type(GetParam().typed));
    ASSERT_TRUE(session.expect(GetParam().message + "\r\n")) << session.screen();
    EXPECT_EQ(press_at_wait(session, "x"), 1);
    EXPECT_EQ(session.screen().find("Produc"), std::string::npos) << session.screen();
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(
    cases, unreadable_at_terminal,
    // Each message on a line of its own, not run on from the prompt that the numbers read
    // ahead, or the Ctrl+D that echoes nothing, left the cursor after.
    testing::Values(
        unreadable_case{
            "letter", {}, "1 2 3 z\r", "Enter m1[1][0]: \r\nmatmul: m1[1][0]: not an integer"},
        // Ctrl+D ends the input; the wait does not read standard input, so still waits.
        unreadable_case{"end_of_input",
                        {},
                        "1 2\r\x04",
                        "Enter m1[0][2]: \r\nmatmul: m1[0][2]: unexpected end of input"},
        // `matmul <&-`: the terminal the wait opens then takes descriptor 0.
        unreadable_case{"standard_input_closed",
                        {.close_stdin = true},
                        "",
                        "Enter m1[0][0]: \r\nmatmul: m1[0][0]: read error: Bad file "
                        "descriptor"}),
    row_name{});

// Apart from the prompts, a message is as standard error has always had it: no line is added
// before it, on the terminal or in the file.
TEST(terminal, message_apart_from_the_prompts_is_as_written) {
    const temp_file output("");
    pty_session session({.stdout_path = output.path()});
    EXPECT_TRUE(session.type("1 2 3 z\r"));
    EXPECT_EQ(exit_code_at_end(session), 1);
    EXPECT_EQ(session.screen(), "1 2 3 z\r\nmatmul: m1[1][0]: not an integer\r\n");
}

TEST(terminal, message_in_a_file_is_as_written) {
    const temp_file errors("");
    pty_session session({.stderr_path = errors.path()});
    EXPECT_TRUE(session.type("1 2 3 z\r"));
    ASSERT_TRUE(session.expect(prompt("m1[1][0]", "\r\n"))) << session.screen();
    EXPECT_EQ(press_at_wait(session, "x"), 1);
    EXPECT_EQ(errors.content(), "matmul: m1[1][0]: not an integer\n");
}

}  // namespace
