// The closing key wait on POSIX systems (Linux, macOS, the BSDs). The terminal is borrowed as
// a password prompt borrows it, in rounds gone through again after every stop or continue and
// every change of mode under it: read the mode, enter single-key mode, wait for a key or a
// signal, give the mode back (terminal_mode.hpp's arithmetic: what others changed meanwhile is
// theirs). Every signal is dealt with here, in the ordinary flow, with the stops held off
// (signal_hold.hpp).
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "key_wait.hpp"
#include "notices.hpp"
#include "signal_hold.hpp"
#include "terminal_input.hpp"
#include "terminal_mode.hpp"

namespace matmul {
namespace {

struct borrowed_mode {
    termios to_give_back{};  // the mode found, with the changes others made since
    termios single_key{};    // single-key mode, as the terminal took it
    bool written = false;    // the terminal's mode was set, so that one is to be given back
};

// Whether the terminal holds the wait's own single-key mode still.
bool in_single_key_mode(const borrowed_mode& b, const termios& now) noexcept {
    return same_settings(now, b.single_key);
}

// The mode, read for a change to be made from it; the note of a continue is taken first, so
// that continued_since_read() tells whether the process was stopped after the reading.
bool read_mode(int tty, termios& now) noexcept {
    (void)take_continue_note();
    return tcgetattr(tty, &now) == 0;
}

// Whether a continue came since read_mode(): then the mode read may be gone, and it is read anew
// before anything is written from it.
bool continued_since_read() noexcept {
    let_pending_signals_in();
    return take_continue_note();
}

// Only the foreground process group has the terminal's keys; a job in the background that
// waited for one would wait for a key that goes to someone else. Inside a PID namespace, a group
// that lies outside it is shown as 0, the foreground as well as this process's own, so that two
// zeros may be two groups: a foreground shown as 0 is never taken for this one, since nothing the
// system says then tells whose the keys are. (-1: no terminal, or not this process's.)
bool is_foreground(int fd) noexcept {
    const pid_t foreground = tcgetpgrp(fd);
    return foreground > 0 && foreground == getpgrp();
}

// Takes what others changed in the wait's own mode since it was set (while the wait was stopped
// by SIGSTOP) into the mode to give back, as theirs. Whether the terminal is in single-key mode
// all the same, changed at most in a setting that single-key mode does not touch (stty erase
// typed blind): then it is not written, and keys typed meanwhile count.
bool take_in_changes(borrowed_mode& b, const termios& now) noexcept {
    if (in_single_key_mode(b, now)) {
        return true;
    }
    b.to_give_back = mode_to_give_back(b.to_give_back, b.single_key, now);
    if (same_settings(now, single_key_mode(b.to_give_back))) {
        b.single_key = now;
        return true;
    }
    return false;
}

enum class borrowing { in_single_key_mode, again, failed };

borrowing enter_single_key_mode(int tty, borrowed_mode& b, bool drop_typed) noexcept {
    if (continued_since_read()) {
        return borrowing::again;
    }
    const termios asked = single_key_mode(b.to_give_back);
    // TCSANOW: TCSAFLUSH would wait for output that someone may have stopped (Ctrl+S).
    if (tcsetattr(tty, TCSANOW, &asked) != 0) {
        return borrowing::failed;
    }
    if (drop_typed) {
        drop_input(tty);  // only a key pressed in answer to the table, or to `fg`, ends the wait
    }
    // Notes of what was dropped are no key, nor one that the change itself brings (macOS wakes
    // the terminal's readers when line editing goes off). A key typed meanwhile and not dropped
    // is still in the terminal, where the next look finds it.
    let_pending_signals_in();
    (void)take_input_note();
    termios reported{};
    if (tcgetattr(tty, &reported) != 0) {
        reported = asked;
    }
    b.written = true;
    b.single_key = reported;
    return holds_single_key_mode(asked, reported) ? borrowing::in_single_key_mode
                                                  : borrowing::failed;
}

// At the start, after every stop or continue, and after a change of mode under the wait; the
// caller has looked that it has the foreground. `failed`: the terminal cannot be read or does
// not take single-key mode, which ends the wait.
borrowing borrow(int tty, borrowed_mode& b, bool drop_typed) noexcept {
    termios now{};
    if (!read_mode(tty, now)) {
        return borrowing::failed;
    }
    if (!b.written) {
        b.to_give_back = now;
    } else if (take_in_changes(b, now)) {
        return borrowing::in_single_key_mode;
    }
    return enter_single_key_mode(tty, b, drop_typed);
}

// False if a continue came after the mode was read, which may then be gone.
bool try_to_give_back(int tty, const borrowed_mode& b) noexcept {
    termios now{};
    if (!read_mode(tty, now)) {
        return true;
    }
    const termios back = mode_to_give_back(b.to_give_back, b.single_key, now);
    const bool foreground = is_foreground(tty);
    if (continued_since_read()) {
        return false;
    }
    if (foreground) {
        // The rest of an input cut off by the time limit, which the shell would run.
        drop_input(tty);
    }
    // From the background, only a terminal still in the wait's own mode is written, which the
    // system lets through with SIGTTOU held off. A mode the terminal holds already is not
    // written again: a wait that found another wait's single-key mode (two in one job, ended by
    // one key) has nothing to give back, and must not write over the one the other gives back.
    if ((foreground || in_single_key_mode(b, now)) && !same_settings(back, now)) {
        (void)tcsetattr(tty, TCSANOW, &back);
    }
    return true;
}

void give_back(int tty, borrowed_mode& b) noexcept {
    if (!b.written) {
        return;
    }
    while (!try_to_give_back(tty, b)) {
        // A continue came: the mode is read again.
    }
    b.written = false;
}

// How often the wait looks whether it still has the foreground, which another process can take
// without stopping it, and the terminal still its mode, which another wait of the job ending
// gives back under it; where the system has no signalfd, the look finds a stop held off too.
constexpr timespec foreground_check{1, 0};

bool mode_changed(int tty, const borrowed_mode& b) noexcept {
    termios now{};
    return tcgetattr(tty, &now) == 0 && !in_single_key_mode(b, now);
}

enum class waited {
    input,         // consumed, or a hang-up's end of input
    cannot_wait,   // pselect failed on the terminal
    out_of_view,   // the foreground is lost, or the process that started this one is gone
    signal,        // to deal with: signal_to_deal_with()
    mode_changed,  // by someone else, under the wait
};

// A signal comes first, after every return of pselect, so that neither input that came with a
// stop nor a foreground lost with it (the whole job stopped, the shell took the terminal) ends
// the wait for good: `fg` brings it back. The parent is compared at every look: its notice
// only interrupts the wait, and may never come (a subreaper's child, or a system that has none).
waited wait_for_one_input(int tty, const borrowed_mode& b, pid_t parent) noexcept {
    if (signal_to_deal_with()) {
        return waited::signal;
    }
    for (;;) {
        const readiness r = wait_for_input(tty, foreground_check);
        if (signal_to_deal_with()) {
            return waited::signal;
        }
        if (r == readiness::failed) {
            return waited::cannot_wait;
        }
        const bool noted = take_input_note();
        // Where a continue cannot be heard, input that comes in a mode not the wait's own may
        // have been typed while the process was stopped: the change of mode goes first.
        const bool input = r == readiness::ready || noted;
        if (input && (continues_can_be_heard() || !mode_changed(tty, b))) {
            if (consume_one_input(tty, noted)) {
                return waited::input;
            }
        } else if (!is_foreground(tty) || getppid() != parent) {
            return waited::out_of_view;
        } else if (mode_changed(tty, b)) {
            return waited::mode_changed;
        }
    }
}

// The rounds of the wait, until one ends it; the mode found goes back last.
void wait_in_rounds(int tty, pid_t parent) noexcept {
    borrowed_mode mode;
    // What ended the round before; a stop or a continue since counts as a signal.
    waited last = waited::signal;
    for (;;) {
        if (ending_signal_noted()) {
            break;  // raised by release_signals, once the mode is given back
        }
        if (getppid() != parent) {
            break;  // the command that ran the program is gone, and its shell looks next
        }
        if (stop_pending()) {
            give_back(tty, mode);
            let_stops_act();
            last = waited::signal;
            continue;
        }
        if (!is_foreground(tty)) {
            break;  // continued in the background: the table is out of view
        }
        // After another wait of the job gave its mode back, what was typed meanwhile was typed
        // at this wait, and counts; but where a continue cannot be heard, a change of mode may
        // be a shell's after a stop, and what was typed while stopped is dropped, as after any.
        const bool drop_typed = last != waited::mode_changed || !continues_can_be_heard();
        const borrowing borrowed = borrow(tty, mode, drop_typed);
        if (borrowed == borrowing::again) {
            last = waited::signal;
            continue;
        }
        if (borrowed == borrowing::failed) {
            break;
        }
        last = wait_for_one_input(tty, mode, parent);
        if (last != waited::signal && last != waited::mode_changed) {
            break;
        }
    }
    give_back(tty, mode);
}

// A shell without job control (a script) starts an asynchronous command, such as `matmul <
// numbers &`, with SIGINT and SIGQUIT ignored, in its own process group, which may hold the
// terminal's foreground all the same: the person's interactive shell reads the terminal then,
// and takes whatever mode it finds there for its own once the script ends.
bool started_as_an_asynchronous_command() noexcept {
    struct sigaction interrupt {};
    struct sigaction quit {};
    return sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN &&
           sigaction(SIGQUIT, nullptr, &quit) == 0 && quit.sa_handler == SIG_IGN;
}

// Standard output is the controlling terminal and this process group has its foreground: not a
// file or a pipe, nor another terminal, nor a background job's or a script's asynchronous
// command's, whose keys go to someone else.
bool table_on_this_screen() noexcept {
    return is_foreground(STDOUT_FILENO) && !started_as_an_asynchronous_command();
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

}  // namespace

void wait_for_key() noexcept {
    if (!table_on_this_screen()) {
        return;
    }
    const int tty = open_terminal();
    if (tty < 0) {
        return;
    }
    if (!hold_signals()) {
        close(tty);
        return;
    }
    // Read before the notice is asked for, so that a parent that ended in between is seen too.
    // A parent outside this PID namespace (the namespace's first process: `unshare -pf matmul`)
    // is shown as 0, and still would be once it had ended: such a wait could outlast the
    // command that ran it, so it does not begin.
    const pid_t parent = getppid();
    if (parent != 0) {
        const bool input_notices = ask_for_notices(tty);
        wait_in_rounds(tty, parent);
        if (input_notices) {
            stop_input_notices(tty);
        }
    }
    close(tty);
    release_signals();
}

}  // namespace matmul
