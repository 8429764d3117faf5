// Follows a program system call by system call with Linux's ptrace, so that a test can stop it
// at an exact point of its run rather than at a moment chosen by timing. Linux alone: other
// systems' ptrace cannot stop at system calls this way, and there `available` is false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace matmul::testing_support {

struct syscall_stop {
    bool entry;  // about to be made, or just made
    std::uint64_t number;
    std::array<std::uint64_t, 6> args;  // at entry; at exit those of the same call
    std::int64_t result;                // at exit: what it returned, or minus the error
};

class syscall_tracer {
public:
    // Takes hold of `pid`, which must not have exec'd the program yet. Check `available()`.
    explicit syscall_tracer(pid_t pid);
    syscall_tracer(const syscall_tracer&) = delete;
    syscall_tracer& operator=(const syscall_tracer&) = delete;
    ~syscall_tracer();

    // Whether the program can be traced here; if not, why.
    bool available() const { return error_.empty(); }
    const std::string& why_not() const { return error_; }

    // Lets it run to the first stop after its exec: the exit of execve itself.
    bool run_to_exec();
    // Lets it run to the next entry to, or exit from, a system call; nullopt once it has ended.
    std::optional<syscall_stop> next();
    // At a call's entry: has the system skip the call, which then fails with ENOSYS, as a call
    // the system refuses; false where the tracer cannot (it can on x86_64 and i386).
    bool fail_this_call();
    // Lets it go on untraced, with `signal` delivered there as if it had come at that moment.
    void detach(int signal);
    // The text that ends with a zero byte at `address` in the program, stopped at a system call
    // (a path it passes, say), if it can be read and ends within `limit` bytes.
    std::optional<std::string> read_text(std::uint64_t address, std::size_t limit) const;
    // Copies `size` bytes at `address` in the program into `into`; false if they cannot be read.
    bool read_memory(std::uint64_t address, void* into, std::size_t size) const;

private:
    pid_t pid_;
    bool attached_ = false;
    std::string error_;
    syscall_stop last_{};
};

// Whether the program is entering a wait for input (pselect), where a test may type a key.
bool waits_for_input(const syscall_stop& call);

// The path a call opens (open, openat), read from the program at the call's entry; nullopt for
// any other call.
std::optional<std::string> path_opened(const syscall_tracer& tracer, const syscall_stop& call);

// The time-out a wait for input was given (pselect's), in nanoseconds, read from the program at
// the call's entry; nullopt for any other call, or one with no time-out.
std::optional<std::int64_t> wait_timeout_ns(const syscall_tracer& tracer, const syscall_stop& call);

// The file status flags a call sets (fcntl's F_SETFL); nullopt for any other call.
std::optional<std::uint64_t> status_flags_set(const syscall_stop& call);

// Whether a call closes a descriptor.
bool closes(const syscall_stop& call);

enum class mode_call { none, get, set };
// What a call does to the terminal's mode: reads it (tcgetattr), writes it (tcsetattr), or
// neither.
mode_call what_it_does_to_the_mode(const syscall_stop& call);

// LeakSanitizer stops the process's threads with ptrace at exit, which it cannot do while a test
// traces the program: a test suite that traces it turns the leak check off for the runs it
// starts, since that check is the rest of the suite's business.
void leave_leak_checks_to_untraced_runs();

}  // namespace matmul::testing_support
