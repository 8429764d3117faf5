// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
//
// The terminal is borrowed: however the wait ends (a key, a signal that ends the process, a
// stop and continue, a move to the background), it is left in the mode it had. For the length
// of the wait the signals that would end or stop the process are caught, and their handler
// only notes them. They are blocked except inside pselect, which lets them in and returns, so
// each is dealt with in the ordinary flow of this file, where changing the terminal is safe,
// and none can slip in between a check of the notes and the wait that follows it.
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

#include "key_wait.hpp"

namespace matmul {
namespace {

// How far apart the bytes of one input may arrive. A cursor or function key sends several bytes
// together, which a remote link can split; a paste sends many. Each byte that follows the one
// before within this gap belongs to the same input and is discarded with it, so nothing of it
// reaches the shell afterwards. A single key press ends the wait this much after it is pressed.
constexpr long input_gap_ns = 100'000'000;
// Enough for any key and any paste a person means to make; past it, the wait ends regardless.
constexpr std::size_t max_discarded_bytes = std::size_t{64} * 1024;

enum class default_action { end, stop, resume };

struct handled_signal {
    int number;
    // cppcheck-suppress unusedStructMember ; read through the table, which cppcheck does not follow
    default_action action;
};

// Every asynchronous signal whose default action ends or stops the process, and SIGCONT.
// Synchronous ones (SIGSEGV, SIGBUS, SIGFPE...) report a fault of the program's own and are
// left alone, as are those the process has been told to ignore.
constexpr std::array handled_signals{
    handled_signal{SIGHUP, default_action::end},
    handled_signal{SIGINT, default_action::end},
    handled_signal{SIGQUIT, default_action::end},
    handled_signal{SIGTERM, default_action::end},
    handled_signal{SIGALRM, default_action::end},
    handled_signal{SIGUSR1, default_action::end},
    handled_signal{SIGUSR2, default_action::end},
    handled_signal{SIGPIPE, default_action::end},
    handled_signal{SIGXCPU, default_action::end},
    handled_signal{SIGXFSZ, default_action::end},
    handled_signal{SIGVTALRM, default_action::end},
    handled_signal{SIGPROF, default_action::end},
#ifdef SIGPOLL
    handled_signal{SIGPOLL, default_action::end},
#endif
#if defined(SIGPWR) && defined(__linux__)
    handled_signal{SIGPWR, default_action::end},  // Linux ends the process; others ignore it
#endif
    // Job control: stopped, the terminal is given back to the shell in the mode it had.
    handled_signal{SIGTSTP, default_action::stop},
    handled_signal{SIGTTIN, default_action::stop},
    handled_signal{SIGTTOU, default_action::stop},
    handled_signal{SIGCONT, default_action::resume},
};
constexpr std::size_t signal_count = handled_signals.size();

// What the handler has noted, by position in handled_signals, until the wait deals with it.
std::array<volatile std::sig_atomic_t, signal_count> caught{};

extern "C" void note_signal(int number) {
    for (std::size_t i = 0; i < signal_count; ++i) {
        if (handled_signals[i].number == number) {
            caught[i] = 1;
        }
    }
}

struct wait_state {
    int tty = -1;
    termios saved_mode{};
    bool in_single_key_mode = false;
    sigset_t handled_set{};
    sigset_t original_mask{};  // the process's own: pselect waits with it
    std::array<bool, signal_count> installed{};
    std::array<struct sigaction, signal_count> previous_actions{};
};

// Installs the noting handler for every handled signal the process does not ignore. The
// current action is asked for first: a signal ignored at start (nohup's SIGHUP, or SIGTSTP
// where the shell has no job control) stays ignored, with no moment in which it is not.
void install_handlers(wait_state& w) noexcept {
    struct sigaction noting {};
    noting.sa_handler = note_signal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = 0;  // no SA_RESTART: a wait that a signal interrupts returns to deal with it
    for (std::size_t i = 0; i < signal_count; ++i) {
        const int number = handled_signals[i].number;
        w.installed[i] = sigaction(number, nullptr, &w.previous_actions[i]) == 0 &&
                         w.previous_actions[i].sa_handler != SIG_IGN &&
                         sigaction(number, &noting, nullptr) == 0;
    }
}

void uninstall_handlers(wait_state& w) noexcept {
    for (std::size_t i = 0; i < signal_count; ++i) {
        if (w.installed[i]) {
            sigaction(handled_signals[i].number, &w.previous_actions[i], nullptr);
            w.installed[i] = false;
        }
    }
}

void catch_signals(wait_state& w) noexcept {
    sigemptyset(&w.handled_set);
    for (const handled_signal& s : handled_signals) {
        sigaddset(&w.handled_set, s.number);
    }
    sigprocmask(SIG_BLOCK, &w.handled_set, &w.original_mask);
    install_handlers(w);
}

// Puts back the actions and the mask the process had. A signal caught but not yet dealt with
// is raised again first, so that it does to the process what it would have done without the
// wait: once the mask is back, it ends or stops the process with its default action.
void release_signals(wait_state& w) noexcept {
    uninstall_handlers(w);
    for (std::size_t i = 0; i < signal_count; ++i) {
        if (caught[i] != 0 && handled_signals[i].action != default_action::resume) {
            (void)std::raise(handled_signals[i].number);
        }
        caught[i] = 0;
    }
    sigprocmask(SIG_SETMASK, &w.original_mask, nullptr);
}

// Where in handled_signals the first noted signal with this default action is; signal_count if
// none is noted.
std::size_t first_caught(default_action action) noexcept {
    std::size_t i = 0;
    while (i < signal_count && (caught[i] == 0 || handled_signals[i].action != action)) {
        ++i;
    }
    return i;
}

bool caught_any(default_action action) noexcept { return first_caught(action) < signal_count; }

bool caught_anything() noexcept {
    return std::any_of(caught.begin(), caught.end(), [](std::sig_atomic_t c) { return c != 0; });
}

// The first noted signal with this default action, now taken off the notes; 0 if none.
int take_caught(default_action action) noexcept {
    const std::size_t i = first_caught(action);
    if (i == signal_count) {
        return 0;
    }
    caught[i] = 0;
    return handled_signals[i].number;
}

// Only the foreground process group has the terminal's keys; a job in the background that
// waited for one would wait for a key that goes to someone else.
bool is_foreground(int tty) noexcept { return tcgetpgrp(tty) == getpgrp(); }

bool enter_single_key_mode(wait_state& w) noexcept {
    termios raw = w.saved_mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO      // the key is not shown
                                          | ICANON  // a key is read as typed, with no Enter
                                          | ISIG    // Ctrl+C, Ctrl+\, Ctrl+Z are keys, not signals
                                          | IEXTEN);  // Ctrl+V and Ctrl+O are keys as well
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);  // Ctrl+S and Ctrl+Q are keys, not flow control
    raw.c_cc[VMIN] = 0;   // a read never blocks: all waiting is done in pselect, where the
    raw.c_cc[VTIME] = 0;  // signals are let in
    // With the process's own mask, so that a process moved to the background meanwhile is
    // stopped by SIGTTOU, as it should be, instead of changing a terminal that is not its own.
    // TCSAFLUSH drops what was typed before the wait began, so only a key pressed in answer to
    // the finished table (or, after a stop, to the resumed wait) ends it.
    sigprocmask(SIG_SETMASK, &w.original_mask, nullptr);
    const bool entered = tcsetattr(w.tty, TCSAFLUSH, &raw) == 0;
    sigprocmask(SIG_BLOCK, &w.handled_set, nullptr);
    w.in_single_key_mode = w.in_single_key_mode || entered;
    return entered;
}

// Called with SIGTTOU blocked, as all of this file runs but pselect and entering, so that it never
// stops the process, even from the background. TCSANOW rather than TCSAFLUSH, which would wait
// for output to drain; in the foreground what is left of the key is dropped first, while in
// the background the input is someone else's and is left alone.
void restore_mode(wait_state& w) noexcept {
    if (!w.in_single_key_mode) {
        return;
    }
    if (is_foreground(w.tty)) {
        tcflush(w.tty, TCIFLUSH);
    }
    tcsetattr(w.tty, TCSANOW, &w.saved_mode);
    w.in_single_key_mode = false;
}

// Stops the process as `number` would have without the wait, with the terminal in its own mode
// and the process's own signal actions meanwhile, so that a signal sent to the stopped job (as
// a shell's `kill %1`, which continues it too) does what it would do to any process. Returns
// once the process has been continued.
void stop_with(wait_state& w, int number) noexcept {
    restore_mode(w);
    uninstall_handlers(w);
    (void)std::raise(number);  // blocked until the process's own mask is back
    // cppcheck-suppress unreachableCode ; raise() returns: the signal is blocked here
    sigprocmask(SIG_SETMASK, &w.original_mask, nullptr);
    // Stopped here; continued by SIGCONT, whose default action needs nothing more of us.
    sigprocmask(SIG_BLOCK, &w.handled_set, nullptr);
    install_handlers(w);
}

enum class readiness { ready, timed_out, interrupted, failed };

// Waits for the terminal to have input, with the process's own signal mask in force meanwhile.
// `timeout` null waits for as long as it takes.
readiness wait_for_input(const wait_state& w, const timespec* timeout) noexcept {
    if (w.tty >= FD_SETSIZE) {
        return readiness::failed;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(w.tty, &readable);
    const int n = pselect(w.tty + 1, &readable, nullptr, nullptr, timeout, &w.original_mask);
    if (n > 0 && FD_ISSET(w.tty, &readable)) {
        return readiness::ready;
    }
    if (n == 0) {
        return readiness::timed_out;
    }
    return n < 0 && errno == EINTR ? readiness::interrupted : readiness::failed;
}

// Reads what is there. Zero bytes from a terminal that said it had input means it has hung up.
ssize_t read_some(int tty) noexcept {
    std::array<unsigned char, 256> discarded{};
    ssize_t n = 0;
    do {
        n = ::read(tty, discarded.data(), discarded.size());
    } while (n < 0 && errno == EINTR);
    return n;
}

// Consumes one input, which has begun to arrive: a key with every byte of its sequence, or a
// whole paste, each byte within the gap of the one before.
void consume_one_input(const wait_state& w) noexcept {
    const timespec gap{0, input_gap_ns};
    std::size_t consumed = 0;
    do {
        const ssize_t n = read_some(w.tty);
        if (n <= 0) {
            return;
        }
        consumed += static_cast<std::size_t>(n);
    } while (consumed < max_discarded_bytes && wait_for_input(w, &gap) == readiness::ready);
}

// Waits in single-key mode until a key is pressed, or until waiting makes no sense: a signal
// that ends the process, a continue in the background, a terminal that fails or hangs up.
void wait_in_single_key_mode(wait_state& w) noexcept {
    for (;;) {
        if (caught_any(default_action::end)) {
            return;  // release_signals raises it again, once the mode is restored
        }
        if (const int number = take_caught(default_action::stop); number != 0) {
            stop_with(w, number);
            continue;  // out of single-key mode now: entered again if continued in the foreground
        }
        const bool resumed = take_caught(default_action::resume) != 0;
        if (resumed || !w.in_single_key_mode) {
            if (!is_foreground(w.tty)) {
                return;  // continued in the background: the table is no longer in view
            }
            // Entered again after a continue: whoever had the terminal meanwhile may have
            // changed its mode, and what was typed meanwhile does not answer the wait.
            if (!enter_single_key_mode(w) && !caught_anything()) {
                return;  // failed for a reason of its own, not because a signal came in
            }
            continue;
        }
        switch (wait_for_input(w, nullptr)) {
        case readiness::ready:
            consume_one_input(w);
            return;
        case readiness::interrupted:
            continue;
        case readiness::timed_out:
        case readiness::failed:
            return;
        }
    }
}

}  // namespace

void wait_for_key() noexcept {
    // The table went to a file or a pipe, not to this screen: nothing to keep. (isatty would
    // say the same, through one more function to bind at start.)
    termios output_mode{};
    if (tcgetattr(STDOUT_FILENO, &output_mode) != 0) {
        return;
    }
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return;  // no controlling terminal: nobody to wait for
    }
    wait_state w;
    w.tty = tty;
    if (tcgetattr(tty, &w.saved_mode) == 0) {
        catch_signals(w);
        wait_in_single_key_mode(w);
        restore_mode(w);
        release_signals(w);
    }
    close(tty);
}

}  // namespace matmul
