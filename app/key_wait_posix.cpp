// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
//
// The terminal is borrowed for the wait, as a password prompt borrows it: read its mode, switch
// it into single-key mode, catch the signals that would end or stop the process, wait for a
// key, give the mode back, and raise again whatever signal came meanwhile. Giving back writes
// the mode found only while the terminal still holds the single-key mode set here: if someone
// else changed it meanwhile (a shell after a SIGSTOP, a person with stty), it is theirs now and
// is left alone. After every stop the mode is read anew, so a change made while stopped stays.
//
// Nothing can give the mode back after SIGKILL, or after SIGSTOP when no shell puts a mode of
// its own back. Then single-key mode stays on the terminal: no echo and no line editing, but a
// blocking read still waits for a byte, so a shell reading the terminal goes on working, and
// `stty sane` typed there repairs it.
//
// The handlers only note a signal. The caught signals are blocked except inside pselect (and
// while entering single-key mode, see borrow), so each is dealt with in the ordinary flow of
// this file, where changing the terminal is safe, and none can slip in between a check of the
// notes and the wait that follows it.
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

sigset_t caught_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for_each_caught_signal([&set](int number, handler) { sigaddset(&set, number); });
    return set;
}

enum class actions { noting, defaults };

// Installs the noting handlers, or puts the default actions back. A signal that is ignored is
// left alone: its action is asked for first, so that a signal ignored at start (nohup's SIGHUP,
// or SIGTSTP where the shell has no job control) stays ignored, with no moment in which it is
// not. The program sets no handler anywhere else, and exec keeps none, so every other signal had
// its default action before the wait.
void set_actions(actions which) noexcept {
    for_each_caught_signal([which](int number, handler noting) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            return;
        }
        struct sigaction with {};
        with.sa_handler = which == actions::noting ? noting : SIG_DFL;
        sigemptyset(&with.sa_mask);
        // No SA_RESTART: entering single-key mode from the background must return with EINTR
        // once SIGTTOU is noted, so that the process can stop; restarted, it would only raise
        // SIGTTOU again, without end.
        with.sa_flags = 0;
        sigaction(number, &with, nullptr);
    });
}

bool same_mode(const termios& a, const termios& b) noexcept {
    for (std::size_t i = 0; i < std::size(a.c_cc); ++i) {
        if (a.c_cc[i] != b.c_cc[i]) {
            return false;
        }
    }
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

termios single_key_mode(termios mode) noexcept {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO      // the key is not shown
                                           | ICANON  // a key is read as typed, with no Enter
                                           | ISIG    // Ctrl+C, Ctrl+\, Ctrl+Z are keys, not signals
                                           | IEXTEN);  // Ctrl+V and Ctrl+O are keys as well
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);  // Ctrl+S and Ctrl+Q are keys, not flow control
    // A blocking read waits for one byte, however long it takes, as a shell's read expects of
    // the mode left behind if the process dies without giving it back. The wait itself never
    // blocks in read(): its descriptor is non-blocking, and it waits in pselect instead.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

struct borrowed_mode {
    termios found{};  // the terminal's mode when the wait took it: what it gets back
    termios set{};    // single-key mode, as the terminal reports holding it
    bool held = false;
};

// Only the foreground process group has the terminal's keys; a job in the background that
// waited for one would wait for a key that goes to someone else.
bool is_foreground(int tty) noexcept { return tcgetpgrp(tty) == getpgrp(); }

// Switches the terminal into single-key mode, and reads its mode first: that is the one to give
// back. If the terminal still holds the single-key mode set here (continued after a SIGSTOP that
// no shell answered), the borrow goes on as it was, with the mode found before.
//
// Runs with the process's own signal mask, so that a process that is in the background by now
// is sent SIGTTOU, and stops as any process would, instead of changing a terminal that is not
// its own (unless it blocks or ignores SIGTTOU itself: then the change is made, as for any
// process). TCSAFLUSH drops what was typed before, so only a key pressed in answer to the
// finished table, or to the resumed wait, ends it.
bool borrow(int tty, borrowed_mode& b, const sigset_t& own_mask) noexcept {
    termios now{};
    if (tcgetattr(tty, &now) != 0) {
        return false;
    }
    if (b.held && same_mode(now, b.set)) {
        return true;  // still borrowed: nothing has changed, and keys typed meanwhile count
    }
    b.found = now;
    const termios single_key = single_key_mode(now);
    sigset_t caught;
    sigprocmask(SIG_SETMASK, &own_mask, &caught);
    const bool entered = tcsetattr(tty, TCSAFLUSH, &single_key) == 0;
    sigprocmask(SIG_SETMASK, &caught, nullptr);
    if (entered) {
        b.held = true;
        // tcsetattr succeeds if any part of the change was made: what counts is what the
        // terminal holds, or, if it cannot say, what was asked for.
        b.set = single_key;
        (void)tcgetattr(tty, &b.set);
    }
    return entered;
}

// Gives the terminal back the mode found, if it still holds the one set here. Runs with SIGTTOU
// blocked, so that it never stops the process, even from the background; there it writes only
// the mode, since the input is someone else's. TCSANOW, since TCSAFLUSH would wait for output
// that someone may have stopped; in the foreground what is left of the key is dropped first.
void give_back(int tty, borrowed_mode& b) noexcept {
    if (!b.held) {
        return;
    }
    b.held = false;
    termios now{};
    if (tcgetattr(tty, &now) != 0 || !same_mode(now, b.set)) {
        return;  // theirs now
    }
    if (is_foreground(tty)) {
        tcflush(tty, TCIFLUSH);
    }
    tcsetattr(tty, TCSANOW, &b.found);
}

// Stops the process with `number`, as it would have stopped without the wait: the terminal
// given back, and the default actions and the process's own mask in force while it is stopped,
// so that a signal sent to the stopped job (a shell's `kill %1`, which continues it too) does
// what it does to any process. Returns once the process has been continued, or at once where
// the system discards the stop (in an orphaned process group).
void stop_with(int number, int tty, borrowed_mode& b, const sigset_t& own_mask) noexcept {
    give_back(tty, b);
    set_actions(actions::defaults);
    (void)std::raise(number);  // pending until the process's own mask is back
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked here
    sigset_t caught;
    sigprocmask(SIG_SETMASK, &own_mask, &caught);
    sigprocmask(SIG_SETMASK, &caught, nullptr);
    set_actions(actions::noting);
}

enum class readiness { ready, interrupted, not_ready };

// Waits for the terminal to have input, letting the caught signals in meanwhile; `timeout` null
// waits for as long as it takes. Not ready: the time ran out, or waiting failed.
readiness wait_for_input(int tty, const sigset_t& own_mask, const timespec* timeout) noexcept {
    if (tty >= FD_SETSIZE) {
        return readiness::not_ready;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(tty, &readable);
    const int n = pselect(tty + 1, &readable, nullptr, nullptr, timeout, &own_mask);
    if (n > 0) {
        return readiness::ready;  // the one descriptor waited on
    }
    return n < 0 && errno == EINTR ? readiness::interrupted : readiness::not_ready;
}

// Never interrupted: the descriptor does not block, and the caught signals are blocked here.
ssize_t read_some(int tty) noexcept {
    std::array<unsigned char, 256> discarded{};
    return ::read(tty, discarded.data(), discarded.size());
}

// Consumes one input that has begun to arrive: a key with every byte of its sequence, or a
// whole paste, each byte within the gap of the one before. Returns false if there was nothing
// to read after all, and the wait goes on. Reading nothing from a terminal that said it had
// input means it has hung up; failing, that the process is in the background now (EIO): both
// end the wait, with the input left for whoever reads next.
bool consume_one_input(int tty, const sigset_t& own_mask) noexcept {
    ssize_t n = read_some(tty);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    const timespec gap{0, long{input_gap_ms} * 1'000'000L};
    std::size_t consumed = 0;
    while (n > 0) {
        consumed += static_cast<std::size_t>(n);
        if (consumed >= max_discarded_input ||
            wait_for_input(tty, own_mask, &gap) != readiness::ready) {
            break;
        }
        n = read_some(tty);
    }
    return true;
}

}  // namespace

void wait_for_key() noexcept {
    // The table went to a file or a pipe, not to this screen: nothing to keep. (isatty would
    // say the same, through one more function to bind at start.)
    termios output_mode{};
    if (tcgetattr(STDOUT_FILENO, &output_mode) != 0) {
        return;
    }
    // A file description of its own, so that being non-blocking changes nothing for standard
    // input, which may be the same terminal.
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (tty < 0) {
        return;  // no controlling terminal: nobody to wait for
    }
    const sigset_t caught = caught_signals();
    sigset_t own_mask;
    sigprocmask(SIG_BLOCK, &caught, &own_mask);
    set_actions(actions::noting);

    borrowed_mode mode;
    bool entering = true;  // at the start, and after every stop and continue
    for (;;) {
        if (ending_signal != 0) {
            break;  // raised again below, once the mode is given back
        }
        if (const int number = stopping_signal; number != 0) {
            stopping_signal = 0;
            stop_with(number, tty, mode, own_mask);
            entering = true;
            continue;
        }
        if (continued != 0) {
            continued = 0;
            entering = true;
        }
        if (entering) {
            entering = false;
            if (!is_foreground(tty)) {
                break;  // continued in the background: the table is out of view
            }
            if (!borrow(tty, mode, own_mask)) {
                // A signal that interrupted it (SIGTTOU, in the background by now) is raised
                // below, and does what it would have done without the wait.
                break;
            }
            continue;  // signals were let in while entering: the notes first, then the wait
        }
        const readiness r = wait_for_input(tty, own_mask, nullptr);
        if (r == readiness::interrupted) {
            continue;
        }
        if (r != readiness::ready || consume_one_input(tty, own_mask)) {
            break;
        }
    }
    give_back(tty, mode);

    // The signals' default actions and the process's own mask back. A signal noted and not yet
    // acted on is raised first, so that once the mask is back it does to the process what it
    // would have done without the wait: end it, or stop it.
    set_actions(actions::defaults);
    for (const int number : {static_cast<int>(ending_signal), static_cast<int>(stopping_signal)}) {
        if (number != 0) {
            (void)std::raise(number);
        }
    }
    sigprocmask(SIG_SETMASK, &own_mask, nullptr);
    close(tty);
}

}  // namespace matmul
