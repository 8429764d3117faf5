#include "process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace matmul::testing_support {
namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The program's argument vector, made before fork so the child has nothing to allocate.
class program_argv {
public:
    explicit program_argv(const std::vector<std::string>& args) : words_{MATMUL_PATH} {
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

// What a child does between fork and exec: only async-signal-safe calls, and _exit on failure.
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

// Waits for `pid` to end by the deadline and returns its waitpid status, running `idle` (which
// should take a few milliseconds) between the looks.
template <class Idle>
std::optional<int> reap(pid_t pid, clock::time_point deadline, Idle idle) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            fail("waitpid");
        }
        if (clock::now() >= deadline) {
            return std::nullopt;
        }
        idle();
    }
}

void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

run_result run_without_terminal(const pipe_run& how) {
    // A program that stops reading must not kill the test.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        fail("signal");
    }
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    if (pipe(in.data()) != 0 || pipe(out.data()) != 0 || pipe(err.data()) != 0) {
        fail("pipe");
    }
    const program_argv argv(how.args);
    const int in_file = how.in_path ? open(how.in_path->c_str(), O_RDONLY) : in[0];
    const int out_file = how.out_path ? open(how.out_path->c_str(), O_WRONLY) : out[1];
    if (in_file < 0 || out_file < 0) {
        fail("open file for standard input or output");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        setsid();  // leaves the test's terminal behind: /dev/tty no longer opens
        dup2(in_file, 0);
        dup2(out_file, 1);
        dup2(err[1], 2);
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1], in_file, out_file}) {
            close(fd);
        }
        exec_program(argv);
    }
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
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    const std::optional<int> status =
        result.timed_out ? std::nullopt : reap(pid, deadline, pause);
    if (!status) {
        result.timed_out = true;
        kill_and_reap(pid);
    } else {
        result.wait_status = *status;
    }
    return result;
}

pty_session::pty_session(const options& how) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        fail("openpty");
    }
    const int stdin_fd = how.stdin_path ? open(how.stdin_path->c_str(), O_RDONLY) : slave_;
    if (stdin_fd < 0) {
        fail("open stdin file");
    }
    std::array<int, 2> out_pipe{-1, -1};
    if (how.stdout_to_pipe && pipe(out_pipe.data()) != 0) {
        fail("pipe");
    }
    output_ = how.stdout_to_pipe ? out_pipe[0] : master_;
    const program_argv argv({});
    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        if (how.ignore_sighup) {
            (void)signal(SIGHUP, SIG_IGN);
        }
        dup2(stdin_fd, 0);
        dup2(how.stdout_to_pipe ? out_pipe[1] : slave_, 1);
        dup2(slave_, 2);
        for (const int fd : {master_, slave_, stdin_fd, out_pipe[0], out_pipe[1]}) {
            if (fd > 2) {
                close(fd);
            }
        }
        exec_program(argv);
    }
    if (stdin_fd != slave_) {
        close(stdin_fd);
    }
    if (how.stdout_to_pipe) {
        close(out_pipe[1]);
    }
}

pty_session::~pty_session() {
    if (!reaped_) {
        kill_and_reap(pid_);
    }
    if (output_ != master_) {
        close(output_);
    }
    close(master_);
    close(slave_);
}

void pty_session::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n < 0) {
            fail("write to terminal");
        }
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

void pty_session::read_available(std::chrono::milliseconds timeout) {
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) > 0) {
        std::array<char, 4096> buffer{};
        const ssize_t n = read(output_, buffer.data(), buffer.size());
        if (n > 0) {
            screen_.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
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

std::optional<int> pty_session::wait_for_exit() {
    // Drain the screen meanwhile, so the program never blocks on a full terminal.
    const std::optional<int> status = reap(pid_, clock::now() + patience,
                                           [this] { read_available(std::chrono::milliseconds(5)); });
    if (status) {
        reaped_ = true;
        read_available(std::chrono::milliseconds(0));
    }
    return status;
}

std::string pty_session::pending_input() {
    termios t = mode();
    cfmakeraw(&t);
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

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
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
