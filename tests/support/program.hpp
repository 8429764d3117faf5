// Starting the built program for end-to-end tests. A test must never start it attached to the
// terminal the tests run on, where the closing key wait would wait forever: it runs either in a
// session of its own with no controlling terminal (here, and pipe_run.hpp), or on a
// pseudo-terminal the test drives (pty_session.hpp).
//
// Only POSIX calls are used, so that the tests build wherever the program does. When the build
// has an emulator for its target (qemu-user, or a foreign dynamic loader), the program is
// started through it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace matmul::testing_support {

// Long enough for a slow, loaded machine; a test that needs it has already failed.
inline constexpr std::chrono::seconds patience{10};

// Milliseconds left until `deadline`, never fewer than 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

// Throws, naming `what` and errno's message: a test's own setup has failed.
[[noreturn]] void fail(const char* what);

// The program's argument vector, and its environment where it is not the test's own, made
// before fork so that the child has nothing to allocate. A foreign program is started through
// the build's emulator.
class program_argv {
public:
    enum class preload { inherited, none };
    // `preload::none`: the test's environment less LD_PRELOAD, so that no library a tool
    // preloads into the tests (libfaketime, say) runs in the program and opens descriptors that
    // the test needs closed.
    // `launcher`: words before the program's own, for a program that starts it (a shell).
    explicit program_argv(const std::vector<std::string>& args,
                          preload libraries = preload::inherited,
                          const std::vector<std::string>& launcher = {});
    char* const* get() const { return pointers_.data(); }
    // The environment to start it with; null: the test's own.
    char* const* environment() const {
        return environment_pointers_.empty() ? nullptr : environment_pointers_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
    std::vector<std::string> environment_;
    std::vector<char*> environment_pointers_;
};

// What a forked child does last to become the program: only async-signal-safe calls, and
// _exit(127) if the program cannot be started.
[[noreturn]] void exec_program(const program_argv& argv);

// Starts the program in a new session with no controlling terminal, on the given descriptors
// for its standard input, output and error, and returns its pid. The caller reaps it.
pid_t start_without_terminal(int in_fd, int out_fd, int err_fd,
                             const std::vector<std::string>& args = {});

// A pipe whose ends are not passed on to the program unless given to it as a standard stream.
std::array<int, 2> make_pipe();
// Marks a descriptor the test made so that no program it starts inherits it.
void close_on_exec(int fd);
void set_nonblocking(int fd);
// Writes all of `bytes`, retrying after interruptions; false if it cannot. Allocates nothing,
// so that the test's forked children may use it too.
bool write_all(int fd, const void* bytes, std::size_t size);

// Waits for a child to end by the deadline; its waitpid status, or nullopt (then it is killed).
std::optional<int> wait_for_child(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace matmul::testing_support
