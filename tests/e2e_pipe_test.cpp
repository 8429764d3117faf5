// The built program over pipes, in a session of its own with no controlling terminal, so the
// closing key wait has no terminal and ends at once.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/pipe_run.hpp"
#include "support/process_state.hpp"
#include "support/program.hpp"
#include "support/row_name.hpp"
#include "support/temp_file.hpp"

namespace {

using namespace matmul::testing_support;

const std::string all_prompts = prompts_through();
// The eighteen numbers as a line of input.
const std::string counting_input = matmul::testing_support::counting_numbers + "\n";

int exit_code(const run_result& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(WIFEXITED(r.wait_status)) << "wait status " << r.wait_status;
    return WEXITSTATUS(r.wait_status);
}

struct input_form {
    std::string name;
    std::string input;
    std::vector<std::string> args{};  // given to the program, which takes none
};

class counting_example : public testing::TestWithParam<input_form> {};

// However the eighteen numbers are laid out, and whatever arguments come with them, the output
// is the same to the byte.
TEST_P(counting_example, prints_prompts_title_and_table_exactly) {
    const run_result r = run_without_terminal({.input = GetParam().input, .args = GetParam().args});
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_EQ(r.out, all_prompts + title() + counting_table());
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    forms, counting_example,
    testing::Values(input_form{"one_line", counting_input},
                    input_form{"one_per_line",
                               "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n"},
                    input_form{"crlf_and_tabs",
                               "1\t2\t3\r\n4 5 6\r\n7 8 9 10\r\n11 12 13 "
                               "14\r\n15 16 17 18\r\n"},
                    input_form{"no_final_line_end", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"},
                    input_form{"signs_and_zeros",
                               "+1 +002 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 0018"},
                    // What follows the eighteenth number is never read.
                    input_form{"trailing_rubbish", counting_input + "19 x y z\n"},
                    input_form{"arguments_ignored", counting_input, {"--help", "-x"}}),
    row_name{});

struct table_case {
    std::string name;
    std::string input;
    std::string table;
};

class table_layout : public testing::TestWithParam<table_case> {};

TEST_P(table_layout, right_aligns_in_five_and_lets_wider_values_run_on) {
    const run_result r = run_without_terminal({.input = GetParam().input});
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_EQ(r.out, all_prompts + title() + GetParam().table);
}

// m1 = (1 0 0) (0 0 1), so the rows of the table are row 0 and row 2 of m2.
INSTANTIATE_TEST_SUITE_P(
    cases, table_layout,
    testing::Values(
        table_case{"negative_and_wide",
                   "1 0 0 0 0 1  -5 123456 -12345 7  0 0 0 0  -2147483648 0 99999 -9999",
                   "   -5123456-12345    7\n\n-2147483648    099999-9999\n\n"},
        table_case{"product_wraps", "65536 0 0 0 0 0  65536 0 0 0  0 0 0 0  0 0 0 0",
                   "    0    0    0    0\n\n    0    0    0    0\n\n"}),
    row_name{});

struct unreadable_case {
    std::string name;
    std::string input;
    std::string element;  // the element named in the message
    std::string reason;
    std::optional<std::string> in_path{};  // a file to read instead of `input`
};

class unreadable_input : public testing::TestWithParam<unreadable_case> {};

// The run stops at the element it cannot read: its prompt is the last output, the message
// names it on standard error, no table follows, and the exit status says it failed.
TEST_P(unreadable_input, names_the_element_and_prints_no_table) {
    const unreadable_case& c = GetParam();
    const run_result r = run_without_terminal({.input = c.input, .in_path = c.in_path});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, prompts_through(c.element));
    EXPECT_EQ(r.err, "matmul: " + c.element + ": " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    cases, unreadable_input,
    testing::Values(
        unreadable_case{"letter", "1 2 3 x 5 6", "m1[1][0]", "not an integer"},
        unreadable_case{"lone_sign", "1 - 3", "m1[0][1]", "not an integer"},
        unreadable_case{"double_sign", "--5", "m1[0][0]", "not an integer"},
        unreadable_case{"decimal_point", "1.5 2 3", "m1[0][1]", "not an integer"},
        unreadable_case{"too_large", "1 2 3 4 5 6 2147483648", "m2[0][0]", "out of range"},
        unreadable_case{"too_small", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 -2147483649",
                        "m2[2][3]", "out of range"},
        unreadable_case{"input_ends", "1 2 3 4 5\n", "m1[1][2]", "unexpected end of input"},
        unreadable_case{"no_input", "", "m1[0][0]", "unexpected end of input"},
        unreadable_case{"ends_in_m2", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "m2[2][3]",
                        "unexpected end of input"},
        // A directory opens, but reading it fails (EISDIR): a read error, not an end of input,
        // named in the C library's own words.
        unreadable_case{"read_error", "", "m1[0][0]",
                        std::string("read error: ") + std::strerror(EISDIR), "/"}),
    row_name{});

TEST(matmul, output_that_cannot_be_written_is_a_failure) {
    const run_result r = run_without_terminal({.input = counting_input, .out_path = "/dev/full"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.err, std::string("matmul: write error: ") + std::strerror(ENOSPC) + "\n");
}

// Waits until the program, having found its input empty or its output full, waits on it (a
// program that polled would never be seen asleep there), then holds it there for a pause while
// its processor time is read: a program that polled would spend about all of it.
void expect_it_to_wait(pid_t pid) {
    EXPECT_TRUE(wait_until_it_waits_on_a_descriptor(pid, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    })) << "it never waited: it polled, or it did not find the descriptor blocked";
    constexpr std::chrono::milliseconds pause{200};
    const std::optional<std::chrono::microseconds> before = cpu_time_of(pid);
    std::this_thread::sleep_for(pause);
    const std::optional<std::chrono::microseconds> after = cpu_time_of(pid);
    if (before && after) {
        EXPECT_LT(*after - *before, pause / 2) << "it polled instead of waiting";
    }
}

struct non_blocking_case {
    std::string name;
    std::string rest;  // sent after "1 2 3 ", once the program waits for it; then the pipe closes
    int status;
    std::string out;
    std::string err;
};

class non_blocking_input : public testing::TestWithParam<non_blocking_case> {};

// A parent may hand the program a non-blocking pipe, with nothing in it yet when the program
// starts. Its reads wait for the numbers, which come in parts, each after its prompt, and find
// the end of input when the pipe is closed. The waits are waits: a program that polled the pipe
// instead would spend about as much CPU time as it waited.
TEST_P(non_blocking_input, is_waited_on_without_spinning) {
    const non_blocking_case& c = GetParam();
    const std::array<int, 2> in = make_pipe();
    const std::array<int, 2> out = make_pipe();
    const std::array<int, 2> err = make_pipe();
    set_nonblocking(in[0]);
    const pid_t pid = start_without_terminal(in[0], out[1], err[1]);
    for (const int fd : {in[0], out[1], err[1]}) {
        close(fd);
    }
    std::string shown;
    EXPECT_TRUE(read_until(out[0], shown, "\nEnter m1[0][0]: ")) << shown;
    expect_it_to_wait(pid);
    const std::string_view first_part = "1 2 3 ";
    ASSERT_TRUE(write_all(in[1], first_part.data(), first_part.size()));
    EXPECT_TRUE(read_until(out[0], shown, "\nEnter m1[1][0]: ")) << shown;
    expect_it_to_wait(pid);
    const run_result r = finish_run(pid, in[1], c.rest, out[0], err[0], shown);
    EXPECT_EQ(exit_code(r), c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    cases, non_blocking_input,
    testing::Values(non_blocking_case{"whole_input", "4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", 0,
                                      all_prompts + title() + counting_table(), ""},
                    non_blocking_case{"ends_after_a_wait", "", 1, prompts_through("m1[1][0]"),
                                      "matmul: m1[1][0]: unexpected end of input\n"}),
    row_name{});

// A non-blocking standard output that is full when the program starts: its writes wait until
// the pipe is drained, and nothing is lost, and they wait rather than spin.
TEST(matmul, waits_for_a_full_non_blocking_standard_output_to_drain) {
    const temp_file input(counting_input);
    const std::array<int, 2> out = make_pipe();
    const std::array<int, 2> err = make_pipe();
    set_nonblocking(out[1]);
    std::size_t filled = 0;
    for (std::size_t block = 4096; block > 0;) {
        const std::string filler(block, '.');
        const ssize_t n = write(out[1], filler.data(), filler.size());
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else {
            block /= 2;  // the last few bytes of room, down to none
        }
    }
    const int in = open(input.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const pid_t pid = start_without_terminal(in, out[1], err[1]);
    for (const int fd : {in, out[1], err[1]}) {
        close(fd);
    }
    expect_it_to_wait(pid);
    const run_result r = finish_run(pid, -1, "", out[0], err[0]);
    EXPECT_EQ(exit_code(r), 0);
    ASSERT_GE(r.out.size(), filled);
    EXPECT_EQ(r.out.find_first_not_of('.'), filled) << "the filler came back changed";
    EXPECT_EQ(r.out.substr(filled), all_prompts + title() + counting_table());
    EXPECT_EQ(r.err, "");
}

}  // namespace
