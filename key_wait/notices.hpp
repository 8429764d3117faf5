// POSIX systems: the notices the closing wait asks the system for, where it has them, so that
// the mode goes back at once when they come: input at the terminal, whoever reads it (a key
// that `cat` takes in `cat | matmul`), and the end of the process that started this one (a
// script's shell that `timeout` ends), in practice before the shell that waited for that
// process saves the terminal's mode as its own. Their signals are signal_hold.hpp's.
#pragma once

namespace matmul {

// Asks for both; returns whether the input notices were asked for, which must be stopped
// before the terminal is closed.
bool ask_for_notices(int tty) noexcept;

// Before the close: on macOS and the BSDs the input notice belongs to the terminal, not to this
// descriptor, and would go on signalling whichever job has the foreground after this one.
void stop_input_notices(int tty) noexcept;

}  // namespace matmul
