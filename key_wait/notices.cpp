#include "notices.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

#include "system_notices.hpp"

namespace matmul {
namespace {

#ifdef MATMUL_HAS_INPUT_NOTICE
bool turn_on_async(int tty) noexcept {
    const int flags = fcntl(tty, F_GETFL);
    return flags >= 0 && fcntl(tty, F_SETFL, flags | O_ASYNC) == 0;
}
#endif

// Asks the terminal for input_notice_signal at every input, whoever reads it.
#if defined(MATMUL_INPUT_NOTICE_OF_CHOSEN_SIGNAL)
// The signal chosen first and the owner set last, since Linux makes the whole foreground group
// the owner when O_ASYNC is set. Between those two calls lies an instant in which that whole
// group owns the notice: a program of the same job that catches SIGURG may get one for input
// then (seen only with the second call held by a tracer), which no order of the calls avoids.
bool ask_for_input_notices(int tty) noexcept {
    if (fcntl(tty, F_SETSIG, input_notice_signal) != 0 || !turn_on_async(tty)) {
        return false;
    }
    (void)fcntl(tty, F_SETOWN, getpid());
    return true;
}
#elif defined(MATMUL_HAS_INPUT_NOTICE)
// No owner: F_SETOWN on a terminal would set its foreground group, which it signals anyway.
bool ask_for_input_notices(int tty) noexcept { return turn_on_async(tty); }
#else
bool ask_for_input_notices(int /*tty*/) noexcept { return false; }
#endif

void ask_for_parent_notice() noexcept {
#if defined(__linux__)
    (void)prctl(PR_SET_PDEATHSIG, parent_notice_signal);
#elif defined(__FreeBSD__) && defined(PROC_PDEATHSIG_CTL)
    int number = parent_notice_signal;
    (void)procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &number);
#endif
}

}  // namespace

bool ask_for_notices(int tty) noexcept {
    ask_for_parent_notice();
    return ask_for_input_notices(tty);
}

void stop_input_notices([[maybe_unused]] int tty) noexcept {
#ifdef MATMUL_HAS_INPUT_NOTICE
    const int flags = fcntl(tty, F_GETFL);
    if (flags >= 0) {
        (void)fcntl(tty, F_SETFL, flags & ~O_ASYNC);
    }
#endif
}

}  // namespace matmul
