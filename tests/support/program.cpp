/*
 * Builds an argument vector ready for exec, starts the program on chosen descriptors and waits for
 * the child to end, with the pipe and descriptor helpers this needs. The parent does the
 * allocating first: program_argv is complete before fork, and the child only rearranges
 * descriptors and goes on to exec_program. Setup failures in the parent leave through fail(),
 * which reads errno and so must come straight after the failed call; a failed exec shows only as
 * exit status 127. Deadlines are on the steady clock, so changing the system's date does not move
 * them.
 */
#include "program.hpp"

#include "program_under_test.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves its declaration to the program.
extern char** environ;  // NOLINT(readability-redundant-declaration): not declared everywhere

namespace matmul::testing_support {
namespace {

using clock = std::chrono::steady_clock;

// SIGKILL cannot be caught or ignored, so a blocking waitpid is enough here. It is repeated
// because a signal to the test may interrupt it, which would leave a zombie.
void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int remaining_ms(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

namespace {
// Empty for a native build.
std::vector<std::string> emulator_words() { return {MATMUL_EMULATOR_WORDS}; }
}  // namespace

// The order is launcher, emulator, program, arguments. Pointers are taken only once words_ is
// complete, because a growing vector moves its strings and would leave earlier pointers dangling;
// environment_ is filled first for the same reason.
program_argv::program_argv(const std::vector<std::string>& args, preload libraries,
                           const std::vector<std::string>& launcher)
    : words_(launcher) {
    const std::vector<std::string> emulator = emulator_words();
    words_.insert(words_.end(), emulator.begin(), emulator.end());
    words_.emplace_back(MATMUL_PATH);
    words_.insert(words_.end(), args.begin(), args.end());
    std::transform(words_.begin(), words_.end(), std::back_inserter(pointers_),
                   [](std::string& w) { return w.data(); });
    pointers_.push_back(nullptr);
    if (libraries == preload::none) {
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, "LD_PRELOAD=", 11) != 0) {
                environment_.emplace_back(*variable);
            }
        }
        std::transform(environment_.begin(), environment_.end(),
                       std::back_inserter(environment_pointers_),
                       [](std::string& v) { return v.data(); });
        environment_pointers_.push_back(nullptr);
    }
}

void exec_program(const program_argv& argv) {
    // The test runner may ignore SIGPIPE; the program must meet pipes as any process does.
    (void)signal(SIGPIPE, SIG_DFL);
    // A test that ends the program by SIGQUIT must not leave a core file behind.
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    if (argv.environment() != nullptr) {
        execve(argv.get()[0], argv.get(), argv.environment());
    } else {
        execv(argv.get()[0], argv.get());
    }
    _exit(127);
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
        // The copies dup2 makes do not inherit close-on-exec, so ends from make_pipe() reach the
        // program as 0, 1 and 2 while the originals close at exec.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        exec_program(argv);
    }
    return pid;
}

void close_on_exec(int fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        fail("fcntl F_SETFD");
    }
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

bool write_all(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    // A write may take only a part: if 4 of 10 bytes go, at moves on by 4 and the next round
    // offers the other 6.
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

// The child is looked at before the clock, so one that has already ended gives its status even
// after the deadline. One killed here gives nullopt, not the status of its kill.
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

}  // namespace matmul::testing_support
