// The closing wait for one key press, so that a console window stays open until its reader is
// done. Each platform's terminal code lives in a file of its own behind this one function.
#pragma once

namespace matmul {

// Waits for one key press at the terminal itself, not at standard input: answers typed ahead
// or a redirected standard input do not end it. The key is consumed whole and discarded, and
// the terminal is left in the mode it had. Returns at once when there is no terminal, or it
// cannot be switched into single-key mode, or reading it fails.
void wait_for_key() noexcept;

}  // namespace matmul
