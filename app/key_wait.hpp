// The closing wait for one key press, so that a console window stays open until its reader is
// done. Each platform's terminal code lives in a file of its own behind this one function.
#pragma once

#include <cstddef>

namespace matmul {

// Waits for one key press at the terminal itself, not at standard input: answers typed ahead
// or a redirected standard input do not end it. The key is consumed whole and discarded.
//
// It waits only while the table is on a screen it would keep: it returns at once when standard
// output is not the process's controlling terminal (a file, a pipe, another terminal), when the
// process is not in that terminal's foreground (a background job, whose keys go to someone
// else), when the terminal cannot be switched into single-key mode, or when reading it fails;
// and it ends once its process group has lost the foreground. The terminal's mode is given back
// as the wait found it, but for the settings someone else changed meanwhile, which are theirs.
// Called once, at the end of the run, after the last output: standard output's descriptor may
// be taken for the terminal.
void wait_for_key() noexcept;

// How far apart the parts of one input may arrive. A cursor or function key sends several bytes
// (or console input records) together, which a remote link can split; a paste sends many. Each
// part that follows the one before within this gap belongs to the same input and is discarded
// with it, so that nothing of it reaches the next program. A single key press therefore ends
// the wait this long after it is pressed.
inline constexpr int input_gap_ms = 100;
// How much of one input is discarded at most, in bytes from a terminal or records from a
// console: more than any key or paste a person means to make. It exists only so that endless
// input still ends the wait.
inline constexpr std::size_t max_discarded_input = std::size_t{1024} * 1024;

}  // namespace matmul
