// The closing wait for one key press, so that a console window stays open until its reader is
// done. Each platform's terminal code lives in a file of its own behind this one function.
#pragma once

namespace matmul {

// Waits for one key press at the terminal itself, not at standard input: answers typed ahead
// or a redirected standard input do not end it. The key is consumed whole and discarded; one
// that another reader of the terminal takes ends it too, where the system tells of it.
//
// It waits only while the table is on a screen it would keep: it returns at once when standard
// output is not the process's controlling terminal (a file, a pipe, another terminal), when the
// process is not in that terminal's foreground (a background job, whose keys go to someone
// else), when it was started as a script's asynchronous command (SIGINT and SIGQUIT ignored),
// when the terminal cannot be opened, and it gives the mode back and returns when the terminal
// does not take single-key mode, or reading it fails; and it ends once its process group has
// lost the foreground, or, where the system tells of it, the process that started it has ended.
// The terminal's mode is given back as the wait found it, but for the settings someone else
// changed meanwhile, which are theirs. Called once, at the end of the run, after the last
// output: standard output's descriptor may be taken for the terminal.
void wait_for_key() noexcept;

// How far apart the parts of one input may arrive. A cursor or function key sends several bytes
// (or console input records) together, which a remote link can split; a paste sends many. Each
// part that follows the one before within this gap belongs to the same input and is discarded
// with it, so that nothing of it reaches the next program. A single key press therefore ends
// the wait this long after it is pressed.
inline constexpr int input_gap_ms = 100;
// How long one input lasts at most: far longer than any paste takes to arrive, whatever its
// size. It exists only so that endless input (a key stuck repeating) still ends the wait; what
// comes after it is dropped, not left for the next program.
inline constexpr long max_input_ms = 5000;

}  // namespace matmul
