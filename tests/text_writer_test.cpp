// The text writer the dialogue's output goes through: its fields, and what happens to text past
// its buffer and after a failure.
#include <cerrno>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/text_writer.hpp"
#include "support/memory_streams.hpp"

namespace matmul {
namespace {

using testing_support::memory_sink;

constexpr element min = std::numeric_limits<element>::min();

TEST(writer, pads_numbers_to_the_width_and_lets_longer_ones_through) {
    memory_sink sink;
    text_writer writer(sink);
    for (const element v : {5, -5, 12345, -12345, 123456, 0}) {
        writer.put_int<5>(v);
        writer.put("|");
    }
    writer.put_int<0>(min);
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(sink.text, "    5|   -5|12345|-12345|123456|    0|-2147483648");
}

// The widest field it makes, with the shortest element and the longest.
TEST(writer, widest_field_holds_any_element) {
    memory_sink sink;
    text_writer writer(sink);
    writer.put_int<text_writer::max_field_width>(5);
    writer.put("|");
    writer.put_int<text_writer::max_field_width>(min);
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(sink.text, "          5|-2147483648");
}

TEST(writer, text_longer_than_its_buffer_arrives_whole_and_in_order) {
    memory_sink sink;
    text_writer writer(sink);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        writer.put_int<5>(i);
        writer.put("\n");
        expected += std::string(i < 10 ? 4 : i < 100 ? 3 : i < 1000 ? 2 : 1, ' ') +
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
    // cppcheck-suppress redundantAssignment ; the writer reads it, through its reference to sink
    sink.fail_with = 0;
    writer.put("after");
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(writer.error(), EPIPE);
    EXPECT_EQ(sink.text, "");
}

}  // namespace
}  // namespace matmul
