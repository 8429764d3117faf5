#include "signal_hold.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "ending_signals.hpp"

namespace matmul {

volatile std::sig_atomic_t noted_ending_signal = 0;
volatile std::sig_atomic_t noted_continue = 0;

namespace {

extern "C" void note_ending(int number) { noted_ending_signal = number; }
extern "C" void note_continue(int /*number*/) { noted_continue = 1; }
// SIGTTOU, caught while the wait refuses to change the terminal from the background.
volatile std::sig_atomic_t noted_sigttou = 0;
extern "C" void note_sigttou(int /*number*/) { noted_sigttou = 1; }

using handler = void (*)(int);

// One past the highest signal number whose action is kept: the system's NSIG, which counts its
// real-time signals too, where it names one (POSIX leaves it out); else room for FreeBSD's, which
// go up to 126. A signal numbered higher would not be caught, and keep its action.
#ifdef NSIG
constexpr int signal_numbers = NSIG;
#else
constexpr int signal_numbers = 129;
#endif

// Calls `f(number, handler)` for every signal the wait catches, with the handler that notes it.
template <class Function>
void for_each_caught_signal(Function f) {
    const auto catching = [&f](int number, handler h) {
        if (number < signal_numbers) {
            f(number, h);
        }
    };
    for_each_ending_signal([&catching](int number) { catching(number, note_ending); });
    catching(SIGCONT, note_continue);
}

constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// The process's signal state as the wait found it, which it puts back at the end, and the masks
// it uses, each built on a copy of the process's own.
struct found_signals {
    sigset_t own;        // the process's own mask
    sigset_t stops;      // the stop signals that would stop it: neither ignored nor blocked
    sigset_t listening;  // own and stops
    sigset_t refusing;   // listening, less SIGTTOU if it is among the stops
    sigset_t held_off;   // listening and every caught signal: the ordinary flow
    struct sigaction sigttou;  // its action, as found
    std::array<struct sigaction, signal_numbers> actions;  // by number, as found
};

found_signals found{};

// Whether the wait catches `number`: not when the process was started with it ignored, which it
// then stays (nohup's SIGHUP). SIGCONT alone is caught all the same, since ignoring it changes
// nothing but whether the process hears that it was continued, and the wait must hear it to
// take the terminal back.
bool catches(int number) noexcept {
    return number == SIGCONT || found.actions[static_cast<std::size_t>(number)].sa_handler != SIG_IGN;
}

// A stop signal that would stop the process: one found ignored (where the shell has no job
// control) or blocked never would, and is left alone.
bool would_stop(int number) noexcept {
    struct sigaction action {};
    return sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
           sigismember(&found.own, number) == 0;
}

// The handlers that note, each with every caught signal held off while it runs, so that none
// interrupts another.
void install_noting_handlers() noexcept {
    struct sigaction noting {};
    noting.sa_mask = found.held_off;
    // No SA_RESTART: a signal noted while the wait changes the terminal must end that call, which
    // may wait for output to drain, so that the note is dealt with.
    noting.sa_flags = 0;
    for_each_caught_signal([&noting](int number, handler note) {
        if (catches(number)) {
            noting.sa_handler = note;
            sigaction(number, &noting, nullptr);
        }
    });
}

void put_back_found_actions() noexcept {
    for_each_caught_signal([](int number, handler) {
        if (catches(number)) {
            sigaction(number, &found.actions[static_cast<std::size_t>(number)], nullptr);
        }
    });
}

}  // namespace

void hold_signals() noexcept {
    sigprocmask(SIG_SETMASK, nullptr, &found.own);
    sigemptyset(&found.stops);
    for (const int number : stop_signals) {
        if (would_stop(number)) {
            sigaddset(&found.stops, number);
        }
    }
    found.listening = found.own;
    found.refusing = found.own;
    for (const int number : stop_signals) {
        if (sigismember(&found.stops, number) == 1) {
            sigaddset(&found.listening, number);
            if (number != SIGTTOU) {
                sigaddset(&found.refusing, number);
            }
        }
    }
    found.held_off = found.listening;
    for_each_caught_signal([](int number, handler) { sigaddset(&found.held_off, number); });
    hold_off();
    // Held off by now, none can come in while its action is read; installing it only where it
    // was not found ignored keeps a pending one of those to be discarded, as it would have been.
    for_each_caught_signal([](int number, handler) {
        sigaction(number, nullptr, &found.actions[static_cast<std::size_t>(number)]);
    });
    install_noting_handlers();
}

const sigset_t& listening_mask() noexcept { return found.listening; }
void listen() noexcept { sigprocmask(SIG_SETMASK, &found.listening, nullptr); }
void hold_off() noexcept { sigprocmask(SIG_SETMASK, &found.held_off, nullptr); }

void begin_refusing() noexcept {
    noted_sigttou = 0;
    if (sigismember(&found.stops, SIGTTOU) == 1) {
        struct sigaction noting {};
        noting.sa_handler = note_sigttou;
        noting.sa_mask = found.held_off;
        noting.sa_flags = 0;  // no SA_RESTART: the refused call must fail
        sigaction(SIGTTOU, &noting, &found.sigttou);
    }
    sigprocmask(SIG_SETMASK, &found.refusing, nullptr);
}

void end_refusing(bool refused) noexcept {
    hold_off();
    if (sigismember(&found.stops, SIGTTOU) == 1) {
        sigaction(SIGTTOU, &found.sigttou, nullptr);
    }
    if (noted_sigttou != 0 && !refused) {
        (void)std::raise(SIGTTOU);
    }
}

bool stop_pending() noexcept {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    return std::any_of(stop_signals.begin(), stop_signals.end(), [&pending](int number) {
        return sigismember(&found.stops, number) == 1 && sigismember(&pending, number) == 1;
    });
}

void let_stops_act() noexcept {
    listen();  // an ending signal that came with the stop is noted first, and ends the wait
    hold_off();
    if (noted_ending_signal != 0) {
        return;
    }
    // The noting handlers stay: but for SIGKILL and SIGCONT, a signal sent to a stopped process
    // waits until it is continued, whatever its action, and is then noted.
    sigprocmask(SIG_SETMASK, &found.own, nullptr);  // stopped here, if it is to stop
    hold_off();
}

void release_signals() noexcept {
    if (noted_ending_signal != 0) {
        (void)std::raise(noted_ending_signal);  // pending until the mask below lets it act
    }
    put_back_found_actions();
    sigprocmask(SIG_SETMASK, &found.own, nullptr);
}

}  // namespace matmul
