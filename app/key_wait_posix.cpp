// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
//
// The terminal is borrowed for the wait, as a password prompt borrows it, in one round that is
// gone through again after every stop or continue, and after a change of mode under it: read
// the mode, switch the terminal into single-key mode, wait for a key or a signal, give the mode
// back. The signals are signal_hold.hpp's: the ending ones and SIGCONT noted, every stop held
// off and left pending until the mode is back, each dealt with here, in the ordinary flow,
// where changing the terminal is safe. An ending signal is raised again at the end, once the
// mode is back, so that the process dies of it as it would have without the wait. A pending
// stop is looked for before anything else, after every return of the wait for input: at once
// when another signal or input comes with it, and otherwise at the wait's look once a second.
//
// Which mode goes back is terminal_mode.hpp's arithmetic: the mode found, with whatever someone
// else changed while the wait held the terminal (a shell after a SIGSTOP, a person with stty),
// which is theirs. The wait looks whether it has the foreground before each change, and from
// the background changes nothing but a terminal still exactly in its own single-key mode, which
// it writes back, since anything else is the foreground's business: SIGTTOU held off, the
// system lets that write through and stops nobody. (The SIGTTOU the system sends for a change it
// refuses goes to the whole process group, and would stop every process of the job: the shell
// running a script, `make`.) The other changes (entering single-key mode, dropping input,
// writing over a mode someone else set) are made in the foreground only, where the system
// refuses them if the foreground was taken in the instant since the look.
//
// Nothing can give the mode back after SIGKILL, or after SIGSTOP when no shell puts a mode of
// its own back, nor after the two signals glibc keeps for its threads below SIGRTMIN (32 and 33
// on Linux), which it refuses to let a program catch. Then single-key mode stays on the
// terminal: no echo and no line editing, but a blocking read still waits for a byte, so a shell
// reading the terminal goes on working, and `stty sane` typed there repairs it.
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "key_wait.hpp"
#include "signal_hold.hpp"
#include "terminal_mode.hpp"

namespace matmul {
namespace {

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
// The caller has looked that the process has the foreground; entering is refused if it lost it
// since. `drop_typed`: TCSAFLUSH drops what was typed before, so that only a key pressed in
// answer to the finished table, or to the wait resumed after a stop, ends it; after a change of
// mode under the wait (another wait of the same job ending) what was typed meanwhile was typed
// at this wait, and is kept, to count as the key. A continue heard while entering (the mode may
// have been changed since it was read, or since it was set) means reading it again (`again`).
// `failed`: the terminal cannot be read, or does not take single-key mode, or an ending signal
// interrupted the change, or it was refused, each of which ends the wait anyway.
borrowing borrow(int tty, borrowed_mode& b, bool drop_typed) noexcept {
    noted_continue = 0;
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
    bool refused = false;
    begin_refusing();
    if (noted_continue == 0) {
        entered = tcsetattr(tty, drop_typed ? TCSAFLUSH : TCSANOW, &asked) == 0;
        refused = !entered && errno == EINTR;
        if (entered && tcgetattr(tty, &reported) != 0) {
            reported = asked;
        }
    }
    end_refusing(refused);
    if (entered) {
        b.held = true;
        b.set = asked;
    }
    if (noted_continue != 0) {
        return borrowing::again;
    }
    if (!entered) {
        return borrowing::failed;
    }
    b.set = reported;
    return holds_single_key_mode(asked, reported) ? borrowing::held : borrowing::failed;
}

// Gives the terminal back the mode found, with what others changed since, and, in the
// foreground, drops the input not yet read, such as the rest of input cut off by the time
// limit, which the shell would run. From the background only a terminal still in the
// single-key mode set here is written, and nothing dropped: in the foreground the drop, and the
// write after it, are refused if the foreground was lost since the look, and then the terminal
// is looked at again, from the background. As in borrow, a continue heard since the mode was
// read means reading it again: a stop there may have let a shell set its own mode, or take the
// foreground. TCSANOW, since TCSAFLUSH would wait for output that someone may have stopped.
void give_back(int tty, borrowed_mode& b) noexcept {
    while (b.held) {
        noted_continue = 0;
        termios now{};
        if (tcgetattr(tty, &now) != 0) {
            b.held = false;
            return;
        }
        const termios back = mode_to_give_back(b.found, b.set, now);
        if (is_foreground(tty)) {
            bool refused = false;
            begin_refusing();
            if (noted_continue == 0) {
                refused = (tcflush(tty, TCIFLUSH) != 0 || tcsetattr(tty, TCSANOW, &back) != 0) &&
                          errno == EINTR;
                b.held = refused;
            }
            end_refusing(refused);
        } else {
            listen();
            if (noted_continue == 0) {
                if (same_settings(now, b.set)) {
                    (void)tcsetattr(tty, TCSANOW, &back);
                }
                b.held = false;
            }
            hold_off();
        }
    }
}

enum class readiness { ready, interrupted, timed_out, failed };

// Waits for the terminal to have input, listening for the caught signals meanwhile.
readiness wait_for_input(int tty, const timespec& timeout) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(tty, &readable);
    const int n = pselect(tty + 1, &readable, nullptr, nullptr, &timeout, &listening_mask());
    if (n > 0) {
        return readiness::ready;  // the one descriptor waited on
    }
    if (n == 0) {
        return readiness::timed_out;
    }
    return errno == EINTR ? readiness::interrupted : readiness::failed;
}

// Never interrupted: the descriptor does not block, and the caught signals are held off here.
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
// max_input_ms, or until a stop comes, which acts once the mode is back; the rest is dropped
// then. Returns false if there was nothing to read after all, and the wait goes on. Reading
// nothing from a terminal that said it had input means it has hung up; failing, that the
// process is in the background now (EIO): both end the wait, with the input left for whoever
// reads next.
bool consume_one_input(int tty) noexcept {
    ssize_t n = read_some(tty);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    const timespec gap{0, long{input_gap_ms} * 1'000'000L};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (n > 0 && milliseconds_since(start) < max_input_ms &&
           wait_for_input(tty, gap) == readiness::ready && !stop_pending()) {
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

bool signal_to_deal_with() noexcept {
    return noted_ending_signal != 0 || noted_continue != 0 || stop_pending();
}

enum class waited { over, signal, mode_changed };

// Waits for one input and consumes it. Returns `signal` as soon as a signal is noted or a stop
// is pending, and `mode_changed` when the mode was changed under the wait, for the caller to
// deal with; `over` once the wait is over: an input was consumed, the terminal hung up or
// cannot be waited on, or the process is no longer in the foreground. A stop comes first,
// looked for after every return of pselect, so that neither input that came with it nor a
// foreground lost with it (the whole job stopped, and the shell took the terminal) ends the
// wait for good: `fg` brings it back.
waited wait_for_one_input(int tty, const borrowed_mode& b) noexcept {
    for (;;) {
        if (signal_to_deal_with()) {
            return waited::signal;
        }
        const readiness r = wait_for_input(tty, foreground_check);
        if (signal_to_deal_with()) {
            return waited::signal;
        }
        switch (r) {
        case readiness::ready:
            if (consume_one_input(tty)) {
                return waited::over;
            }
            break;
        case readiness::timed_out:
            if (!is_foreground(tty)) {
                return waited::over;
            }
            if (mode_changed(tty, b)) {
                return waited::mode_changed;
            }
            break;
        case readiness::interrupted:
            break;
        case readiness::failed:
            return waited::over;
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
    hold_signals();

    borrowed_mode mode;
    bool drop_typed = true;
    for (;;) {
        if (noted_ending_signal != 0) {
            break;  // raised by release_signals, once the mode is given back
        }
        if (stop_pending()) {
            give_back(tty, mode);
            let_stops_act();
            drop_typed = true;
            continue;
        }
        if (!is_foreground(tty)) {
            break;  // continued in the background: the table is out of view
        }
        const borrowing borrowed = borrow(tty, mode, drop_typed);
        drop_typed = true;
        if (borrowed == borrowing::again) {
            continue;  // a signal to deal with, or a continue
        }
        if (borrowed == borrowing::failed) {
            break;
        }
        const waited w = wait_for_one_input(tty, mode);
        if (w == waited::over) {
            break;
        }
        drop_typed = w != waited::mode_changed;
    }
    give_back(tty, mode);
    release_signals();
    close(tty);
}

}  // namespace matmul
