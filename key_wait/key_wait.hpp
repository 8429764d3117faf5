// The closing wait for one key press, so that a console window stays open until its reader is
// done. Each platform's terminal code lives in a file of its own behind this one function.
#pragma once

namespace matmul {

// Waits for one key press at the terminal itself, not at standard input, and only while the
// table is on a screen it would keep; consumes the key whole, and gives the terminal back the
// mode it found, with what others changed meanwhile. When it waits and when not, and what ends
// it, is the manual page's THE CLOSING KEY WAIT. Called once, at the end of the run, after the
// last output: standard output's descriptor may be taken for the terminal.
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
