// The reader of decimal integers: what it takes as a number, what it refuses and why, and how
// it shows the prompt (its tie) before it waits for an answer.
#include <cerrno>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialogue/int_reader.hpp"
#include "dialogue/text_writer.hpp"
#include "support/memory_streams.hpp"
#include "support/row_name.hpp"

namespace matmul {

bool operator==(const read_result& a, const read_result& b) {
    return a.status == b.status && a.value == b.value && a.error == b.error;
}

const char* status_name(read_status status) {
    switch (status) {
    case read_status::ok:
        return "ok";
    case read_status::not_an_integer:
        return "not_an_integer";
    case read_status::out_of_range:
        return "out_of_range";
    case read_status::end_of_input:
        return "end_of_input";
    case read_status::input_error:
        return "input_error";
    case read_status::prompt_not_shown:
        return "prompt_not_shown";
    }
    return "unknown";
}

void PrintTo(const read_result& r, std::ostream* os) {
    *os << status_name(r.status) << "(" << r.value << ", errno " << r.error << ")";
}

namespace {

using testing_support::memory_sink;
using testing_support::memory_source;
using testing_support::row_name;

read_result ok(element v) { return {read_status::ok, v, 0}; }
const read_result not_an_integer{read_status::not_an_integer, 0, 0};
const read_result out_of_range{read_status::out_of_range, 0, 0};
const read_result end_of_input{read_status::end_of_input, 0, 0};

// Reads until the first result that is not a number, and returns every result.
std::vector<read_result> read_all(memory_source& source) {
    int_reader reader(source, nullptr);
    std::vector<read_result> results;
    do {
        results.push_back(reader.read());
    } while (results.back().status == read_status::ok);
    return results;
}

struct token_case {
    std::string name;
    std::string input;
    std::vector<read_result> expected;
};

class reader_tokens : public testing::TestWithParam<token_case> {};

// Every case runs twice: with the input in one piece, and handed out a byte at a time so that
// every token straddles read boundaries.
TEST_P(reader_tokens, whole_input) {
    memory_source source(GetParam().input);
    EXPECT_EQ(read_all(source), GetParam().expected);
}

TEST_P(reader_tokens, one_byte_per_read) {
    memory_source source(GetParam().input, 1);
    EXPECT_EQ(read_all(source), GetParam().expected);
}

constexpr element max = std::numeric_limits<element>::max();
constexpr element min = std::numeric_limits<element>::min();
// NOLINTNEXTLINE(bugprone-string-constructor): the size is the point, a token past any buffer
const std::string ten_million_zeros(10'000'000, '0');

INSTANTIATE_TEST_SUITE_P(
    cases, reader_tokens,
    testing::Values(
        token_case{"plain", "42", {ok(42), end_of_input}},
        token_case{"signs", "-7 +5 -0", {ok(-7), ok(5), ok(0), end_of_input}},
        token_case{
            "any_white_space_between", " \t\n\v\f\r1\n\n 2\r\n", {ok(1), ok(2), end_of_input}},
        token_case{"leading_zeros", "0007 -000", {ok(7), ok(0), end_of_input}},
        token_case{"zeros_past_any_buffer", ten_million_zeros + "7", {ok(7), end_of_input}},
        token_case{"limits", "2147483647 -2147483648", {ok(max), ok(min), end_of_input}},
        token_case{"one_past_max", "2147483648", {out_of_range}},
        token_case{"one_past_min", "-2147483649", {out_of_range}},
        token_case{"far_out_of_range", "99999999999999999999", {out_of_range}},
        token_case{"ten_million_digits", "1" + ten_million_zeros, {out_of_range}},
        token_case{"letter", "x", {not_an_integer}},
        token_case{"lone_sign_then_blank", "- 5", {not_an_integer}},
        token_case{"lone_sign_at_end", "+", {not_an_integer}},
        token_case{"double_sign", "--5", {not_an_integer}},
        token_case{"byte_above_ascii", "\xff", {not_an_integer}},
        // A NUL byte is a byte like any other, not the end of the input.
        token_case{"nul_byte", std::string("5\0", 2), {ok(5), not_an_integer}},
        token_case{"number_stops_at_dot", "1.5", {ok(1), not_an_integer}},
        token_case{"number_stops_at_letter", "12abc", {ok(12), not_an_integer}},
        token_case{"number_stops_at_sign", "3-4", {ok(3), ok(-4), end_of_input}},
        token_case{"empty", "", {end_of_input}},
        token_case{"only_white_space", "  \n\n", {end_of_input}}),
    row_name{});

TEST(reader, read_error_is_reported_with_its_errno) {
    memory_source number_then_error("5 ");
    number_then_error.fail_at_end(EIO);
    EXPECT_EQ(read_all(number_then_error),
              (std::vector<read_result>{ok(5), {read_status::input_error, 0, EIO}}));

    memory_source sign_then_error("-");
    sign_then_error.fail_at_end(EIO);
    EXPECT_EQ(read_all(sign_then_error),
              (std::vector<read_result>{{read_status::input_error, 0, EIO}}));
}

TEST(reader, does_not_read_again_after_the_end) {
    // At a terminal a read after the end of input would wait for more typing.
    memory_source source("1");
    int_reader reader(source, nullptr);
    EXPECT_EQ(reader.read(), ok(1));
    EXPECT_EQ(reader.read(), end_of_input);
    const std::size_t reads = source.reads();
    EXPECT_EQ(reader.read(), end_of_input);
    EXPECT_EQ(source.reads(), reads);
}

TEST(reader, flushes_its_tie_before_every_read_that_may_wait) {
    memory_sink sink;
    text_writer writer(sink);
    // A line per read, as a terminal hands them over.
    memory_source source("1\n2 3\n", 2);
    std::vector<std::string> visible_at_read;
    source.on_read = [&] { visible_at_read.push_back(sink.text); };
    int_reader reader(source, &writer);

    writer.put("a");
    EXPECT_EQ(reader.read(), ok(1));
    writer.put("b");
    EXPECT_EQ(reader.read(), ok(2));
    writer.put("c");
    EXPECT_EQ(reader.read(), ok(3));
    EXPECT_EQ(visible_at_read, (std::vector<std::string>{"a", "ab", "abc"}));
}

TEST(reader, does_not_wait_for_an_answer_to_a_prompt_that_cannot_be_written) {
    memory_sink sink;
    sink.fail_with = ENOSPC;
    text_writer writer(sink);
    memory_source source("1");
    int_reader reader(source, &writer);
    writer.put("prompt");
    const read_result prompt_not_shown{read_status::prompt_not_shown, 0, 0};
    EXPECT_EQ(reader.read(), prompt_not_shown);
    EXPECT_EQ(source.reads(), 0U);
    EXPECT_EQ(writer.error(), ENOSPC);
    // It says so again, rather than report the input as ended, whatever it holds.
    EXPECT_EQ(reader.read(), prompt_not_shown);
    EXPECT_EQ(source.reads(), 0U);
}

TEST(reader, numbers_already_read_in_are_not_taken_once_the_tie_has_failed) {
    memory_sink sink;
    text_writer writer(sink);
    memory_source source("1 2 3");
    int_reader reader(source, &writer);
    EXPECT_EQ(reader.read(), ok(1));
    sink.fail_with = EPIPE;
    writer.put("prompt");
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(reader.read(), (read_result{read_status::prompt_not_shown, 0, 0}));
}

}  // namespace
}  // namespace matmul
