// The list of signals the closing wait catches as ending the process, against what the system
// does: every signal is tried on a child with its default action, and those that kill it must be
// exactly the list, but for SIGKILL and SIGSTOP (which cannot be caught) and the faults the list
// leaves out.
#include <algorithm>
#include <csignal>
#include <iostream>
#include <set>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "key_wait/ending_signals.hpp"
#include "key_wait/signal_hold.hpp"
#include "support/signals.hpp"

namespace {

using matmul::testing_support::can_deliver;
using matmul::testing_support::signal_name;

// Signals that report a fault of the process's own, at the instruction that made it.
bool is_fault(int number) {
    static const std::vector<int> faults{
        SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT,
#ifdef SIGEMT
        SIGEMT,
#endif
    };
    return std::find(faults.begin(), faults.end(), number) != faults.end();
}

// Whether `number`, raised in a child with its default action, kills that child.
bool kills_by_default(int number) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit no_core{0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        (void)signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        // Still here if the signal does not kill.
        _exit(raise(number) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0) {
        }
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == number;
}

TEST(ending_signals, are_every_signal_that_ends_a_process_from_outside) {
#ifdef SIGRTMAX
    const int highest = SIGRTMAX;
#else
    const int highest = 64;
#endif
    std::set<int> found;
    std::set<int> undeliverable;
    for (int number = 1; number <= highest; ++number) {
        struct sigaction current {};
        // A number that is no signal here, or one the C library keeps for itself, is refused.
        if (number == SIGKILL || number == SIGSTOP || is_fault(number) ||
            sigaction(number, nullptr, &current) != 0) {
            continue;
        }
        if (!can_deliver(number)) {
            undeliverable.insert(number);  // neither listed nor not: nothing can tell
        } else if (kills_by_default(number)) {
            found.insert(number);
        }
    }
    std::set<int> listed;
    matmul::for_each_ending_signal([&undeliverable, &listed](int number) {
        if (undeliverable.count(number) == 0) {
            listed.insert(number);
        }
    });
    for (const int number : undeliverable) {
        std::cout << "this system cannot deliver " << signal_name(number) << "\n";
    }
    // Compared both ways below: with nothing on either side, nothing would be.
    ASSERT_FALSE(found.empty()) << "no signal here killed a child by default";
    ASSERT_FALSE(listed.empty()) << "no signal of the list can be delivered here";
    for (const int number : found) {
        EXPECT_EQ(listed.count(number), 1U) << "not caught: " << signal_name(number);
    }
    for (const int number : listed) {
        EXPECT_EQ(found.count(number), 1U) << "does not end a process: " << signal_name(number);
    }
}

// The wait keeps the action of every signal it catches, by number, and borrows the terminal only
// if each fits: every ending signal, SIGRTMAX the highest, and the notices.
TEST(ending_signals, fit_the_actions_the_wait_keeps) {
    matmul::for_each_ending_signal(
        [](int number) { EXPECT_LT(number, matmul::kept_signal_numbers) << signal_name(number); });
#ifdef SIGRTMAX
    EXPECT_LT(SIGRTMAX, matmul::kept_signal_numbers);
#endif
    EXPECT_LT(matmul::input_notice_signal, matmul::kept_signal_numbers);
    EXPECT_LT(matmul::parent_notice_signal, matmul::kept_signal_numbers);
}

}  // namespace
