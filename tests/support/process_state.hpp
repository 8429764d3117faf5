// What a process of the test's is doing, seen from outside, so that a test acts when the program
// is in the state it needs (blocked in its read, say) rather than after a pause that a loaded or
// emulated machine may outlast.
#pragma once

#include <chrono>
#include <optional>

#include <sys/types.h>

#include "program.hpp"

namespace matmul::testing_support {

// Whether `pid` is asleep in a call that waits for a descriptor: read or write, select or
// pselect, for its input, or for its output to drain. Linux shows the call a process is asleep in
// (/proc/PID/syscall); nullopt where nothing shows it, or it cannot be read.
std::optional<bool> waits_on_a_descriptor(pid_t pid);

// Waits until `pid` waits on a descriptor, calling `meanwhile` between looks (to keep its output
// drained, say); false if it does not within the patience. True at once where the system does not
// show it, so that there the test goes on as it would without the look.
template <class Meanwhile>
bool wait_until_it_waits_on_a_descriptor(pid_t pid, Meanwhile meanwhile) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const std::optional<bool> waits = waits_on_a_descriptor(pid);
        if (!waits || *waits) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        meanwhile();
    }
}

// Whether `signal` waits to be taken by `pid`, sent to it or to its process: Linux shows both
// sets (/proc/PID/status, SigPnd and ShdPnd); nullopt where nothing shows it. Under an emulator
// it is the emulator's, which takes every signal at once.
std::optional<bool> signal_pending(pid_t pid, int signal);

// The processor time `pid` has used so far, from its CPU-time clock (POSIX, though not every
// system gives one for another process); nullopt where there is none.
std::optional<std::chrono::microseconds> cpu_time_of(pid_t pid);

}  // namespace matmul::testing_support
