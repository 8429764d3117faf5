// The closing key wait on POSIX systems (Linux, macOS, the BSDs).
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "key_sequence.hpp"
#include "key_wait.hpp"

namespace matmul {
namespace {

// How long the rest of an escape sequence may take to follow its ESC. A terminal sends a key's
// bytes together, but a remote link can split them; a lone Esc key costs this much extra.
constexpr int sequence_gap_ms = 100;

// The terminal and its previous mode, kept where a signal handler can reach them.
volatile std::sig_atomic_t tty_fd = -1;
termios saved_mode{};

// The signals whose default action ends the process and which a person or the system may
// send while the terminal waits in single-key mode.
constexpr std::array restoring_signals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};
std::array<struct sigaction, restoring_signals.size()> previous_actions{};

void restore_mode() noexcept { tcsetattr(tty_fd, TCSAFLUSH, &saved_mode); }

// Leaves the terminal as it was, then dies of the same signal, as the process would have
// without this handler. SA_RESETHAND has already put the default action back.
extern "C" void restore_mode_and_die(int sig) {
    restore_mode();
    if (std::raise(sig) != 0) {
        _exit(128 + sig);  // the shell's way of saying "died of sig", should raise ever fail
    }
}

void catch_restoring_signals() noexcept {
    struct sigaction action {};
    action.sa_handler = restore_mode_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (std::size_t i = 0; i < restoring_signals.size(); ++i) {
        sigaction(restoring_signals[i], &action, &previous_actions[i]);
        // A signal the process was told to ignore (nohup ignores SIGHUP) must not start
        // killing it now.
        if (previous_actions[i].sa_handler == SIG_IGN) {
            sigaction(restoring_signals[i], &previous_actions[i], nullptr);
        }
    }
}

void release_restoring_signals() noexcept {
    for (std::size_t i = 0; i < restoring_signals.size(); ++i) {
        sigaction(restoring_signals[i], &previous_actions[i], nullptr);
    }
}

bool enter_single_key_mode(int fd) noexcept {
    termios raw = saved_mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO      // the key is not shown
                                          | ICANON  // a key is read as typed, with no Enter
                                          | ISIG    // Ctrl+C, Ctrl+\, Ctrl+Z are keys, not signals
                                          | IEXTEN);  // Ctrl+V and Ctrl+O are keys as well
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);  // Ctrl+S and Ctrl+Q are keys, not flow control
    raw.c_cc[VMIN] = 1;   // a read returns with the first byte of a key...
    raw.c_cc[VTIME] = 0;  // ...however long it takes to come
    // TCSAFLUSH drops what was typed before the wait began, so only a key pressed in answer
    // to the finished table ends it.
    return tcsetattr(fd, TCSAFLUSH, &raw) == 0;
}

ssize_t read_retrying(int fd, unsigned char* into, std::size_t size) noexcept {
    ssize_t n = 0;
    do {
        n = ::read(fd, into, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool more_follows_soon(int fd) noexcept {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, sequence_gap_ms) > 0;
}

// Reads one key press and throws it away, with every byte of its sequence.
void consume_one_key(int fd) noexcept {
    std::array<unsigned char, 32> key{};
    std::size_t got = 0;
    do {
        const ssize_t n = read_retrying(fd, key.data() + got, key.size() - got);
        if (n <= 0) {
            return;
        }
        got += static_cast<std::size_t>(n);
    } while (got < key.size() && !is_whole_key({key.data(), got}) && more_follows_soon(fd));
}

}  // namespace

void wait_for_key() noexcept {
    const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;  // no controlling terminal: nobody to wait for
    }
    if (tcgetattr(fd, &saved_mode) == 0) {
        tty_fd = fd;
        catch_restoring_signals();
        if (enter_single_key_mode(fd)) {
            consume_one_key(fd);
        }
        restore_mode();
        release_restoring_signals();
        tty_fd = -1;
    }
    close(fd);
}

}  // namespace matmul
