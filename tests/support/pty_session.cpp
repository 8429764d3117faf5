/*
 * Runs the program on a pseudo-terminal under a forked process that plays its shell, and lets the
 * test act as the user at the keyboard. The test types into the master side, sends one-letter
 * commands to the shell through one pipe, and gets pids, statuses and acknowledgements back as
 * ints through another. Output and events both arrive through read_available(), which sorts them
 * into the session's state; the waiting methods call it in a loop, so the program's output keeps
 * draining while they wait. The constructor returns only once the expected pids have arrived, and
 * later events are told apart on that basis.
 */
#include "pty_session.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_state.hpp"
#include "shell.hpp"

namespace matmul::testing_support {
namespace {

using clock = std::chrono::steady_clock;

// select() rather than poll() for anything that may be a terminal: poll() does not work on
// terminal devices everywhere (macOS).
class fd_waiter {
public:
    fd_waiter() {
        FD_ZERO(&read_);
        FD_ZERO(&write_);
    }
    void want_read(int fd) { add(fd, read_); }
    void want_write(int fd) { add(fd, write_); }
    // True if some descriptor is ready within `timeout_ms`.
    bool wait(int timeout_ms) {
        // select wants seconds and microseconds apart: 2500 ms becomes 2 s and 500000 us. It also
        // overwrites both sets with the descriptors that are ready, so a waiter serves for one
        // wait and each new look builds another.
        timeval timeout{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
        return select(max_ + 1, &read_, &write_, nullptr, &timeout) > 0;
    }
    bool readable(int fd) const { return fd >= 0 && FD_ISSET(fd, &read_); }
    bool writable(int fd) const { return fd >= 0 && FD_ISSET(fd, &write_); }

private:
    // A negative descriptor is skipped, so callers may pass output_ after hang_up() has set it to
    // -1. With nothing added, max_ + 1 is 0 and select merely sleeps for the timeout.
    void add(int fd, fd_set& set) {
        if (fd >= 0) {
            FD_SET(fd, &set);
            max_ = std::max(max_, fd);
        }
    }
    fd_set read_;
    fd_set write_;
    int max_ = -1;
};

}  // namespace

namespace {

// A new pseudo-terminal: its master side, and the path of its slave side.
int open_pseudo_terminal(std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fail("posix_openpt");
    }
    const char* const name = ptsname(master);
    if (name == nullptr) {
        fail("ptsname");
    }
    // Copied at once, because a later ptsname may overwrite the name and the constructor may open
    // a second terminal.
    path = name;
    close_on_exec(master);
    return master;
}

// A script's line that starts the program in the background and waits for it: the words put
// before the program's own.
const std::vector<std::string> script_launcher{"/bin/sh", "-c", "\"$@\" <&3 3<&- & wait $!", "sh"};
// A script's loop that runs the program twice, in the foreground of a shell without job
// control, as `for run in 1 2; do matmul; done` does.
const std::vector<std::string> loop_launcher{"/bin/sh", "-c", "for run in 1 2; do \"$@\"; done",
                                             "sh"};

}  // namespace

pty_session::pty_session(const options& how) {
    master_ = open_pseudo_terminal(tty_path_);
    // The test keeps this slave open for the whole session: the mode and the pending input are
    // read through it, and the terminal does not look hung up when the program closes its own
    // descriptors. O_NOCTTY keeps it from becoming the test's controlling terminal.
    slave_ = open(tty_path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        fail("open terminal");
    }
    close_on_exec(slave_);
    // Applied before mode_at_start_ is taken, so that the recorded mode includes these changes.
    // The local flags are only added, never cleared, and VMIN keeps its value when none is given.
    if (how.vmin_at_start || how.lflags_at_start != 0) {
        termios start = mode();
        start.c_cc[VMIN] = how.vmin_at_start.value_or(start.c_cc[VMIN]);
        start.c_lflag |= how.lflags_at_start;
        set_mode(start);
    }
    mode_at_start_ = mode();
    set_nonblocking(master_);  // so typing into a terminal nobody reads cannot hang the test

    int stdin_fd = -1;
    int stdout_fd = -1;
    int companion_stdin_fd = -1;
    if (how.stdin_path) {
        stdin_fd = open(how.stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
        if (how.companion == companion::second_program) {
            // A second open rather than a duplicate: duplicated descriptors share one file offset,
            // so what one program read would be missing for the other.
            companion_stdin_fd = open(how.stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
        }
    } else if (how.stdin_through_pipe) {
        const std::array<int, 2> in_pipe = make_pipe();
        // Small enough for the pipe to hold it all, so the producer is done before the program
        // starts.
        const std::string& input = *how.stdin_through_pipe;
        if (!write_all(in_pipe[1], input.data(), input.size())) {
            fail("write into the pipe for standard input");
        }
        // With the last writing end closed, the program meets end of file after the input instead
        // of waiting for more.
        close(in_pipe[1]);
        stdin_fd = in_pipe[0];
    }
    if (how.stdout_path) {
        stdout_fd = open(how.stdout_path->c_str(), O_WRONLY | O_CLOEXEC);
    }
    const int stderr_fd =
        how.stderr_path ? open(how.stderr_path->c_str(), O_WRONLY | O_CLOEXEC) : -1;
    // A stream that was not redirected is -1 too, so a failed open can be told only together with
    // its option.
    if ((how.stdin_path && stdin_fd < 0) || (how.stdout_path && stdout_fd < 0) ||
        (how.stderr_path && stderr_fd < 0)) {
        fail("open file for standard input or output");
    }
    std::array<int, 2> out_pipe{-1, -1};
    if (how.stdout_to_pipe) {
        out_pipe = make_pipe();
        stdout_fd = out_pipe[1];
    }
    // output_ is where the program's standard output can be read, and so what fills screen_: the
    // pipe, another terminal's master, or by default this terminal's master.
    output_ = how.stdout_to_pipe ? out_pipe[0] : master_;
    if (how.stdout_on_another_terminal) {
        std::string other_path;
        other_master_ = open_pseudo_terminal(other_path);
        stdout_fd = open(other_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (stdout_fd < 0) {
            fail("open the other terminal");
        }
        output_ = other_master_;
    }
    // A hold is a pipe whose reading end goes to the shell's side while the test keeps the writing
    // end, through which the release methods later send one byte.
    std::array<int, 2> hold{-1, -1};
    if (how.held_before_exec) {
        hold = make_pipe();
    }
    std::array<int, 2> companion_hold{-1, -1};
    if (how.companion_held) {
        companion_hold = make_pipe();
    }
    const std::array<int, 2> commands = make_pipe();
    const std::array<int, 2> events = make_pipe();
    // Standard input closed must stay closed until the program reads it.
    const program_argv argv(
        {}, how.close_stdin ? program_argv::preload::none : program_argv::preload::inherited,
        how.from_a_script ? script_launcher
        : how.in_a_loop   ? loop_launcher
                          : std::vector<std::string>{});
    // Filled in before fork, so the child finds it ready in its copy of memory. test_ends names
    // the ends that belong to the test: a copy of commands[1] left open in the child would keep
    // the commands pipe from reaching end of file when the destructor closes the test's own.
    const shell_setup setup{.tty_path = tty_path_.c_str(),
                            .stdin_fd = stdin_fd,
                            .stdout_fd = stdout_fd,
                            .stderr_fd = stderr_fd,
                            .close_stdin = how.close_stdin,
                            .commands = commands[0],
                            .events = events[1],
                            .ignore_sighup = how.ignore_sighup,
                            .in_background = how.in_background,
                            .blocked_signal = how.blocked_signal,
                            .ignored_signal = how.ignored_signal,
                            .from_a_script = how.from_a_script,
                            .fill_descriptors = how.fill_descriptors,
                            .orphaned = how.orphaned,
                            .pid_namespace = how.pid_namespace,
                            .hold = hold[0],
                            .companion = how.companion,
                            .companion_stdin_fd = companion_stdin_fd,
                            .companion_hold = companion_hold[0],
                            .argv = &argv,
                            .test_ends = {master_, slave_, commands[1], events[0], other_master_,
                                          hold[1], companion_hold[1], -1}};
    shell_ = fork();
    if (shell_ < 0) {
        fail("fork");
    }
    if (shell_ == 0) {
        play_shell(setup);
    }
    // These now belong to the child's side. If the test kept its copy of a pipe's writing end,
    // that pipe would never show end of file here.
    for (const int fd : {stdin_fd, companion_stdin_fd, stdout_fd, stderr_fd, commands[0], events[1],
                         hold[0], companion_hold[0]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    commands_ = commands[1];
    events_ = events[0];
    hold_ = hold[1];
    companion_hold_ = companion_hold[1];
    companion_expected_ = how.companion != companion::none;
    const auto deadline = clock::now() + patience;
    while ((program_ < 0 || (companion_expected_ && companion_ < 0)) && clock::now() < deadline) {
        read_available(std::chrono::milliseconds(remaining_ms(deadline)));
    }
    if (program_ < 0 || (companion_expected_ && companion_ < 0)) {
        throw std::runtime_error("the session's shell did not start the program");
    }
}

pty_session::~pty_session() {
    // The shell is reaped while the terminal still exists, and only then is the master closed.
    close(commands_);  // the shell kills the program, if it still runs, and ends
    (void)wait_for_child(shell_, clock::now() + patience);
    // This sets output_ to -1 if it was the master, so the loop below does not close the same
    // descriptor twice.
    hang_up();
    for (const int fd : {events_, output_, slave_, hold_, companion_hold_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Takes at most one block of output and one event per call, and returns as soon as either is
// there, so callers loop and check their own condition and deadline. A timeout of 0 takes only
// what is ready now.
void pty_session::read_available(std::chrono::milliseconds timeout) {
    fd_waiter waiter;
    waiter.want_read(output_);
    waiter.want_read(events_);
    if (!waiter.wait(static_cast<int>(timeout.count()))) {
        return;
    }
    if (waiter.readable(output_)) {
        std::array<char, 4096> buffer{};
        const ssize_t n = read(output_, buffer.data(), buffer.size());
        if (n > 0) {
            screen_.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    if (waiter.readable(events_)) {
        // Each event is one int, written whole; a pipe hands over whole writes this small.
        int event = 0;
        if (read(events_, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
            // The order of the tests is the protocol. With a companion, the events 4100, 4101, 0
            // set program_ to 4100 and companion_ to 4101, and queue 0 as the program's status.
            // Without one, the second event is already a status.
            if (program_ < 0) {
                program_ = event;
            } else if (companion_expected_ && companion_ < 0) {
                companion_ = event;
            } else if (event == command_done) {
                ++commands_done_;
            } else if ((event & companion_status) != 0) {
                // The flag bit only marks whose status it is and is removed before the W macros
                // see it. Just the latest is kept, while the program's statuses queue up in order.
                companion_latest_ = event & ~companion_status;
            } else {
                statuses_.push_back(event);
            }
        }
    }
}

bool pty_session::type(std::string_view keys) {
    const auto deadline = clock::now() + patience;
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n > 0) {
            keys.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail("write to terminal");
        }
        if (clock::now() >= deadline) {
            return false;
        }
        // The terminal's input is full until the program reads it; meanwhile keep its screen
        // drained, so that it is never blocked writing either.
        fd_waiter waiter;
        waiter.want_write(master_);
        waiter.want_read(output_);
        // The result does not matter: the wait only paces the loop, ending early when there is
        // room to type or output to drain.
        waiter.wait(1);
        read_available(std::chrono::milliseconds(0));
    }
    return true;
}

// Makes a single attempt and reports how much the terminal took; 0 means that it was full or the
// write was interrupted. Unlike type(), it does not wait for room.
std::size_t pty_session::type_what_fits(std::string_view keys) {
    const ssize_t n = write(master_, keys.data(), keys.size());
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail("write to terminal");
    }
    read_available(std::chrono::milliseconds(0));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Searches from the end of the last match, so texts must appear in the order they are expected. On
// a screen of "ab ab", expecting "ab" moves matched_ to 2 and then to 5; a third call waits for
// new output. Text split between two reads is still found, because matched_ moves only on a match.
bool pty_session::expect(std::string_view text) {
    const auto deadline = clock::now() + patience;
    for (;;) {
        const std::size_t at = screen_.find(text, matched_);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        if (clock::now() >= deadline) {
            return false;
        }
        read_available(std::chrono::milliseconds(remaining_ms(deadline)));
    }
}

// The settings belong to the terminal, not to a descriptor, so the test's slave shows what the
// program has set through its own.
termios pty_session::mode() const {
    termios t{};
    if (tcgetattr(slave_, &t) != 0) {
        fail("tcgetattr");
    }
    return t;
}

void pty_session::set_mode(const termios& mode) {
    if (tcsetattr(slave_, TCSANOW, &mode) != 0) {
        fail("tcsetattr");
    }
}

bool pty_session::wait_for_single_key_mode() {
    return wait_for_mode_that([](const termios& now) { return in_single_key_mode(now); });
}

bool pty_session::wait_for_mode(const termios& wanted) {
    return wait_for_mode_that([&wanted](const termios& now) { return same_mode(now, wanted); });
}

template <class Wanted>
bool pty_session::wait_for_mode_that(Wanted wanted) {
    const auto deadline = clock::now() + patience;
    while (!wanted(mode())) {
        if (clock::now() >= deadline) {
            return false;
        }
        // Keep draining the screen, so the program never blocks on a full terminal.
        read_available(std::chrono::milliseconds(2));
    }
    return true;
}

// The helper does not sleep between looks; the 1 ms given to read_available() paces it.
bool pty_session::wait_until_blocked() {
    return wait_until_it_waits_on_a_descriptor(
        program_, [this] { read_available(std::chrono::milliseconds(1)); });
}

// Readable depends on the mode: in canonical mode "ab" does not count as pending until its line is
// ended, while in single-key mode one byte can be enough. A limit of 0 still gives one look.
bool pty_session::wait_for_pending_input(bool pending, std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        fd_waiter waiter;
        waiter.want_read(slave_);
        if (waiter.wait(0) == pending) {
            return true;
        }
        if (clock::now() >= deadline) {
            return false;
        }
        read_available(std::chrono::milliseconds(1));
    }
}

std::string pty_session::pending_input() {
    // Whatever is queued, whole lines or not, without waiting for more.
    termios t = mode();
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With VMIN and VTIME both 0, read returns 0 at once when the queue is empty, which ends the
    // loop below. The input is consumed and this mode stays set, so compare modes before calling
    // this.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &t) != 0) {
        fail("tcsetattr");
    }
    std::string pending;
    std::array<char, 256> buffer{};
    ssize_t n = 0;
    while ((n = read(slave_, buffer.data(), buffer.size())) > 0) {
        pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return pending;
}

// May be called again, as the destructor does after a test's own call. Output that goes to a pipe
// or another terminal can still be read afterwards.
void pty_session::hang_up() {
    if (master_ < 0) {
        return;
    }
    close(master_);
    if (output_ == master_) {
        output_ = -1;
    }
    master_ = -1;
}

// Works once, and only for a session started with held_before_exec: otherwise hold_ is -1 and this
// throws.
void pty_session::release_program() {
    const char go = 'g';
    if (hold_ < 0 || !write_all(hold_, &go, 1)) {
        fail("release the program");
    }
    close(hold_);
    hold_ = -1;
}

void pty_session::release_companion() {
    const char go = 'g';
    if (companion_hold_ < 0 || !write_all(companion_hold_, &go, 1)) {
        fail("release the companion");
    }
    close(companion_hold_);
    companion_hold_ = -1;
}

void pty_session::command(char c) {
    // The count is taken before the command is sent, and any change in it is the acknowledgement,
    // so commands go one at a time. Statuses that arrive meanwhile are queued, not lost.
    const std::size_t done_before = commands_done_;
    if (!write_all(commands_, &c, 1)) {
        fail("write to the session's shell");
    }
    const auto deadline = clock::now() + patience;
    while (commands_done_ == done_before) {
        if (clock::now() >= deadline) {
            throw std::runtime_error("the session's shell did not carry out a command");
        }
        read_available(std::chrono::milliseconds(5));
    }
}

// The negative pid addresses the whole process group numbered program_, so the program must lead
// its own group.
void pty_session::signal_job(int signal) const { kill(-program_, signal); }

std::optional<int> pty_session::wait_for_companion_exit() {
    const auto deadline = clock::now() + patience;
    for (;;) {
        // A stop is not an end, so it is passed over until a later status replaces it. The final
        // status stays, and a second call returns it at once.
        if (companion_latest_ &&
            (WIFEXITED(*companion_latest_) || WIFSIGNALED(*companion_latest_))) {
            return companion_latest_;
        }
        if (clock::now() >= deadline) {
            return std::nullopt;
        }
        read_available(std::chrono::milliseconds(5));
    }
}

void pty_session::give_foreground_to_program() { command('f'); }
void pty_session::take_foreground() { command('b'); }
void pty_session::continue_program() { command('c'); }

// Takes statuses in order and drops those not wanted, so each is seen once. With stopped,
// continued, exited queued, wait_for_stop() takes the first, and wait_for_exit() then drops the
// second and returns the third. The end is remembered in ended_ and returned even when another
// status was wanted, so callers must check which kind they got.
template <class Wanted>
std::optional<int> pty_session::wait_for_status(Wanted wanted, std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        while (!statuses_.empty()) {
            const int status = statuses_.front();
            statuses_.pop_front();
            was_stopped_ = was_stopped_ || WIFSTOPPED(status);
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                ended_ = status;
            }
            if (wanted(status)) {
                return status;
            }
        }
        if (ended_ || clock::now() >= deadline) {
            return ended_;  // ended with another status than wanted, or not at all yet
        }
        read_available(std::chrono::milliseconds(5));
    }
}

std::optional<int> pty_session::wait_for_stop() {
    return wait_for_status([](int status) { return WIFSTOPPED(status); }, patience);
}

std::optional<int> pty_session::wait_for_exit(std::chrono::milliseconds limit) {
    const std::optional<int> status =
        wait_for_status([](int status) { return WIFEXITED(status) || WIFSIGNALED(status); }, limit);
    if (status) {
        read_available(std::chrono::milliseconds(0));  // the rest of the screen
    }
    return status;
}

// Skips only reports that the program was continued, so a continue shortly before does not pass
// for the stop or end being waited for.
std::optional<int> pty_session::wait_for_stop_or_exit(std::chrono::milliseconds limit) {
    return wait_for_status([](int status) { return !WIFCONTINUED(status); }, limit);
}

// Both flags must be off: a terminal that reads key by key but still echoes does not count.
bool in_single_key_mode(const termios& mode) { return (mode.c_lflag & (ICANON | ECHO)) == 0; }

// Compared field by field, because the structure may hold padding or system-specific members that
// differ between equal modes. c_cc brings in VMIN and VTIME as well as the control keys.
bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace matmul::testing_support
