/*
 * Turns signal numbers into names fit for test cases, and finds out by experiment whether a signal
 * gets through. The experiment runs in a forked child, so its changes to handler and mask stay
 * there. The child's exit code carries the answer: 42 from the handler, 0 if the handler never
 * ran.
 */
#include "signals.hpp"

#include <array>
#include <csignal>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

namespace matmul::testing_support {

std::string signal_name(int signal) {
    static const std::array names{
        std::pair{SIGHUP, "HUP"},       std::pair{SIGINT, "INT"},       std::pair{SIGQUIT, "QUIT"},
        std::pair{SIGTERM, "TERM"},     std::pair{SIGALRM, "ALRM"},     std::pair{SIGUSR1, "USR1"},
        std::pair{SIGUSR2, "USR2"},     std::pair{SIGPIPE, "PIPE"},     std::pair{SIGXCPU, "XCPU"},
        std::pair{SIGXFSZ, "XFSZ"},     std::pair{SIGVTALRM, "VTALRM"}, std::pair{SIGPROF, "PROF"},
        std::pair{SIGTSTP, "TSTP"},     std::pair{SIGTTIN, "TTIN"},     std::pair{SIGTTOU, "TTOU"},
        std::pair{SIGCONT, "CONT"},     std::pair{SIGURG, "URG"},       std::pair{SIGCHLD, "CHLD"},
#ifdef SIGPOLL
        std::pair{SIGPOLL, "POLL"},
#endif
#ifdef SIGPWR
        std::pair{SIGPWR, "PWR"},
#endif
#ifdef SIGSTKFLT
        std::pair{SIGSTKFLT, "STKFLT"},
#endif
    };
    for (const auto& [number, name] : names) {
        if (number == signal) {
            return name;
        }
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    if (signal == SIGRTMIN) {
        return "RTMIN";
    }
    // glibc works out SIGRTMIN at run time, so these names are computed rather than listed: were
    // it 34, signal 36 would give RTMIN_plus_2.
    if (signal > SIGRTMIN && signal <= SIGRTMAX) {
        return "RTMIN_plus_" + std::to_string(signal - SIGRTMIN);
    }
#endif
    // A signal outside the table still gets a distinct name: SIGKILL, 9 on Linux, becomes SIG9.
    return "SIG" + std::to_string(signal);
}

namespace {
extern "C" void leave_delivered(int /*signal*/) { _exit(42); }
}  // namespace

bool can_deliver(int signal) {
    const pid_t child = fork();
    if (child == 0) {
        struct sigaction delivered {};
        delivered.sa_handler = leave_delivered;
        sigemptyset(&delivered.sa_mask);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        // The child inherits the test's signal mask, and a blocked signal would stay pending, so
        // it is unblocked before it is raised.
        if (sigaction(signal, &delivered, nullptr) == 0 &&
            sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0) {
            (void)raise(signal);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

}  // namespace matmul::testing_support
