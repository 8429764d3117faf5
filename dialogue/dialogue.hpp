// The console dialogue: prompts for and reads m1 and m2, and prints their product m3.
#pragma once

#include "byte_streams.hpp"

namespace matmul {

// Exit statuses of a run.
inline constexpr int exit_success = 0;
// An element could not be read, or the output could not be written; the reason is on `errors`.
inline constexpr int exit_failure = 1;

// Where the messages on `errors` appear: apart from the prompts, or on the screen they are on,
// where a message would otherwise run on from the prompt it follows.
enum class errors_shown { apart, with_the_prompts };

// Runs the dialogue once, from the first prompt to the table, and returns the exit status. It
// stops at the first element that cannot be read, naming it on `errors` with the reason, and
// then prints no table: a product of elements that were never given would be a wrong answer.
// The closing key wait is the caller's, since it needs the terminal rather than these streams.
int run_dialogue(byte_source& input, byte_sink& output, byte_sink& errors,
                 errors_shown shown = errors_shown::apart) noexcept;

}  // namespace matmul
