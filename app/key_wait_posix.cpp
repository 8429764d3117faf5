// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
//
// The terminal is borrowed for the wait, as a password prompt borrows it, in one round that is
// gone through again after every stop or continue: read the mode, switch the terminal into
// single-key mode, wait for a key or a signal, give the mode back. An ending signal is caught,
// and raised again at the end, once the mode is back, so that the process dies of it as it
// would have without the wait. A stop signal is not caught but held off, and left pending until
// the mode is back: the system itself then makes the stop, or discards it when a SIGCONT came
// after it, so that the later of the two wins, as for any process. (Caught and raised again,
// a stop would be a new signal, which discards a SIGCONT that came just before it.)
//
// Which mode goes back is terminal_mode.hpp's arithmetic: the mode found, with whatever someone
// else changed while the wait held the terminal (a shell after a SIGSTOP, a person with stty),
// which is theirs. From the background only a terminal still exactly in the wait's single-key
// mode is written, since anything else it holds is the foreground's business; the changes that
// must not be made from the background are made where the system refuses them there.
//
// Nothing can give the mode back after SIGKILL, or after SIGSTOP when no shell puts a mode of
// its own back. Then single-key mode stays on the terminal: no echo and no line editing, but a
// blocking read still waits for a byte, so a shell reading the terminal goes on working, and
// `stty sane` typed there repairs it.
//
// The handlers only note a signal. The caught signals are blocked but where the wait lets them
// in: inside pselect, and while entering single-key mode and reading back what the terminal
// took (where SIGTTOU is let in too, so that a process in the background by now stops as any
// process would, and a continue there is heard). So each is dealt with in the ordinary flow of
// this file, where changing the terminal is safe, and none can slip in between a check of the
// notes and the wait that follows it. A pending stop is looked for at each of those checks: at
// once after any signal or input, and otherwise at the wait's look once a second.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "ending_signals.hpp"
#include "key_wait.hpp"
#include "terminal_mode.hpp"

namespace matmul {
namespace {

// What the handlers have noted and the wait has not yet dealt with: the latest signal that
// would end the process, and whether it has been continued.
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t continued = 0;

extern "C" void note_ending(int number) { ending_signal = number; }
extern "C" void note_continued(int /*number*/) { continued = 1; }
// A handler only so that SIGTTOU is caught, not ignored: see unless_in_the_background.
extern "C" void refuse_quietly(int /*number*/) {}

using handler = void (*)(int);

// The highest signal number whose action is kept: every system's, real-time signals included
// (FreeBSD's go up to 126). A signal numbered higher would not be caught, and keep its action.
constexpr int max_signal_number = 128;

// Calls `f(number, handler)` for every signal the wait catches, with the handler that notes it.
template <class Function>
void for_each_caught_signal(Function f) {
    const auto catching = [&f](int number, handler h) {
        if (number <= max_signal_number) {
            f(number, h);
        }
    };
    for_each_ending_signal([&catching](int number) { catching(number, note_ending); });
    catching(SIGCONT, note_continued);
}

constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// The process's signal state as the wait found it, which it puts back at the end and while it
// is stopped, and the masks the wait uses, each named for where it is in force.
struct found_signals {
    sigset_t own;       // the process's own mask
    sigset_t caught;    // every caught signal
    sigset_t stops;     // the stop signals that would stop it: neither ignored nor blocked
    sigset_t held_off;  // own, caught and stops: in the ordinary flow of this file
    sigset_t waiting;   // own and stops, less SIGCONT: in pselect
    sigset_t entering;  // own, SIGTSTP and SIGTTIN, less SIGCONT: while entering single-key mode
    sigset_t refusing;  // held_off less SIGTTOU: see unless_in_the_background
    std::array<struct sigaction, max_signal_number + 1> actions;  // by number, as found
};

found_signals found{};

struct sigaction action_of(handler h) noexcept {
    struct sigaction with {};
    with.sa_handler = h;
    with.sa_mask = found.caught;  // no handler interrupts another, so no note is lost
    // No SA_RESTART: a signal noted while the wait enters single-key mode must end that call,
    // which may wait for output to drain, so that the note is dealt with.
    with.sa_flags = 0;
    return with;
}

// Whether the wait catches `number`: not when the process was started with it ignored, which it
// then stays (nohup's SIGHUP). SIGCONT alone is
// caught all the same, since ignoring it changes nothing but whether the process hears that it
// was continued, and the wait must hear it to take the terminal back.
bool catches(int number) noexcept {
    return number == SIGCONT || found.actions[static_cast<std::size_t>(number)].sa_handler != SIG_IGN;
}

void install_noting_handlers() noexcept {
    for_each_caught_signal([](int number, handler noting) {
        if (catches(number)) {
            const struct sigaction with = action_of(noting);
            sigaction(number, &with, nullptr);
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

// Blocks the caught and the stop signals, then installs the noting handlers, keeping each
// action found. One found ignored gets it back at once: blocked meanwhile, it cannot have come
// in between, and one that is pending is discarded by being ignored, as it would have been.
// A stop signal found ignored (where the shell has no job control) or blocked would never stop
// the process, and is left alone.
void catch_signals() noexcept {
    sigemptyset(&found.caught);
    for_each_caught_signal([](int number, handler) { sigaddset(&found.caught, number); });
    sigset_t only_sigcont;
    sigset_t only_sigttou;
    sigemptyset(&only_sigcont);
    sigaddset(&only_sigcont, SIGCONT);
    sigemptyset(&only_sigttou);
    sigaddset(&only_sigttou, SIGTTOU);
    // Each mask is read back as the calls make it, so that a mask less a signal needs no more
    // than adding and blocking.
    sigset_t own_less_sigcont;
    sigprocmask(SIG_UNBLOCK, &only_sigcont, &found.own);
    sigemptyset(&found.stops);
    for (const int number : stop_signals) {
        struct sigaction action {};
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
            sigismember(&found.own, number) == 0) {
            sigaddset(&found.stops, number);
        }
    }
    sigprocmask(SIG_BLOCK, &found.stops, &own_less_sigcont);
    sigprocmask(SIG_BLOCK, &found.caught, &found.waiting);
    sigprocmask(SIG_UNBLOCK, &only_sigttou, &found.held_off);
    sigprocmask(SIG_BLOCK, &only_sigttou, &found.refusing);
    found.entering = own_less_sigcont;
    for (const int number : {SIGTSTP, SIGTTIN}) {
        if (sigismember(&found.stops, number) == 1) {
            sigaddset(&found.entering, number);
        }
    }
    for_each_caught_signal([](int number, handler noting) {
        struct sigaction& before = found.actions[static_cast<std::size_t>(number)];
        const struct sigaction with = action_of(noting);
        if (sigaction(number, &with, &before) == 0 && !catches(number)) {
            sigaction(number, &before, nullptr);
        }
    });
}

// The signals that have come and wait, held off, to act.
sigset_t pending_signals() noexcept {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        sigemptyset(&pending);
    }
    return pending;
}

bool is_pending(int number) noexcept {
    const sigset_t pending = pending_signals();
    return sigismember(&pending, number) == 1;
}

// Whether a stop signal has come that would stop the process once it is let in.
bool stop_pending() noexcept {
    const sigset_t pending = pending_signals();
    return std::any_of(stop_signals.begin(), stop_signals.end(), [&pending](int number) {
        return sigismember(&found.stops, number) == 1 && sigismember(&pending, number) == 1;
    });
}

// Makes `change` to the terminal where the system refuses it from the background: SIGTTOU let
// in and caught (by a handler that notes nothing, since the stop it asks for is this wait's
// own doing), so that from the background the call fails with EINTR instead of changing a
// terminal that is the foreground's by now. The system sends SIGTTOU to the process group for
// it, as it does to any process that tries. A SIGTTOU already pending is a stop about to be
// made, which the handler would take: then nothing is changed, as from the background.
template <class Change>
void unless_in_the_background(Change change) noexcept {
    if (is_pending(SIGTTOU)) {
        return;
    }
    const struct sigaction refusing = action_of(refuse_quietly);
    struct sigaction before {};
    sigaction(SIGTTOU, &refusing, &before);
    sigprocmask(SIG_SETMASK, &found.refusing, nullptr);
    change();
    sigprocmask(SIG_SETMASK, &found.held_off, nullptr);
    sigaction(SIGTTOU, &before, nullptr);
}

struct borrowed_mode {
    termios found{};  // the mode to give back, with the changes others made since
    termios set{};    // single-key mode, as the terminal took it
    bool held = false;
};

// Only the foreground process group has the terminal's keys; a job in the background that
// waited for one would wait for a key that goes to someone else.
bool is_foreground(int tty) noexcept { return tcgetpgrp(tty) == getpgrp(); }

enum class borrowing { held, again, failed };

// Switches the terminal into single-key mode: at the start, after every stop or continue, and
// when the mode was changed under the wait. If someone changed some settings of the single-key
// mode set here (while the process was stopped by SIGSTOP), those are kept in the mode to give
// back. If the terminal still holds the mode recorded as set, or that mode with a setting
// changed that single-key mode does not touch (stty erase typed blind), nothing is written, and
// keys typed meanwhile count.
//
// Entering runs with the process's own signal mask (but SIGCONT, and with the other stop signals
// held off), so that a process that is in the background by now is sent SIGTTOU, and stops as
// any process would, instead of changing a terminal that is not its own (unless it blocks or
// ignores SIGTTOU itself: then the change is made, as for any process). TCSAFLUSH drops what
// was typed before, so only a key pressed in answer to the finished table, or to the resumed
// wait, ends it. A continue heard while entering means that the mode may have been changed
// since it was read, or since it was set: then it is read again (`again`). `failed`: the
// terminal cannot be read, or does not take single-key mode, or an ending signal interrupted
// the change, which ends the wait anyway.
borrowing borrow(int tty, borrowed_mode& b) noexcept {
    continued = 0;  // the mode read now is the one after every continue so far
    termios now{};
    if (tcgetattr(tty, &now) != 0) {
        return borrowing::failed;
    }
    if (b.held) {
        if (same_settings(now, b.set)) {
            return borrowing::held;
        }
        b.found = mode_to_give_back(b.found, b.set, now);
        if (same_settings(now, single_key_mode(b.found))) {
            b.set = now;
            return borrowing::held;
        }
    } else {
        b.found = now;
    }
    const termios asked = single_key_mode(b.found);
    termios reported = asked;
    bool entered = false;
    sigprocmask(SIG_SETMASK, &found.entering, nullptr);
    if (continued == 0) {
        entered = tcsetattr(tty, TCSAFLUSH, &asked) == 0;
        if (entered && tcgetattr(tty, &reported) != 0) {
            reported = asked;
        }
    }
    sigprocmask(SIG_SETMASK, &found.held_off, nullptr);
    if (entered) {
        b.held = true;
        b.set = asked;
    }
    if (continued != 0) {
        return borrowing::again;
    }
    if (!entered) {
        return borrowing::failed;
    }
    b.set = reported;
    return holds_single_key_mode(asked, reported) ? borrowing::held : borrowing::failed;
}

// Gives the terminal back the mode found, with what others changed since, and drops the input
// not yet read, such as the rest of input cut off by the time limit, which the shell would
// run. Never from the background: the drop, and a write over a mode someone else has set, are
// made where the system refuses them there; only a terminal still in the single-key mode set
// here is written from anywhere. TCSANOW, since TCSAFLUSH would wait for output that someone
// may have stopped.
void give_back(int tty, borrowed_mode& b) noexcept {
    if (!b.held) {
        return;
    }
    b.held = false;
    termios now{};
    if (tcgetattr(tty, &now) != 0) {
        return;
    }
    const termios back = mode_to_give_back(b.found, b.set, now);
    const bool untouched = same_settings(now, b.set);
    unless_in_the_background([&] {
        (void)tcflush(tty, TCIFLUSH);
        if (!untouched) {
            (void)tcsetattr(tty, TCSANOW, &back);
        }
    });
    if (untouched) {
        (void)tcsetattr(tty, TCSANOW, &back);
    }
}

// Lets the pending stop act, as it would have without the wait: the terminal given back, and
// the actions found and the process's own mask in force while it is stopped, so that a signal
// sent to the stopped job (a shell's `kill %1`, which continues it too) does what it does to any
// process. Returns once the process has been continued, or at once if a SIGCONT discarded the
// stop meanwhile, or where the system discards it (in an orphaned process group).
void stop(int tty, borrowed_mode& b) noexcept {
    give_back(tty, b);
    put_back_found_actions();
    sigprocmask(SIG_SETMASK, &found.own, nullptr);  // stopped here, if it is to stop
    sigprocmask(SIG_SETMASK, &found.held_off, nullptr);
    install_noting_handlers();
}

enum class readiness { ready, interrupted, timed_out, failed };

// Waits for the terminal to have input, letting the caught signals in meanwhile.
readiness wait_for_input(int tty, const timespec& timeout) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(tty, &readable);
    const int n = pselect(tty + 1, &readable, nullptr, nullptr, &timeout, &found.waiting);
    if (n > 0) {
        return readiness::ready;  // the one descriptor waited on
    }
    if (n == 0) {
        return readiness::timed_out;
    }
    return errno == EINTR ? readiness::interrupted : readiness::failed;
}

// Never interrupted: the descriptor does not block, and the caught signals are blocked here.
ssize_t read_some(int tty) noexcept {
    std::array<unsigned char, 4096> discarded{};
    return ::read(tty, discarded.data(), discarded.size());
}

long milliseconds_since(const timespec& start) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1'000'000L;
}

// Consumes one input that has begun to arrive: a key with every byte of its sequence, or a
// whole paste, each byte within the gap of the one before, however much it is, for as long as
// max_input_ms. Returns false if there was nothing to read after all, and the wait goes on.
// Reading nothing from a terminal that said it had input means it has hung up; failing, that
// the process is in the background now (EIO): both end the wait, with the input left for
// whoever reads next.
bool consume_one_input(int tty) noexcept {
    ssize_t n = read_some(tty);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    const timespec gap{0, long{input_gap_ms} * 1'000'000L};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (n > 0 && milliseconds_since(start) < max_input_ms &&
           wait_for_input(tty, gap) == readiness::ready) {
        n = read_some(tty);
    }
    return true;
}

// How often the wait looks whether its process group still has the foreground, and the
// terminal still its mode: another process can take the foreground without stopping this one,
// and then it is theirs to read; another can give the terminal a mode of its own (a second
// wait ending in the same process group), and then single-key mode is entered again.
constexpr timespec foreground_check{1, 0};

bool mode_changed(int tty, const borrowed_mode& b) noexcept {
    termios now{};
    return tcgetattr(tty, &now) == 0 && !same_settings(now, b.set);
}

// Waits for one input and consumes it. Returns false as soon as a signal is noted or a stop is
// pending, or the mode was changed, for the caller to deal with; true once the wait is over: an
// input was consumed, the terminal hung up or cannot be waited on, or the process is no longer
// in the foreground.
bool wait_for_one_input(int tty, const borrowed_mode& b) noexcept {
    for (;;) {
        if (ending_signal != 0 || continued != 0 || stop_pending()) {
            return false;
        }
        switch (wait_for_input(tty, foreground_check)) {
        case readiness::ready:
            if (consume_one_input(tty)) {
                return true;
            }
            break;
        case readiness::timed_out:
            if (!is_foreground(tty)) {
                return true;
            }
            if (mode_changed(tty, b)) {
                return false;
            }
            break;
        case readiness::interrupted:
            break;
        case readiness::failed:
            return true;
        }
    }
}

// The terminal, on a file description of its own, so that being non-blocking changes nothing
// for standard input, which may be the same terminal. pselect can watch only descriptors below
// FD_SETSIZE, and a parent may have left so many open that the terminal gets a higher one, or
// none at all (EMFILE): then it is opened again in standard output's place, the lowest number
// free once that is closed, since standard output is this same terminal by now and has nothing
// more to write. -1 if there is no controlling terminal.
int open_terminal() noexcept {
    const auto open_tty = [] {
        return open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    };
    const int tty = open_tty();
    if (tty >= 0 && tty < FD_SETSIZE) {
        return tty;
    }
    if (tty >= 0) {
        close(tty);
    } else if (errno != EMFILE) {
        return -1;
    }
    close(STDOUT_FILENO);
    return open_tty();
}

// A shell without job control (a script) starts an asynchronous command, such as `matmul <
// numbers &`, with SIGINT and SIGQUIT ignored, in its own process group, which may hold the
// terminal's foreground all the same: the person's interactive shell reads the terminal then,
// and takes whatever mode it finds there for its own once the script ends. Such a job has no
// screen to keep, as a job in the background has none.
bool started_as_an_asynchronous_command() noexcept {
    struct sigaction interrupt {};
    struct sigaction quit {};
    return sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN &&
           sigaction(SIGQUIT, nullptr, &quit) == 0 && quit.sa_handler == SIG_IGN;
}

}  // namespace

void wait_for_key() noexcept {
    // The table is on a screen to keep only if standard output is the controlling terminal and
    // this process group has its foreground: not a file or a pipe, nor another terminal, nor a
    // background job's, whose keys go to someone else.
    if (tcgetpgrp(STDOUT_FILENO) != getpgrp() || started_as_an_asynchronous_command()) {
        return;
    }
    const int tty = open_terminal();
    if (tty < 0) {
        return;
    }
    catch_signals();

    borrowed_mode mode;
    for (;;) {
        if (ending_signal != 0) {
            break;  // raised again below, once the mode is given back
        }
        if (stop_pending()) {
            stop(tty, mode);
            continue;
        }
        if (!is_foreground(tty)) {
            break;  // continued in the background: the table is out of view
        }
        const borrowing borrowed = borrow(tty, mode);
        if (borrowed == borrowing::again) {
            continue;  // a signal to deal with, or a continue
        }
        if (borrowed == borrowing::failed || wait_for_one_input(tty, mode)) {
            break;
        }
    }
    give_back(tty, mode);

    // An ending signal noted and not yet acted on is raised, so that once the actions found and
    // the process's own mask are back, it ends the process as it would have without the wait; a
    // pending stop then stops it.
    if (ending_signal != 0) {
        (void)std::raise(ending_signal);
    }
    put_back_found_actions();
    sigprocmask(SIG_SETMASK, &found.own, nullptr);
    close(tty);
}

}  // namespace matmul
