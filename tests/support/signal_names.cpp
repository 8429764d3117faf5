/*
 * Turns a signal number into a short name: a table gives the common signals, the distance from
 * SIGRTMIN gives the real-time ones, and other numbers are spelled out after SIG.
 */
#include "signal_names.hpp"

#include <array>
#include <csignal>
#include <utility>

namespace matmul::testing_support {

std::string signal_name(int signal) {
    static const std::array names{
        std::pair{SIGHUP, "HUP"},   std::pair{SIGINT, "INT"},       std::pair{SIGQUIT, "QUIT"},
        std::pair{SIGTERM, "TERM"}, std::pair{SIGALRM, "ALRM"},     std::pair{SIGUSR1, "USR1"},
        std::pair{SIGUSR2, "USR2"}, std::pair{SIGPIPE, "PIPE"},     std::pair{SIGXCPU, "XCPU"},
        std::pair{SIGXFSZ, "XFSZ"}, std::pair{SIGVTALRM, "VTALRM"}, std::pair{SIGPROF, "PROF"},
        std::pair{SIGTSTP, "TSTP"}, std::pair{SIGTTIN, "TTIN"},     std::pair{SIGTTOU, "TTOU"},
        std::pair{SIGCONT, "CONT"},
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
    // SIGRTMIN can be a function call rather than a constant, as in glibc, so this range is worked
    // out on each call.
    if (signal == SIGRTMIN) {
        return "RTMIN";
    }
    if (signal > SIGRTMIN && signal <= SIGRTMAX) {
        // With SIGRTMIN at 34, signal 36 becomes RTMIN_plus_2.
        return "RTMIN_plus_" + std::to_string(signal - SIGRTMIN);
    }
#endif
    // SIGKILL is not in the table, so 9 gives SIG9.
    return "SIG" + std::to_string(signal);
}

}  // namespace matmul::testing_support
