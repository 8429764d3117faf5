// The dialogue on streams held in memory: what it reports when its output fails partway.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "dialogue/dialogue.hpp"
#include "support/memory_streams.hpp"
#include "support/row_name.hpp"

namespace {

using matmul::testing_support::memory_sink;
using matmul::testing_support::memory_source;
using matmul::testing_support::row_name;

// Takes the first write, as a pipe does before its reader goes away, and fails every later one.
class sink_closed_after_one_write final : public matmul::byte_sink {
public:
    int write(std::span<const char> bytes) noexcept override {
        if (writes_++ > 0) {
            return EPIPE;
        }
        text.append(bytes.data(), bytes.size());
        return 0;
    }

    std::string text;

private:
    int writes_ = 0;
};

struct broken_output_case {
    std::string name;
    std::string input;
    std::string errors;
};

class output_fails_after_the_first_prompt : public testing::TestWithParam<broken_output_case> {};

// The first prompt goes out; what follows it cannot. The run says so, whatever else it has to
// say, and fails.
TEST_P(output_fails_after_the_first_prompt, is_reported) {
    memory_source input(GetParam().input);
    sink_closed_after_one_write output;
    memory_sink errors;
    EXPECT_EQ(matmul::run_dialogue(input, output, errors), matmul::exit_failure);
    EXPECT_EQ(output.text, "\nEnter m1[0][0]: ");
    EXPECT_EQ(errors.text, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    cases, output_fails_after_the_first_prompt,
    testing::Values(
        // Every number read: the table is what cannot be written.
        broken_output_case{"at_the_table", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18",
                           "matmul: write error: Broken pipe\n"},
        // Its prompt could not be shown, and then the element cannot be read either.
        broken_output_case{"at_an_unreadable_element", "1 2 3 x",
                           "matmul: write error: Broken pipe\n"
                           "matmul: m1[1][0]: not an integer\n"}),
    row_name{});

// Where the messages share the prompts' screen, a message about an element starts a line of
// its own, since its prompt left the cursor after it; a message that follows no prompt shown
// (its output failed) needs none, and apart from the prompts the message is as it always was.
struct shown_case {
    std::string name;
    matmul::errors_shown shown;
    bool output_fails;
    std::string errors;
};

class message_after_a_prompt : public testing::TestWithParam<shown_case> {};

// What a run with an unreadable m1[1][0] writes on standard error.
std::string errors_of_run(matmul::byte_sink& output, matmul::errors_shown shown) {
    memory_source input("1 2 3 x");
    memory_sink errors;
    EXPECT_EQ(matmul::run_dialogue(input, output, errors, shown), matmul::exit_failure);
    return errors.text;
}

TEST_P(message_after_a_prompt, starts_its_line_only_on_the_prompts_screen) {
    memory_sink output;
    sink_closed_after_one_write failing_output;
    EXPECT_EQ(GetParam().output_fails ? errors_of_run(failing_output, GetParam().shown)
                                      : errors_of_run(output, GetParam().shown),
              GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(cases, message_after_a_prompt,
                         testing::Values(shown_case{"apart", matmul::errors_shown::apart, false,
                                                    "matmul: m1[1][0]: not an integer\n"},
                                         shown_case{"with_the_prompts",
                                                    matmul::errors_shown::with_the_prompts, false,
                                                    "\nmatmul: m1[1][0]: not an integer\n"},
                                         shown_case{"with_the_prompts_not_shown",
                                                    matmul::errors_shown::with_the_prompts, true,
                                                    "matmul: write error: Broken pipe\n"
                                                    "matmul: m1[1][0]: not an integer\n"}),
                         row_name{});

}  // namespace
