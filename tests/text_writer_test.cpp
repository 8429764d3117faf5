// The text writer the dialogue's output goes through: its fields, and what happens to text past
// its buffer and after a failure.
#include <cerrno>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "dialogue/text_writer.hpp"
#include "support/memory_streams.hpp"
#include "support/row_name.hpp"

namespace matmul {
namespace {

using testing_support::memory_sink;
using testing_support::row_name;

// The rows none_min, none_max and widest_min spell these limits out as 32-bit values, so they hold
// only while element has that range.
constexpr element min = std::numeric_limits<element>::min();
constexpr element max = std::numeric_limits<element>::max();

struct field_case {
    std::string name;
    void (*put)(text_writer&, element);  // the field's width is a template argument
    element value;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// field_case; without it a failing row would be printed as raw bytes.
void PrintTo(const field_case& c, std::ostream* os) { *os << c.name; }

class field_width : public testing::TestWithParam<field_case> {};

// A number is padded on the left to the field's width, and one that needs more is written
// whole; the widest field the writer makes holds any element, the longest included.
TEST_P(field_width, pads_on_the_left_and_lets_longer_numbers_through) {
    memory_sink sink;
    text_writer writer(sink);
    GetParam().put(writer, GetParam().value);
    // The bar marks where the field ends, so padding put on the wrong side shows: 5 in five
    // columns must give "    5|".
    writer.put("|");
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(sink.text, GetParam().shown + "|");
}

// Each of these fixes one width at compile time behind the single signature that a row's put can
// point to; a row with another width needs another such function.
void in_five(text_writer& w, element v) { w.put_int<5>(v); }
void in_none(text_writer& w, element v) { w.put_int<0>(v); }
void in_widest(text_writer& w, element v) { w.put_int<text_writer::max_field_width>(v); }

// The sign counts towards the width: 12345 fills five columns exactly, while -12345 needs six and
// comes out unpadded.
INSTANTIATE_TEST_SUITE_P(rows, field_width,
                         testing::Values(field_case{"five_5", in_five, 5, "    5"},
                                         field_case{"five_minus_5", in_five, -5, "   -5"},
                                         field_case{"five_0", in_five, 0, "    0"},
                                         field_case{"five_full", in_five, 12345, "12345"},
                                         field_case{"five_negative_past_it", in_five, -12345,
                                                    "-12345"},
                                         field_case{"five_past_it", in_five, 123456, "123456"},
                                         field_case{"none_min", in_none, min, "-2147483648"},
                                         field_case{"none_max", in_none, max, "2147483647"},
                                         field_case{"none_0", in_none, 0, "0"},
                                         field_case{"widest_5", in_widest, 5, "          5"},
                                         field_case{"widest_min", in_widest, min, "-2147483648"}),
                         row_name{});

TEST(writer, text_longer_than_its_buffer_arrives_whole_and_in_order) {
    memory_sink sink;
    text_writer writer(sink);
    std::string expected;
    // Every number here fits its field, so each round adds six characters, 18000 in all; the total
    // has to stay above the buffer's size for the test to mean anything.
    for (int i = 0; i < 3000; ++i) {
        writer.put_int<5>(i);
        writer.put("\n");
        // The spaces are worked out apart from the writer: 42 gets three, then its two digits. The
        // last branch is right only up to 9999.
        expected += std::string(i < 10     ? 4
                                : i < 100  ? 3
                                : i < 1000 ? 2
                                           : 1,
                                ' ') +
                    std::to_string(i) + "\n";
    }
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(sink.text, expected);
}

TEST(writer, first_failure_sticks) {
    memory_sink sink;
    text_writer writer(sink);
    writer.put("lost");
    sink.fail_with = EPIPE;
    EXPECT_FALSE(writer.flush());
    // From here the sink no longer fails, so the second flush can only return false because the
    // writer remembers the first error.
    sink.fail_with = 0;
    writer.put("after");
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(writer.error(), EPIPE);
    // Neither the text held at the failure nor the text put after it may reach the sink later.
    EXPECT_EQ(sink.text, "");
}

}  // namespace
}  // namespace matmul
