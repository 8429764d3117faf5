// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
//
// The terminal is borrowed for the wait, as a password prompt borrows it, in one round that is
// gone through again after every stop: read the mode, switch the terminal into single-key mode,
// wait for a key or a signal, give the mode back. At the end, whatever signal came meanwhile is
// raised again, so that it does what it would have done without the wait.
//
// What is given back is the mode found, setting by setting, except where the terminal no longer
// holds what the wait set: such a setting was changed by someone else (a shell after a SIGSTOP,
// a person with stty) and is theirs. From the background only a terminal nobody has touched is
// written, since the mode is then the foreground's business. Settings the terminal driver
// changes on its own (driver_owned) are not a change of mode, and are left as the driver has
// them.
//
// Nothing can give the mode back after SIGKILL, or after SIGSTOP when no shell puts a mode of
// its own back. Then single-key mode stays on the terminal: no echo and no line editing, but a
// blocking read still waits for a byte, so a shell reading the terminal goes on working, and
// `stty sane` typed there repairs it.
//
// The handlers only note a signal. The caught signals are blocked but inside pselect, while
// entering single-key mode (so that SIGTTOU can stop a process that is in the background by
// now), and while stopped, so each is dealt with in the ordinary flow of this file, where
// changing the terminal is safe, and none can slip in between a check of the notes and the wait
// that follows it.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "ending_signals.hpp"
#include "key_wait.hpp"

namespace matmul {
namespace {

// What the handlers have noted and the wait has not yet dealt with: the latest signal that
// would end the process, the latest that would stop it, and whether it has been continued.
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t stopping_signal = 0;
volatile std::sig_atomic_t continued = 0;

extern "C" void note_ending(int number) { ending_signal = number; }
extern "C" void note_stopping(int number) { stopping_signal = number; }
extern "C" void note_continued(int /*number*/) { continued = 1; }

using handler = void (*)(int);

// Calls `f(number, handler)` for every signal the wait catches, with the handler that notes it.
template <class Function>
void for_each_caught_signal(Function f) {
    for_each_ending_signal([&f](int number) { f(number, note_ending); });
    for (const int number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        f(number, note_stopping);
    }
    f(SIGCONT, note_continued);
}

// The process's signal state as the wait found it, which it puts back at the end.
struct found_signals {
    sigset_t own_mask;     // the process's mask
    sigset_t waiting;      // the same less SIGCONT: the mask while waiting and entering
    bool sigcont_ignored;  // whether SIGCONT was ignored (the wait catches it all the same)
};

struct sigaction action_of(handler h) noexcept {
    struct sigaction with {};
    with.sa_handler = h;
    sigemptyset(&with.sa_mask);
    // No SA_RESTART: entering single-key mode from the background must return with EINTR once
    // SIGTTOU is noted, so that the process can stop; restarted, it would only raise SIGTTOU
    // again, without end.
    with.sa_flags = 0;
    return with;
}

enum class actions { noting, found };

// Installs the handlers that note the caught signals, or puts back the actions found: the
// default for every signal that was not ignored (the program sets no handler anywhere else, and
// exec keeps none). A signal found ignored gets its action back at once: blocked meanwhile, it
// cannot have come in between, and one that is pending is discarded by being ignored, as it
// would have been, so it stays ignored (nohup's SIGHUP, SIGTSTP where the shell has no job
// control). SIGCONT alone is caught all the same, since ignoring it changes nothing but whether
// the process hears that it was continued, and the wait must hear it to take the terminal back.
void set_actions(actions which, found_signals& found) noexcept {
    for_each_caught_signal([&](int number, handler noting) {
        const bool sigcont = number == SIGCONT;
        struct sigaction with = action_of(which == actions::noting ? noting : SIG_DFL);
        if (sigcont && which == actions::found && found.sigcont_ignored) {
            with.sa_handler = SIG_IGN;
        }
        struct sigaction before {};
        if (sigaction(number, &with, &before) != 0 || before.sa_handler != SIG_IGN) {
            return;
        }
        if (sigcont) {
            found.sigcont_ignored = true;
        } else {
            sigaction(number, &before, nullptr);
        }
    });
}

// Blocks the caught signals and installs the noting handlers. SIGCONT is let in while waiting
// even when the parent blocked it: blocked, it still continues the process. The mask with
// SIGCONT let in is the one the process has between the two calls.
found_signals catch_signals() noexcept {
    found_signals found{};
    sigset_t caught;
    sigset_t sigcont;
    sigemptyset(&caught);
    sigemptyset(&sigcont);
    for_each_caught_signal([&caught](int number, handler) { sigaddset(&caught, number); });
    sigaddset(&sigcont, SIGCONT);
    sigprocmask(SIG_UNBLOCK, &sigcont, &found.own_mask);
    sigprocmask(SIG_BLOCK, &caught, &found.waiting);
    set_actions(actions::noting, found);
    return found;
}

// Local flags that the terminal driver sets and clears by itself, not as part of anyone's mode:
// the BSDs and macOS set PENDIN when ICANON comes back on with input to retype and clear it at
// the next read or select, FLUSHO is set by Ctrl+O and cleared by the next input, and EXTPROC
// belongs to a pseudo-terminal's master side. Each is named where the system defines it.
constexpr tcflag_t driver_owned = 0
#ifdef PENDIN
                                  | PENDIN
#endif
#ifdef FLUSHO
                                  | FLUSHO
#endif
#ifdef EXTPROC
                                  | EXTPROC
#endif
    ;

// Whether two modes agree in every setting: each flag bit but the driver's own, each control
// character, both speeds.
bool same_settings(const termios& a, const termios& b) noexcept {
    for (std::size_t i = 0; i < std::size(a.c_cc); ++i) {
        if (a.c_cc[i] != b.c_cc[i]) {
            return false;
        }
    }
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           ((a.c_lflag ^ b.c_lflag) & ~driver_owned) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// The settings single-key mode changes, and nothing else.
constexpr tcflag_t single_key_lflags = ECHO      // the key is not shown
                                       | ICANON  // a key is read as typed, with no Enter
                                       | ISIG    // Ctrl+C, Ctrl+\, Ctrl+Z are keys, not signals
                                       | IEXTEN;  // Ctrl+V and Ctrl+O are keys as well
constexpr tcflag_t single_key_iflags = IXON;     // Ctrl+S and Ctrl+Q are keys, not flow control

// The mode to give back, or to keep as the one found: the terminal's own setting by setting
// (`now`), but where it still holds what the wait `set`, the one `found`. Only the settings
// single-key mode changes can differ between the mode found and the one set; every other
// setting the terminal has is the one found, or a change someone else made, which is theirs,
// as are the driver's own flags and the speeds.
termios merged(const termios& found, const termios& set, const termios& now) noexcept {
    const auto back = [](tcflag_t f, tcflag_t s, tcflag_t n, tcflag_t ours) {
        const tcflag_t still_set = ~(s ^ n) & ours;
        return static_cast<tcflag_t>((n & ~still_set) | (f & still_set));
    };
    termios m = now;
    m.c_lflag = back(found.c_lflag, set.c_lflag, now.c_lflag, single_key_lflags);
    m.c_iflag = back(found.c_iflag, set.c_iflag, now.c_iflag, single_key_iflags);
    for (const std::size_t i : {std::size_t{VMIN}, std::size_t{VTIME}}) {
        if (now.c_cc[i] == set.c_cc[i]) {
            m.c_cc[i] = found.c_cc[i];
        }
    }
    return m;
}

termios single_key_mode(termios mode) noexcept {
    mode.c_lflag &= ~single_key_lflags;
    mode.c_iflag &= ~single_key_iflags;
    // A blocking read waits for one byte, however long it takes, as a shell's read expects of
    // the mode left behind if the process dies without giving it back. The wait itself never
    // blocks in read(): its descriptor is non-blocking, and it waits in pselect instead.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// The single-key mode the terminal holds after `asked`: tcsetattr succeeds if any part of the
// change was made, so a driver that does not take a setting reports it otherwise. Only the
// settings single-key mode changes are taken from the `reported` mode; a stop between setting
// and reading back, with someone else's change made meanwhile, can then not pass their change
// off as the wait's own.
termios as_held(const termios& asked, const termios& reported) noexcept {
    termios held = asked;
    held.c_lflag = (asked.c_lflag & ~single_key_lflags) | (reported.c_lflag & single_key_lflags);
    held.c_iflag = (asked.c_iflag & ~single_key_iflags) | (reported.c_iflag & single_key_iflags);
    held.c_cc[VMIN] = reported.c_cc[VMIN];
    held.c_cc[VTIME] = reported.c_cc[VTIME];
    return held;
}

struct borrowed_mode {
    termios found{};  // the mode to give back, with the changes others made since
    termios set{};    // single-key mode, as the terminal holds it
    bool held = false;
};

// Only the foreground process group has the terminal's keys; a job in the background that
// waited for one would wait for a key that goes to someone else.
bool is_foreground(int tty) noexcept { return tcgetpgrp(tty) == getpgrp(); }

// Switches the terminal into single-key mode: at the start, and after every stop or continue.
// If someone changed some settings of the single-key mode set here (while the process was
// stopped by SIGSTOP), those are kept in the mode to give back. If the terminal is still in
// single-key mode all the same, nothing is written, and keys typed meanwhile count.
//
// Runs with the process's own signal mask (but SIGCONT), so that a process that is in the
// background by now is sent SIGTTOU, and stops as any process would, instead of changing a
// terminal that is not its own (unless it blocks or ignores SIGTTOU itself: then the change is
// made, as for any process). TCSAFLUSH drops what was typed before, so only a key pressed in
// answer to the finished table, or to the resumed wait, ends it.
bool borrow(int tty, borrowed_mode& b, const found_signals& found) noexcept {
    continued = 0;  // the mode read now is the one after every continue so far
    termios now{};
    if (tcgetattr(tty, &now) != 0) {
        return false;
    }
    if (b.held) {
        if (same_settings(now, b.set)) {
            return true;
        }
        b.found = merged(b.found, b.set, now);
        if (same_settings(now, single_key_mode(b.found))) {
            b.set = now;  // changed, but not out of single-key mode (stty erase typed blind)
            return true;
        }
    } else {
        b.found = now;
    }
    const termios asked = single_key_mode(b.found);
    sigset_t caught;
    sigprocmask(SIG_SETMASK, &found.waiting, &caught);
    const bool entered = tcsetattr(tty, TCSAFLUSH, &asked) == 0;
    sigprocmask(SIG_SETMASK, &caught, nullptr);
    if (!entered) {
        return false;
    }
    termios reported = asked;
    (void)tcgetattr(tty, &reported);
    b.set = as_held(asked, reported);
    b.held = true;
    return true;
}

// Gives the terminal back the mode found, with what others changed since. From the background
// only a terminal still in the single-key mode set here is written. Runs with SIGTTOU blocked,
// so that it never stops the process, even from the background. TCSANOW, since TCSAFLUSH would
// wait for output that someone may have stopped; in the foreground all input not yet read is
// dropped first, such as the rest of a paste past the cap, which the shell would run.
void give_back(int tty, borrowed_mode& b) noexcept {
    if (!b.held) {
        return;
    }
    b.held = false;
    termios now{};
    if (tcgetattr(tty, &now) != 0) {
        return;
    }
    const bool foreground = is_foreground(tty);
    if (!foreground && !same_settings(now, b.set)) {
        return;  // theirs now
    }
    if (foreground) {
        tcflush(tty, TCIFLUSH);
    }
    const termios back = merged(b.found, b.set, now);
    tcsetattr(tty, TCSANOW, &back);
}

// Stops the process with `number`, as it would have stopped without the wait: the terminal
// given back, and the actions found and the process's own mask in force while it is stopped,
// so that a signal sent to the stopped job (a shell's `kill %1`, which continues it too) does
// what it does to any process. Returns once the process has been continued, or at once where
// the system discards the stop (in an orphaned process group).
void stop_with(int number, int tty, borrowed_mode& b, found_signals& found) noexcept {
    stopping_signal = 0;
    give_back(tty, b);
    set_actions(actions::found, found);
    (void)std::raise(number);  // pending until the process's own mask is back
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked here
    sigset_t caught;
    sigprocmask(SIG_SETMASK, &found.own_mask, &caught);
    sigprocmask(SIG_SETMASK, &caught, nullptr);
    set_actions(actions::noting, found);
}

enum class readiness { ready, interrupted, timed_out, failed };

// Waits for the terminal to have input, letting the caught signals in meanwhile.
readiness wait_for_input(int tty, const found_signals& found, const timespec& timeout) noexcept {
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

// Consumes one input that has begun to arrive: a key with every byte of its sequence, or a
// whole paste, each byte within the gap of the one before. Returns false if there was nothing
// to read after all, and the wait goes on. Reading nothing from a terminal that said it had
// input means it has hung up; failing, that the process is in the background now (EIO): both
// end the wait, with the input left for whoever reads next.
bool consume_one_input(int tty, const found_signals& found) noexcept {
    ssize_t n = read_some(tty);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    const timespec gap{0, long{input_gap_ms} * 1'000'000L};
    std::size_t consumed = 0;
    while (n > 0) {
        consumed += static_cast<std::size_t>(n);
        if (consumed >= max_discarded_input ||
            wait_for_input(tty, found, gap) != readiness::ready) {
            break;
        }
        n = read_some(tty);
    }
    return true;
}

// How often the wait looks whether its process group still has the foreground: another process
// can take it without stopping this one, and then it is theirs to read.
constexpr timespec foreground_check{1, 0};

// Waits for one input and consumes it. Returns false as soon as a signal is noted, for the
// caller to deal with; true once the wait is over: an input was consumed, the terminal hung up
// or cannot be waited on, or the process is no longer in the foreground.
bool wait_for_one_input(int tty, const found_signals& found) noexcept {
    for (;;) {
        if (ending_signal != 0 || stopping_signal != 0 || continued != 0) {
            return false;
        }
        switch (wait_for_input(tty, found, foreground_check)) {
        case readiness::ready:
            if (consume_one_input(tty, found)) {
                return true;
            }
            break;
        case readiness::timed_out:
            if (!is_foreground(tty)) {
                return true;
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
// FD_SETSIZE, and a parent may have left so many open that the terminal gets a higher one: then
// it is opened again in standard output's place, the lowest number free once that is closed,
// since standard output is this same terminal by now and has nothing more to write. -1 if
// there is no controlling terminal.
int open_terminal() noexcept {
    const auto open_tty = [] {
        return open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    };
    const int tty = open_tty();
    if (tty < FD_SETSIZE) {
        return tty;
    }
    close(tty);
    close(STDOUT_FILENO);
    return open_tty();
}

}  // namespace

void wait_for_key() noexcept {
    // The table is on a screen to keep only if standard output is the controlling terminal and
    // this process group has its foreground: not a file or a pipe, nor another terminal, nor a
    // background job's, whose keys go to someone else.
    if (tcgetpgrp(STDOUT_FILENO) != getpgrp()) {
        return;
    }
    const int tty = open_terminal();
    if (tty < 0) {
        return;
    }
    found_signals found = catch_signals();

    borrowed_mode mode;
    for (;;) {
        if (ending_signal != 0) {
            break;  // raised again below, once the mode is given back
        }
        if (const int number = stopping_signal; number != 0) {
            stop_with(number, tty, mode, found);
            continue;
        }
        if (!is_foreground(tty)) {
            break;  // continued in the background: the table is out of view
        }
        if (!borrow(tty, mode, found)) {
            if (stopping_signal != 0) {
                continue;  // SIGTTOU: in the background by now, so stop as any process would
            }
            break;
        }
        if (wait_for_one_input(tty, found)) {
            break;
        }
    }
    give_back(tty, mode);

    // The actions found and the process's own mask back. A signal noted and not yet acted on is
    // raised first, so that once the mask is back it does to the process what it would have
    // done without the wait: end it, or stop it.
    set_actions(actions::found, found);
    for (const int number : {static_cast<int>(ending_signal), static_cast<int>(stopping_signal)}) {
        if (number != 0) {
            (void)std::raise(number);
        }
    }
    sigprocmask(SIG_SETMASK, &found.own_mask, nullptr);
    close(tty);
}

}  // namespace matmul
