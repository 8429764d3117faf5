#include "app/key_sequence.hpp"

#include <string>

#include <gtest/gtest.h>

namespace matmul {
namespace {

struct key_case {
    std::string name;
    std::string bytes;  // everything one key press sends
};

class whole_keys : public testing::TestWithParam<key_case> {};

// A key's bytes are whole only at their last byte: every shorter start must ask for more, or
// the rest would be left for the shell.
TEST_P(whole_keys, whole_only_at_the_last_byte) {
    const std::string& bytes = GetParam().bytes;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(is_whole_key({data, n})) << "after " << n << " bytes";
    }
    EXPECT_TRUE(is_whole_key({data, bytes.size()}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, whole_keys,
    testing::Values(key_case{"letter", "x"}, key_case{"enter", "\r"},
                    key_case{"ctrl_c", "\x03"}, key_case{"cursor_up", "\x1b[A"},
                    key_case{"cursor_up_application_mode", "\x1bOA"},
                    key_case{"f5", "\x1b[15~"}, key_case{"shift_f5", "\x1b[15;2~"},
                    key_case{"ctrl_right", "\x1b[1;5C"},
                    key_case{"linux_console_f1", "\x1b[[A"}, key_case{"alt_x", "\x1bx"},
                    key_case{"alt_cursor_up", "\x1b\x1b[A"}, key_case{"e_acute", "\xc3\xa9"},
                    key_case{"euro_sign", "\xe2\x82\xac"},
                    key_case{"emoji", "\xf0\x9f\x98\x80"}),
    [](const testing::TestParamInfo<key_case>& info) { return info.param.name; });

TEST(whole_key, lone_escape_waits_for_what_may_follow) {
    const unsigned char esc = 0x1b;
    EXPECT_FALSE(is_whole_key({&esc, 1}));
}

TEST(whole_key, stray_byte_is_a_key_of_its_own) {
    // A continuation byte without its lead must not hold the wait open.
    const unsigned char stray = 0x80;
    EXPECT_TRUE(is_whole_key({&stray, 1}));
}

}  // namespace
}  // namespace matmul
