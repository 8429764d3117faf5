// POSIX systems: the signals that the closing key wait catches because their default action
// ends the process, so that the terminal gets its mode back before the process dies.
#pragma once

#include <array>
#include <csignal>

namespace matmul {

// Every signal whose default action ends the process and that comes from outside it, with a
// number fixed when the program is compiled. Left out: SIGKILL, which cannot be caught, and
// the signals that report a fault of the program's own at the instruction that caused it
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), which must act at once. Also out
// of reach: on Linux, the real-time signals below SIGRTMIN (32 and 33 with glibc, 32 to 34 with
// musl), which the C library keeps for its threads and refuses to let a program catch; sent
// from outside, they end the process at once, with single-key mode left on the terminal, as
// SIGKILL does.
// Laid out as a table, with members only some systems have, which the formatter would not indent.
// clang-format off
inline constexpr std::array fixed_ending_signals{
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1,
    SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
// Linux ends the process on these two; elsewhere SIGPWR is ignored by default, where it exists,
// and SIGSTKFLT does not exist.
#if defined(__linux__) && defined(SIGPWR)
    SIGPWR,
#endif
#if defined(__linux__) && defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};
// clang-format on

// Calls `f` with the number of every signal the closing wait catches as ending the process:
// the fixed ones, then the real-time signals (SIGRTMIN to SIGRTMAX, whose default action ends
// the process too), where the system has them. Their numbers are known only at run time.
template <class Function>
void for_each_ending_signal(Function f) {
    for (const int number : fixed_ending_signals) {
        f(number);
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        f(number);
    }
#endif
}

}  // namespace matmul
