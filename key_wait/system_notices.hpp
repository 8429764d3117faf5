// POSIX systems: what each system can tell the closing wait without being asked again, and by
// which signal, each said once for the files that ask (notices.cpp) and listen (signal_hold.cpp).
#pragma once

#include <csignal>

#include <fcntl.h>

namespace matmul {

// Input arriving at the terminal, whoever reads it (O_ASYNC).
#if defined(__linux__) && defined(O_ASYNC) && defined(F_SETSIG) && defined(F_SETOWN) && \
    defined(POLL_IN)
// Linux sends the signal chosen with F_SETSIG to the owner set with F_SETOWN, and says with it
// what happened (POLL_IN, or POLL_OUT for output drained), so that only input counts. SIGURG,
// which other processes ignore by default: when O_ASYNC goes on, Linux first makes the whole
// foreground group the owner, and SIGIO, which it sends where none is chosen, would end the
// job's other members.
#define MATMUL_HAS_INPUT_NOTICE 1
#define MATMUL_INPUT_NOTICE_OF_CHOSEN_SIGNAL 1
inline constexpr int input_notice_signal = SIGURG;
#elif defined(__APPLE__) && defined(O_ASYNC) && defined(SIGIO)
// macOS sends SIGIO to the terminal's foreground group, which F_SETOWN on a terminal would set.
#define MATMUL_HAS_INPUT_NOTICE 1
inline constexpr int input_notice_signal = SIGIO;
#else
// None. FreeBSD's terminal sends SIGIO for output drained as for input, with nothing to tell
// them apart, and keeps one owner a terminal, so that two waits would take each other's.
inline constexpr int input_notice_signal = 0;
#endif

// The end of the process (on Linux, the thread) that started this one: Linux's
// PR_SET_PDEATHSIG, FreeBSD's PROC_PDEATHSIG_CTL. SIGCHLD, ignored by default, which a program
// with no children never gets otherwise.
#if defined(__linux__) || defined(__FreeBSD__)
inline constexpr int parent_notice_signal = SIGCHLD;
#else
inline constexpr int parent_notice_signal = 0;
#endif

// A descriptor that is readable while a blocked signal is pending, without taking it: Linux's
// signalfd, so that a stop held off wakes the wait at once. Elsewhere the wait's looks, once a
// second, find it.
#if defined(__linux__) && __has_include(<sys/signalfd.h>)
#define MATMUL_HAS_SIGNALFD 1
#endif

}  // namespace matmul
