#include "process.hpp"

#include "program_under_test.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace matmul::testing_support {
namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Descriptors the test makes are closed when the program is started; only what is passed on as
// its standard input, output and error reaches it.
void close_on_exec(int fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        fail("fcntl F_SETFD");
    }
}

std::vector<std::string> emulator_words() { return {MATMUL_EMULATOR_WORDS}; }

// The program's argument vector, made before fork so the child has nothing to allocate. A
// foreign program is started through the build's emulator.
class program_argv {
public:
    explicit program_argv(const std::vector<std::string>& args) : words_(emulator_words()) {
        words_.emplace_back(MATMUL_PATH);
        words_.insert(words_.end(), args.begin(), args.end());
        std::transform(words_.begin(), words_.end(), std::back_inserter(pointers_),
                       [](std::string& w) { return w.data(); });
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// What a child does before it becomes the program: only async-signal-safe calls, and _exit on
// failure.
[[noreturn]] void exec_program(const program_argv& argv) {
    // The test runner may ignore SIGPIPE; the program must meet pipes as any process does.
    (void)signal(SIGPIPE, SIG_DFL);
    // A test that ends the program by SIGQUIT must not leave a core file behind.
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    execv(argv.get()[0], argv.get());
    _exit(127);
}

int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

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
        timeval timeout{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
        return select(max_ + 1, &read_, &write_, nullptr, &timeout) > 0;
    }
    bool readable(int fd) const { return fd >= 0 && FD_ISSET(fd, &read_); }
    bool writable(int fd) const { return fd >= 0 && FD_ISSET(fd, &write_); }

private:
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

void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct shell_setup {
    const char* tty_path;
    int stdin_fd;   // -1: the terminal
    int stdout_fd;  // -1: the terminal
    int commands;
    int events;
    bool ignore_sighup;
    bool in_background;
    const program_argv* argv;
};

// The child that leads the terminal's session, as a login shell would: it makes the terminal
// its controlling terminal, starts the program in a process group of its own, reports the
// program's pid and then each change of its state, and moves the terminal's foreground as the
// test says. Only async-signal-safe calls: it is a fork of the test.
[[noreturn]] void play_shell(const shell_setup& s) {
    setsid();
    // The first terminal a session leader opens becomes its controlling terminal on System V
    // and Linux; the BSDs and macOS are asked for it by name.
    const int tty = open(s.tty_path, O_RDWR);
    if (tty < 0) {
        _exit(126);
    }
#ifdef TIOCSCTTY
    (void)ioctl(tty, TIOCSCTTY, 0);
#endif
    // As any interactive shell: it hands the foreground around even while in the background.
    (void)signal(SIGTTOU, SIG_IGN);
    const pid_t program = fork();
    if (program < 0) {
        _exit(126);
    }
    if (program == 0) {
        // In its own group before it runs, and in the foreground unless started as a
        // background job; both done by the child too, so that it cannot start before them.
        setpgid(0, 0);
        if (!s.in_background) {
            tcsetpgrp(tty, getpgrp());
        }
        (void)signal(SIGTTOU, SIG_DFL);
        if (s.ignore_sighup) {
            (void)signal(SIGHUP, SIG_IGN);
        }
        dup2(s.stdin_fd >= 0 ? s.stdin_fd : tty, 0);
        dup2(s.stdout_fd >= 0 ? s.stdout_fd : tty, 1);
        dup2(tty, 2);
        if (tty > 2) {
            close(tty);
        }
        exec_program(*s.argv);
    }
    setpgid(program, program);
    if (!write_all(s.events, &program, sizeof program)) {
        _exit(126);
    }
    for (;;) {
        int status = 0;
        if (waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED) == program) {
            if (!write_all(s.events, &status, sizeof status) || WIFEXITED(status) ||
                WIFSIGNALED(status)) {
                _exit(0);
            }
        }
        pollfd command{s.commands, POLLIN, 0};  // a pipe, where poll() works everywhere
        if (poll(&command, 1, 2) <= 0) {
            continue;
        }
        char c = 0;
        if (read(s.commands, &c, 1) != 1) {  // the test is done with the session
            kill(-program, SIGKILL);
            while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        switch (c) {
        case 'f':
            tcsetpgrp(tty, program);
            break;
        case 'b':
            tcsetpgrp(tty, getpgrp());
            break;
        case 'c':
            kill(-program, SIGCONT);
            break;
        default:
            break;
        }
    }
}

}  // namespace

bool write_all(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::array<int, 2> make_pipe() {
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0) {
        fail("pipe");
    }
    close_on_exec(ends[0]);
    close_on_exec(ends[1]);
    return ends;
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail("fcntl F_SETFL");
    }
}

std::optional<int> wait_for_child(pid_t pid, clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            return std::nullopt;  // not a child of ours (any more): nothing to kill
        }
        if (clock::now() >= deadline) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

pid_t start_without_terminal(int in_fd, int out_fd, int err_fd,
                             const std::vector<std::string>& args) {
    // A program that stops reading must not kill the test.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        fail("signal");
    }
    const program_argv argv(args);
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        setsid();  // leaves the test's terminal behind: /dev/tty no longer opens
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        exec_program(argv);
    }
    return pid;
}

run_result run_without_terminal(const pipe_run& how) {
    const std::array<int, 2> in = make_pipe();
    const std::array<int, 2> out = make_pipe();
    const std::array<int, 2> err = make_pipe();
    const int in_file = how.in_path ? open(how.in_path->c_str(), O_RDONLY | O_CLOEXEC) : in[0];
    const int out_file = how.out_path ? open(how.out_path->c_str(), O_WRONLY | O_CLOEXEC) : out[1];
    if (in_file < 0 || out_file < 0) {
        fail("open file for standard input or output");
    }
    const pid_t pid = start_without_terminal(in_file, out_file, err[1], how.args);
    if (in_file != in[0]) {
        close(in_file);
    }
    if (out_file != out[1]) {
        close(out_file);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    run_result result;
    const auto deadline = clock::now() + patience;
    std::string_view to_send = how.input;
    int in_fd = in[1];
    if (to_send.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0];
    int err_fd = err[0];
    while ((out_fd >= 0 || err_fd >= 0) && !result.timed_out) {
        std::array<pollfd, 3> fds{{{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), remaining_ms(deadline)) <= 0) {
            result.timed_out = true;
            break;
        }
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(in_fd, to_send.data(), to_send.size());
            if (n > 0) {
                to_send.remove_prefix(static_cast<std::size_t>(n));
            }
            if (n < 0 || to_send.empty()) {  // done, or the program stopped reading
                close(in_fd);
                in_fd = -1;
            }
        }
        for (auto [index, fd, text] : {std::tuple{1, &out_fd, &result.out},
                                       std::tuple{2, &err_fd, &result.err}}) {
            if (*fd >= 0 && fds[static_cast<std::size_t>(index)].revents != 0) {
                std::array<char, 4096> buffer{};
                const ssize_t n = read(*fd, buffer.data(), buffer.size());
                if (n > 0) {
                    text->append(buffer.data(), static_cast<std::size_t>(n));
                } else {
                    close(*fd);
                    *fd = -1;
                }
            }
        }
    }
    for (const int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    const std::optional<int> status =
        wait_for_child(pid, result.timed_out ? clock::now() : deadline);
    result.timed_out = result.timed_out || !status;
    result.wait_status = status.value_or(0);
    return result;
}

pty_session::pty_session(const options& how) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        fail("posix_openpt");
    }
    const char* const name = ptsname(master_);
    if (name == nullptr) {
        fail("ptsname");
    }
    const std::string tty_path = name;
    slave_ = open(tty_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        fail("open terminal");
    }
    close_on_exec(master_);
    close_on_exec(slave_);
    mode_at_start_ = mode();
    set_nonblocking(master_);  // so typing into a terminal nobody reads cannot hang the test

    int stdin_fd = -1;
    int stdout_fd = -1;
    if (how.stdin_path) {
        stdin_fd = open(how.stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (how.stdout_path) {
        stdout_fd = open(how.stdout_path->c_str(), O_WRONLY | O_CLOEXEC);
    }
    if ((how.stdin_path && stdin_fd < 0) || (how.stdout_path && stdout_fd < 0)) {
        fail("open file for standard input or output");
    }
    std::array<int, 2> out_pipe{-1, -1};
    if (how.stdout_to_pipe) {
        out_pipe = make_pipe();
        stdout_fd = out_pipe[1];
    }
    output_ = how.stdout_to_pipe ? out_pipe[0] : master_;
    const std::array<int, 2> commands = make_pipe();
    const std::array<int, 2> events = make_pipe();
    const program_argv argv({});
    const shell_setup setup{tty_path.c_str(), stdin_fd,          stdout_fd,         commands[0],
                            events[1],        how.ignore_sighup, how.in_background, &argv};
    shell_ = fork();
    if (shell_ < 0) {
        fail("fork");
    }
    if (shell_ == 0) {
        play_shell(setup);
    }
    for (const int fd : {stdin_fd, stdout_fd, commands[0], events[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    commands_ = commands[1];
    events_ = events[0];
    const auto deadline = clock::now() + patience;
    while (program_ < 0 && clock::now() < deadline) {
        read_available(std::chrono::milliseconds(remaining_ms(deadline)));
    }
    if (program_ < 0) {
        throw std::runtime_error("the session's shell did not start the program");
    }
}

pty_session::~pty_session() {
    close(commands_);  // the shell kills the program, if it still runs, and ends
    (void)wait_for_child(shell_, clock::now() + patience);
    for (const int fd : {events_, output_ != master_ ? output_ : -1, master_, slave_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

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
            if (program_ < 0) {
                program_ = event;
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
        waiter.wait(1);
        read_available(std::chrono::milliseconds(0));
    }
    return true;
}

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
    const auto deadline = clock::now() + patience;
    while ((mode().c_lflag & ICANON) != 0) {
        if (clock::now() >= deadline) {
            return false;
        }
        // Keep draining the screen, so the program never blocks on a full terminal.
        read_available(std::chrono::milliseconds(2));
    }
    return true;
}

bool pty_session::wait_for_pending_input(bool pending) {
    const auto deadline = clock::now() + patience;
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

void pty_session::command(char c) {
    if (!write_all(commands_, &c, 1)) {
        fail("write to the session's shell");
    }
}

void pty_session::give_foreground_to_program() { command('f'); }
void pty_session::take_foreground() { command('b'); }
void pty_session::continue_program() { command('c'); }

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
    const std::optional<int> status = wait_for_status(
        [](int status) { return WIFEXITED(status) || WIFSIGNALED(status); }, limit);
    if (status) {
        read_available(std::chrono::milliseconds(0));  // the rest of the screen
    }
    return status;
}

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string signal_name(int signal) {
    static const std::array<std::pair<int, const char*>, 16> names{{
        {SIGHUP, "HUP"},     {SIGINT, "INT"},       {SIGQUIT, "QUIT"},   {SIGTERM, "TERM"},
        {SIGALRM, "ALRM"},   {SIGUSR1, "USR1"},     {SIGUSR2, "USR2"},   {SIGPIPE, "PIPE"},
        {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},     {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},
        {SIGTSTP, "TSTP"},   {SIGTTIN, "TTIN"},     {SIGTTOU, "TTOU"},   {SIGCONT, "CONT"},
    }};
    for (const auto& [number, name] : names) {
        if (number == signal) {
            return name;
        }
    }
    return "SIG" + std::to_string(signal);
}

temp_file::temp_file(std::string_view content) : path_("/tmp/matmul-test-XXXXXX") {
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
        fail("mkstemp");
    }
    const bool written = write(fd, content.data(), content.size()) ==
                         static_cast<ssize_t>(content.size());
    close(fd);
    if (!written) {
        fail("write temporary file");
    }
}

temp_file::~temp_file() { unlink(path_.c_str()); }

}  // namespace matmul::testing_support
