#include "signal_hold.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

#include <sys/select.h>
#ifdef MATMUL_HAS_SIGNALFD
#include <sys/signalfd.h>
#include <unistd.h>
#endif

#include "ending_signals.hpp"

namespace matmul {

namespace {

// Set by the handlers alone, read and cleared through the calls below.
volatile std::sig_atomic_t noted_ending_signal = 0;  // the latest
volatile std::sig_atomic_t noted_continue = 0;
volatile std::sig_atomic_t noted_input = 0;

bool take(volatile std::sig_atomic_t& note) noexcept {
    const bool noted = note != 0;
    note = 0;
    return noted;
}

extern "C" void note_ending(int number, siginfo_t* /*info*/, void* /*context*/) {
    noted_ending_signal = number;
}
extern "C" void note_continue(int /*number*/, siginfo_t* /*info*/, void* /*context*/) {
    noted_continue = 1;
}
// Where the signal is chosen, it says what happened: only input counts, and a signal sent by
// hand has another si_code. It names the descriptor too, but the wait asks for notices on its
// terminal alone, and qemu-user, which runs the tests on 32-bit Arm and s390x, passes 0 for it.
extern "C" void note_input(int /*number*/, siginfo_t* info, void* /*context*/) {
#ifdef MATMUL_INPUT_NOTICE_OF_CHOSEN_SIGNAL
    if (info->si_code != POLL_IN) {
        return;
    }
#else
    (void)info;
#endif
    noted_input = 1;
}
// The parent's end is not noted: the look at getppid() after the wait for input that its
// notice interrupts tells, as it tells after any return, the notice lost or sent by hand.
extern "C" void wake_for_parent(int /*number*/, siginfo_t* /*info*/, void* /*context*/) {}

using handler = void (*)(int, siginfo_t*, void*);

// Where SIGRTMAX is a constant, checked here too: on Linux it is known only at run time.
#ifdef __FreeBSD__
static_assert(SIGRTMAX < kept_signal_numbers);
#endif

// A notice is none of the ending signals, whose note would then be lost.
constexpr bool among_ending_signals(int number) {
    return std::find(fixed_ending_signals.begin(), fixed_ending_signals.end(), number) !=
           fixed_ending_signals.end();
}
static_assert(!among_ending_signals(input_notice_signal) &&
              !among_ending_signals(parent_notice_signal) &&
              (input_notice_signal == 0 || input_notice_signal != parent_notice_signal));

// Calls `f(number, handler, ending)` for every signal the wait catches, with the handler that
// notes it, and whether it is one that would end the process.
template <class Function>
void for_each_caught_signal(Function f) {
    for_each_ending_signal([&f](int number) { f(number, note_ending, true); });
    f(SIGCONT, note_continue, false);
    if constexpr (input_notice_signal != 0) {
        f(input_notice_signal, note_input, false);
    }
    if constexpr (parent_notice_signal != 0) {
        f(parent_notice_signal, wake_for_parent, false);
    }
}

constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// The process's signal state as the wait found it, which it puts back at the end, and the sets
// it uses, each mask built on a copy of the process's own.
struct signal_state {
    sigset_t own;        // the process's own mask
    sigset_t stops;      // the stop signals the wait holds off: those that would stop it
    sigset_t listening;  // own and those stops, less the notices
    sigset_t held_off;   // listening and every caught signal: the ordinary flow
    std::array<struct sigaction, kept_signal_numbers> actions;  // by number, as found
};

signal_state before_wait{};
int stop_notice_descriptor = -1;

struct sigaction& found_action(int number) noexcept {
    return before_wait.actions[static_cast<std::size_t>(number)];
}

// Whether the wait catches `number`: not an ending signal the process was started with ignored,
// which it then stays (nohup's SIGHUP). SIGCONT and the notices are caught all the same, since
// ignoring them changes nothing but whether the process hears them, and the wait must hear them.
bool catches(int number, bool ending) noexcept {
    return !ending || found_action(number).sa_handler != SIG_IGN;
}

// A stop signal that would stop the process: one found ignored (where the shell has no job
// control) or blocked never would, and is left alone.
bool would_stop(int number) noexcept {
    struct sigaction action {};
    return sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
           sigismember(&before_wait.own, number) == 0;
}

// Whether the wait holds `stop` off, to be let act once the mode is back.
bool holds_off(int stop) noexcept { return sigismember(&before_wait.stops, stop) == 1; }

bool every_caught_signal_is_kept() noexcept {
    bool kept = true;
    for_each_caught_signal([&kept](int number, handler, bool) {
        kept = kept && number > 0 && number < kept_signal_numbers;
    });
    return kept;
}

// Reads the action of every signal the wait catches; false if one cannot be read, and then
// there is nothing to put back.
bool keep_found_actions() noexcept {
    bool kept = true;
    for_each_caught_signal([&kept](int number, handler, bool) {
        kept = kept && sigaction(number, nullptr, &found_action(number)) == 0;
    });
    return kept;
}

// Puts back the action found for every signal the wait catches: those it never installed a
// handler for have it still, and are set to what they are.
void put_back_found_actions() noexcept {
    for_each_caught_signal([](int number, handler, bool ending) {
        if (catches(number, ending)) {
            sigaction(number, &found_action(number), nullptr);
        }
    });
}

// The handlers that note, each with every caught signal held off while it runs, so that none
// interrupts another. False if the system refused one, and then none stays installed.
bool install_noting_handlers() noexcept {
    struct sigaction noting {};
    noting.sa_mask = before_wait.held_off;
    // No SA_RESTART: the wait for input that a note interrupts must return, so that the note is
    // dealt with, where a system would otherwise restart it.
    noting.sa_flags = SA_SIGINFO;
    bool installed = true;
    for_each_caught_signal([&noting, &installed](int number, handler note, bool ending) {
        if (installed && catches(number, ending)) {
            noting.sa_sigaction = note;
            installed = sigaction(number, &noting, nullptr) == 0;
        }
    });
    if (!installed) {
        put_back_found_actions();
    }
    return installed;
}

void hold_off() noexcept { sigprocmask(SIG_SETMASK, &before_wait.held_off, nullptr); }

// Only the stops held off: one the parent blocked would be pending, and the descriptor
// readable, for ever.
int open_stop_notice() noexcept {
#ifdef MATMUL_HAS_SIGNALFD
    const bool any = std::any_of(stop_signals.begin(), stop_signals.end(), holds_off);
    const int fd = any ? signalfd(-1, &before_wait.stops, SFD_NONBLOCK | SFD_CLOEXEC) : -1;
    if (fd >= FD_SETSIZE) {
        close(fd);
        return -1;
    }
    return fd;
#else
    return -1;
#endif
}

void close_stop_notice() noexcept {
#ifdef MATMUL_HAS_SIGNALFD
    if (stop_notice_descriptor >= 0) {
        close(stop_notice_descriptor);
        stop_notice_descriptor = -1;
    }
#endif
}

}  // namespace

bool hold_signals() noexcept {
    if (!every_caught_signal_is_kept()) {
        return false;
    }
    signal_state& s = before_wait;
    sigprocmask(SIG_SETMASK, nullptr, &s.own);
    s.listening = s.own;
    sigemptyset(&s.stops);
    for (const int number : stop_signals) {
        if (would_stop(number)) {
            sigaddset(&s.stops, number);
            sigaddset(&s.listening, number);
        }
    }
    for (const int notice : {input_notice_signal, parent_notice_signal}) {
        if (notice != 0) {
            sigdelset(&s.listening, notice);
        }
    }
    s.held_off = s.listening;
    for_each_caught_signal(
        [](int number, handler, bool) { sigaddset(&before_wait.held_off, number); });
    hold_off();
    // Held off by now, none can come in while its action is read; installing it only where it
    // was not found ignored keeps a pending one of those to be discarded, as it would have been.
    if (!keep_found_actions() || !install_noting_handlers()) {
        sigprocmask(SIG_SETMASK, &s.own, nullptr);
        return false;
    }
    stop_notice_descriptor = open_stop_notice();
    return true;
}

const sigset_t& listening_mask() noexcept { return before_wait.listening; }

void let_pending_signals_in() noexcept {
    sigprocmask(SIG_SETMASK, &before_wait.listening, nullptr);
    hold_off();
}

bool ending_signal_noted() noexcept { return noted_ending_signal != 0; }
bool take_continue_note() noexcept { return take(noted_continue); }
bool take_input_note() noexcept { return take(noted_input); }

bool signal_to_deal_with() noexcept {
    return noted_ending_signal != 0 || noted_continue != 0 || stop_pending();
}

bool continues_can_be_heard() noexcept { return sigismember(&before_wait.own, SIGCONT) == 0; }

int stop_notice_fd() noexcept { return stop_notice_descriptor; }

bool stop_pending() noexcept {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    return std::any_of(stop_signals.begin(), stop_signals.end(), [&pending](int number) {
        return holds_off(number) && sigismember(&pending, number) == 1;
    });
}

void let_stops_act() noexcept {
    let_pending_signals_in();  // an ending signal that came with the stop ends the wait instead
    if (noted_ending_signal != 0) {
        return;
    }
    // The noting handlers stay: but for SIGKILL and SIGCONT, a signal sent to a stopped process
    // waits until it is continued, whatever its action, and is then noted.
    sigprocmask(SIG_SETMASK, &before_wait.own, nullptr);  // stopped here, if it is to stop
    hold_off();
}

void release_signals() noexcept {
    close_stop_notice();
    if (noted_ending_signal != 0) {
        (void)std::raise(noted_ending_signal);  // pending until the mask below lets it act
    }
    put_back_found_actions();
    sigprocmask(SIG_SETMASK, &before_wait.own, nullptr);
}

}  // namespace matmul
