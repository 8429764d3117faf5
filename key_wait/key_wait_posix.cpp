// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
//
// The terminal is borrowed as a password prompt borrows it, in one round gone through again
// after every stop or continue and every change of mode under it: read the mode, enter
// single-key mode, wait for a key or a signal, give the mode back. The signals are
// signal_hold.hpp's, each dealt with here in the ordinary flow, where every change of the
// terminal is made with every stop held off; an ending signal is raised again once the mode is
// back, so that the process dies of it as it would have without the wait.
//
// Which mode goes back is terminal_mode.hpp's arithmetic: the mode found, with what others
// changed meanwhile (a shell after a SIGSTOP, a person with stty), which is theirs. The wait
// looks whether it has the foreground before each change, and from the background writes only a
// terminal still in its own single-key mode, which the system lets through with SIGTTOU held
// off. Input is dropped by reading it on the wait's own non-blocking descriptor, which from the
// background fails (EIO) and takes nothing, where tcflush would throw away the foreground's
// input. A stop in the instant between a look and the change after it has the change made all
// the same, as one between reading the mode and writing it would, which no system lets a
// program avoid.
//
// Where the system can tell, the wait hears of input whoever reads it (a key that `cat` takes in
// `cat | matmul`), and of the end of the process that started it (a script's shell that
// `timeout` ends), so that the mode is back at once, in practice before the shell that waited
// for that process saves the terminal's mode as its own.
//
// Nothing gives the mode back after SIGKILL, after a SIGSTOP that no shell answers, or after
// glibc's two signals below SIGRTMIN (32 and 33 on Linux), which no program can catch: then
// single-key mode stays, in which a shell's blocking read and the signal keys still work, and
// `stty sane` typed there repairs it.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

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

constexpr std::size_t read_size = 4096;

// Never interrupted: the descriptor does not block, and the caught signals are held off here.
ssize_t read_some(int tty) noexcept {
    std::array<unsigned char, read_size> discarded{};
    return ::read(tty, discarded.data(), discarded.size());
}

// Drops the input the terminal holds by reading it until none is left (in a line mode someone
// else set, each read takes one line), all of it unless more keeps coming as fast as it is read,
// which must not keep the program here. From the background it reads nothing.
void drop_input(int tty) noexcept {
    for (int reads = 0; reads < 64 && read_some(tty) > 0; ++reads) {
    }
}

enum class borrowing { held, again, failed };

// Enters single-key mode: at the start, after every stop or continue, and after a change of
// mode under the wait. Settings someone changed in the wait's own mode (while it was stopped by
// SIGSTOP) are kept in the mode to give back; a terminal still in that mode, or in it with only a
// setting changed that single-key mode does not touch (stty erase typed blind), is not written,
// and keys typed meanwhile count. The caller has looked that it has the foreground.
// `drop_typed` drops what was typed before, and the notes of its coming, so that only a key
// pressed in answer to the table, or to the wait resumed, ends it; after another wait of the job
// gave its mode back, what was typed meanwhile was typed at this wait, and counts. `again`: a
// continue came just before the write, so the mode is read anew. `failed`: the terminal cannot
// be read or does not take single-key mode, which ends the wait.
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
    listen();
    if (noted_continue != 0) {
        return borrowing::again;
    }
    const termios asked = single_key_mode(b.found);
    // TCSANOW: TCSAFLUSH would wait for output that someone may have stopped (Ctrl+S).
    if (tcsetattr(tty, TCSANOW, &asked) != 0) {
        return borrowing::failed;
    }
    if (drop_typed) {
        drop_input(tty);
    }
    // Notes of what was dropped are no key, nor one that the change itself brings (macOS wakes
    // the terminal's readers when line editing goes off). A key typed meanwhile and not dropped
    // is still in the terminal, where the next look finds it.
    listen();
    noted_input = 0;
    termios reported{};
    if (tcgetattr(tty, &reported) != 0) {
        reported = asked;
    }
    b.held = true;
    b.set = reported;
    return holds_single_key_mode(asked, reported) ? borrowing::held : borrowing::failed;
}

// Gives back the mode found, with what others changed since, having first dropped, in the
// foreground, the input not yet read (the rest of input cut off by the time limit, which the
// shell would run). From the background it writes only a terminal still in the wait's own mode.
// As in borrow, a continue heard since the mode was read means reading it again. A mode the
// terminal holds already is not written again: a wait that found another wait's single-key mode
// (two in one job, ended by one key) has nothing to give back, and must not write that mode over
// the one the other gives back meanwhile.
void give_back(int tty, borrowed_mode& b) noexcept {
    while (b.held) {
        noted_continue = 0;
        termios now{};
        if (tcgetattr(tty, &now) != 0) {
            b.held = false;
            return;
        }
        const termios back = mode_to_give_back(b.found, b.set, now);
        const bool foreground = is_foreground(tty);
        listen();
        if (noted_continue != 0) {
            continue;
        }
        if (foreground) {
            drop_input(tty);
        }
        if ((foreground || same_settings(now, b.set)) && !same_settings(back, now)) {
            (void)tcsetattr(tty, TCSANOW, &back);
        }
        b.held = false;
    }
}

// `interrupted`: a signal came, which its note or stop_pending() tells, or none of them does
// (a notice that was no input).
enum class readiness { ready, timed_out, interrupted, failed };

// Waits for the terminal to have input, listening for the caught signals meanwhile, and for a
// stop held off, where the system tells of one.
readiness wait_for_input(int tty, const timespec& timeout) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(tty, &readable);
    const int stops = stop_notice();
    if (stops >= 0) {
        FD_SET(stops, &readable);
    }
    const int n = pselect((stops > tty ? stops : tty) + 1, &readable, nullptr, nullptr, &timeout,
                          &listening_mask());
    if (n > 0 && FD_ISSET(tty, &readable)) {
        return readiness::ready;
    }
    if (n == 0) {
        return readiness::timed_out;
    }
    return n > 0 || errno == EINTR ? readiness::interrupted : readiness::failed;
}

long milliseconds_since(const timespec& start) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1'000'000L;
}

bool would_block() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool signal_to_deal_with() noexcept {
    return noted_ending_signal != 0 || noted_continue != 0 || noted_parent != 0 || stop_pending();
}

// Whether the input being consumed goes on after a read: it read some, or none was there to
// read, which another reader of the terminal may have taken; not after a hang-up (nothing read)
// or a failure (EIO: the process is in the background now), which leave the input to whoever
// reads next.
bool goes_on(ssize_t read) noexcept { return read > 0 || (read < 0 && would_block()); }

// Consumes one input that has begun to arrive: a key with every byte of its sequence, or a whole
// paste, each part within the gap of the one before, for as long as max_input_ms, or until a
// signal comes, a stop to act once the mode is back; the rest is dropped then. Input noted but
// not there to read was taken by another reader of the terminal (`cat | matmul`): a key all the
// same, with whatever follows it within the gap. False if nothing came after all.
bool consume_one_input(int tty) noexcept {
    const bool noted = noted_input != 0;
    const ssize_t first = read_some(tty);
    if (first < 0 && would_block() && !noted) {
        return false;
    }
    const timespec gap{0, long{input_gap_ms} * 1'000'000L};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool more = goes_on(first);
    while (more && milliseconds_since(start) < max_input_ms && !signal_to_deal_with()) {
        noted_input = 0;
        const readiness r = wait_for_input(tty, gap);
        if (r == readiness::ready) {
            more = goes_on(read_some(tty));
        } else {
            // A signal to deal with ends it above; a note of input or a notice that was none
            // leaves the gap to run again.
            more = r == readiness::interrupted || noted_input != 0;
        }
    }
    return true;
}

// How often the wait looks whether it still has the foreground, which another process can take
// without stopping it, and the terminal still its mode, which another wait of the job ending
// gives back under it.
constexpr timespec foreground_check{1, 0};

bool mode_changed(int tty, const borrowed_mode& b) noexcept {
    termios now{};
    return tcgetattr(tty, &now) == 0 && !same_settings(now, b.set);
}

enum class waited { over, signal, mode_changed };

// Waits for one input and consumes it: `over` once it has, or the terminal hung up or cannot be
// waited on, or the foreground is lost, or the process that started this one is gone (its
// notice may never come: a subreaper's child, or one the system has none for); `signal` and
// `mode_changed` for the caller to deal with. A signal comes first, after every return of
// pselect, so that neither input that came with a stop nor a foreground lost with it (the whole
// job stopped, the shell took the terminal) ends the wait for good: `fg` brings it back.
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
            return waited::over;
        }
        // Where a continue cannot be heard, input that comes in a mode not the wait's own may
        // have been typed while the process was stopped: the change of mode goes first.
        const bool input = r == readiness::ready || noted_input != 0;
        if (input && (continue_heard() || !mode_changed(tty, b))) {
            if (consume_one_input(tty)) {
                return waited::over;
            }
        } else if (!is_foreground(tty) || getppid() != parent) {
            return waited::over;
        } else if (mode_changed(tty, b)) {
            return waited::mode_changed;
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

// Asks the terminal for input_notice_signal at every input, whoever reads it: the signal chosen
// first and the owner set last, since Linux makes the whole foreground group the owner when
// O_ASYNC is set. Where the signal cannot be chosen, none is asked for: Linux would send SIGIO,
// which ends a process, to that whole group. macOS is given no owner: there F_SETOWN on a
// terminal sets its foreground group, which it signals anyway. Whether they were asked for.
bool ask_for_input_notices([[maybe_unused]] int tty) noexcept {
#ifdef O_ASYNC
    if constexpr (input_notice_signal != 0) {
#ifdef F_SETSIG
        if (fcntl(tty, F_SETSIG, input_notice_signal) != 0) {
            return false;
        }
#endif
        const int flags = fcntl(tty, F_GETFL);
        if (flags < 0 || fcntl(tty, F_SETFL, flags | O_ASYNC) != 0) {
            return false;
        }
#if defined(F_SETOWN) && !defined(__APPLE__)
        (void)fcntl(tty, F_SETOWN, getpid());
#endif
        return true;
    }
#endif
    return false;
}

// Before the close: on macOS and the BSDs the notice belongs to the terminal, not to this
// descriptor, and would go on signalling whichever job has the foreground after this one.
void stop_input_notices([[maybe_unused]] int tty) noexcept {
#ifdef O_ASYNC
    const int flags = fcntl(tty, F_GETFL);
    if (flags >= 0) {
        (void)fcntl(tty, F_SETFL, flags & ~O_ASYNC);
    }
#endif
}

// Asks the system to send parent_notice_signal when the process that started this one ends.
void ask_for_parent_notice() noexcept {
#if defined(__linux__)
    (void)prctl(PR_SET_PDEATHSIG, parent_notice_signal);
#elif defined(__FreeBSD__) && defined(PROC_PDEATHSIG_CTL)
    int number = parent_notice_signal;
    (void)procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &number);
#endif
}

// Whether the input notices were asked for, to be stopped before the close.
bool ask_for_notices(int tty) noexcept {
    ask_for_parent_notice();
    return ask_for_input_notices(tty);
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
    if (!hold_signals()) {
        close(tty);
        return;
    }
    // Read before the notice is asked for, so that a parent that ended in between is seen too.
    const pid_t parent = getppid();
    const bool input_notices = ask_for_notices(tty);

    borrowed_mode mode;
    bool drop_typed = true;
    for (;;) {
        noted_parent = 0;
        if (noted_ending_signal != 0) {
            break;  // raised by release_signals, once the mode is given back
        }
        if (getppid() != parent) {
            break;  // the command that ran the program is gone, and its shell looks next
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
        const waited w = wait_for_one_input(tty, mode, parent);
        if (w == waited::over) {
            break;
        }
        // Where a continue cannot be heard, a change of mode may be a shell's after a stop, and
        // what was typed while stopped is dropped, as after any continue.
        drop_typed = w != waited::mode_changed || !continue_heard();
    }
    give_back(tty, mode);
    if (input_notices) {
        stop_input_notices(tty);
    }
    close(tty);
    release_signals();
}

}  // namespace matmul
