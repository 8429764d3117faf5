// POSIX systems: the closing wait's input, read on the wait's own non-blocking descriptor of
// the terminal: waited for, consumed whole, or dropped.
#pragma once

#include <ctime>

namespace matmul {

// Drops the input the terminal holds by reading it until none is left (in a line mode someone
// else set, each read takes one line), all of it unless more keeps coming as fast as it is
// read, which must not keep the program here. From the background it reads nothing (EIO),
// where tcflush would throw away the foreground's input.
void drop_input(int tty) noexcept;

enum class readiness {
    ready,
    timed_out,
    // A signal came: its note or stop_pending() tells which, or none does (a notice that was
    // no input).
    interrupted,
    failed,
};

// Waits for the terminal to have input, with the caught signals let in to be noted meanwhile,
// and for a held-off stop, where the system tells of one (stop_notice_fd()).
readiness wait_for_input(int tty, const timespec& timeout) noexcept;

// Consumes one input that has begun to arrive: a key with every byte of its sequence, or a
// whole paste, each part within input_gap_ms of the one before, for as long as max_input_ms, or
// until a signal is noted or a stop is pending; the rest is dropped when the mode goes back.
// Input `noted` but not there to read was taken by another reader of the terminal (`cat |
// matmul`): a key all the same, with whatever follows it within the gap. False if nothing came
// after all.
bool consume_one_input(int tty, bool noted) noexcept;

}  // namespace matmul
