/*
 * Drives a traced program from one ptrace stop to the next and decodes the calls it makes. The
 * tracer seizes the process, runs it to its exec, then hands out one stop per system call entry or
 * exit, which the free functions further down interpret, some by reading the program's memory
 * through the tracer. Such reads need the program stopped, so they belong between two calls of
 * next(). Outside Linux, stubs stand in and nothing is traced.
 */
#include "syscall_tracer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#endif

namespace matmul::testing_support {

#ifdef __linux__

namespace {

// Waits for the traced program to stop or end, retrying after interruptions.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// ptrace takes its options, signals, sizes and the program's addresses in the place of a
// pointer.
void* as_data(long value) {
    return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr): ptrace's own API
}

}  // namespace

// PTRACE_SEIZE does not stop the program, so something else must hold it before its exec until
// this is done. TRACESYSGOOD and TRACEEXEC give system-call and exec stops the distinct statuses
// that next() and run_to_exec() look for.
syscall_tracer::syscall_tracer(pid_t pid) : pid_(pid) {
    // EXITKILL: a test that dies leaves no traced program behind.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, as_data(options)) != 0) {
        error_ = std::string("ptrace cannot trace the program here: ") + std::strerror(errno) +
                 " (qemu-user, for one, has no ptrace)";
        return;
    }
    attached_ = true;
}

syscall_tracer::~syscall_tracer() {
    if (attached_) {
        (void)ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
}

bool syscall_tracer::run_to_exec() {
    // An exec stop carries the event number above the signal: SIGTRAP is 5 and PTRACE_EVENT_EXEC
    // is 4, so a status of 0x4057f shifted right by 8 gives 0x405.
    const int exec_stop = SIGTRAP | (PTRACE_EVENT_EXEC << 8);
    for (;;) {
        const int status = wait_for(pid_);
        if (status < 0 || !WIFSTOPPED(status)) {
            attached_ = false;
            return false;
        }
        if (status >> 8 == exec_stop) {
            return true;
        }
        // A signal on the way to exec: delivered as it would have been.
        const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        (void)ptrace(PTRACE_CONT, pid_, nullptr, as_data(signal));
    }
}

// Each turn resumes the program and waits for its next stop. The last entry is kept in last_
// between calls, because an exit stop brings only a result.
std::optional<syscall_stop> syscall_tracer::next() {
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid_, nullptr, as_data(signal)) != 0) {
            attached_ = false;
            return std::nullopt;
        }
        const int status = wait_for(pid_);
        if (status < 0 || !WIFSTOPPED(status)) {
            attached_ = false;
            return std::nullopt;  // ended
        }
        signal = 0;
        // TRACESYSGOOD adds the 0x80 bit, so a system-call stop shows 0x85 where a real SIGTRAP
        // shows 5.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal on its way to the program, or an event: let it through and go on.
            if (status >> 16 == 0) {
                // Handed to the next PTRACE_SYSCALL, without which the program would never get the
                // signal. An event stop has bits set from 16 up and leaves this 0, as its signal
                // was not sent to the program.
                signal = WSTOPSIG(status);
            }
            continue;
        }
        __ptrace_syscall_info info{};
        // On success the result is a byte count, so zero or less is a failure. attached_ stays
        // true then, and the destructor still detaches the program.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, as_data(sizeof info), &info) <= 0) {
            return std::nullopt;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            last_.entry = true;
            last_.number = info.entry.nr;
            std::memcpy(last_.args.data(), info.entry.args, sizeof info.entry.args);
            last_.result = 0;
        } else {
            last_.entry = false;  // the number and arguments stay those of the entry
            last_.result = info.exit.rval;
        }
        return last_;
    }
}

bool syscall_tracer::fail_this_call() {
    // A call whose number is -1 at its entry is skipped; its result is ENOSYS's.
#if defined(__x86_64__)
    const long number = offsetof(struct user, regs.orig_rax);
#elif defined(__i386__)
    const long number = offsetof(struct user, regs.orig_eax);
#else
    // A negative offset stands for an architecture not handled here and makes the function return
    // false before it calls ptrace.
    const long number = -1;
#endif
    return number >= 0 && last_.entry &&
           ptrace(PTRACE_POKEUSER, pid_, as_data(number), as_data(-1)) == 0;
}

void syscall_tracer::detach(int signal) {
    (void)ptrace(PTRACE_DETACH, pid_, nullptr, as_data(signal));
    attached_ = false;
}

bool syscall_tracer::read_memory(std::uint64_t address, void* into, std::size_t size) const {
    auto* const bytes = static_cast<unsigned char*>(into);
    for (std::size_t done = 0; done < size;) {
        // A word of the program's memory comes back as the result, so only errno tells a
        // failure from a word of all ones.
        errno = 0;
        const long word =
            ptrace(PTRACE_PEEKDATA, pid_, as_data(static_cast<long>(address + done)), nullptr);
        if (errno != 0) {
            return false;
        }
        // With 8-byte words, 10 bytes take two turns that copy 8 and then 2, so nothing is written
        // past the end of `into`. If a later word cannot be read, the earlier bytes have already
        // been copied.
        const std::size_t part = std::min(sizeof word, size - done);
        std::memcpy(bytes + done, &word, part);
        done += part;
    }
    return true;
}

std::optional<std::string> syscall_tracer::read_text(std::uint64_t address,
                                                     std::size_t limit) const {
    std::string text;
    // The limit is tested between words: 4096 allows 512 words of 8 bytes. Text with no zero byte
    // by then gives nullopt, not a shortened string.
    while (text.size() < limit) {
        char bytes[sizeof(long)];
        if (!read_memory(address + text.size(), bytes, sizeof bytes)) {
            return std::nullopt;
        }
        for (const char byte : bytes) {
            if (byte == '\0') {
                return text;
            }
            text += byte;
        }
    }
    return std::nullopt;
}

// Goes by the number alone, so entry and exit stops both match and a caller must test `entry`
// itself.
bool waits_for_input(const syscall_stop& call) {
    return call.number == SYS_pselect6
#ifdef SYS_pselect6_time64
           || call.number == SYS_pselect6_time64
#endif
        ;
}

std::optional<std::int64_t> wait_timeout_ns(const syscall_tracer& tracer,
                                            const syscall_stop& call) {
    constexpr std::int64_t ns_per_s = 1'000'000'000;
    // The fifth argument is the address of the time-out, not its value; a null one means a wait
    // without end.
    const std::uint64_t timeout = call.args[4];
    if (!waits_for_input(call) || timeout == 0) {
        return std::nullopt;
    }
    // The kernel's own layouts: two longs for pselect6, two 64-bit numbers for the call that
    // 32-bit systems have for times past 2038.
#ifdef SYS_pselect6_time64
    if (call.number == SYS_pselect6_time64) {
        std::array<std::int64_t, 2> wide{};
        if (!tracer.read_memory(timeout, wide.data(), sizeof wide)) {
            return std::nullopt;
        }
        return wide[0] * ns_per_s + wide[1];
    }
#endif
    std::array<long, 2> narrow{};
    if (!tracer.read_memory(timeout, narrow.data(), sizeof narrow)) {
        return std::nullopt;
    }
    // For example, 1 second and 250'000'000 ns give 1'250'000'000.
    return std::int64_t{narrow[0]} * ns_per_s + narrow[1];
}

std::optional<std::string> path_opened(const syscall_tracer& tracer, const syscall_stop& call) {
    constexpr std::size_t path_max = 4096;
    // openat takes a directory descriptor before the path, open does not. A relative path comes
    // back as the program passed it.
    if (call.number == SYS_openat) {
        return tracer.read_text(call.args[1], path_max);
    }
#ifdef SYS_open
    if (call.number == SYS_open) {
        return tracer.read_text(call.args[0], path_max);
    }
#endif
    return std::nullopt;
}

std::optional<std::uint64_t> status_flags_set(const syscall_stop& call) {
    const bool fcntl_call = call.number == SYS_fcntl
#ifdef SYS_fcntl64
                            || call.number == SYS_fcntl64
#endif
        ;
    if (!fcntl_call || call.args[1] != F_SETFL) {
        return std::nullopt;
    }
    return call.args[2];
}

bool closes(const syscall_stop& call) { return call.number == SYS_close; }

mode_call what_it_does_to_the_mode(const syscall_stop& call) {
    if (call.number != SYS_ioctl) {
        return mode_call::none;
    }
    // The three set requests match tcsetattr's TCSANOW, TCSADRAIN and TCSAFLUSH.
    switch (call.args[1]) {
    case TCGETS:
        return mode_call::get;
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
        return mode_call::set;
    default:
        return mode_call::none;
    }
}

#else

// A non-empty error_ makes available() false. The stubs answer as for a program that has ended, so
// a loop on next() stops at once.
syscall_tracer::syscall_tracer(pid_t pid)
    : pid_(pid), error_("system calls can be followed only with Linux's ptrace") {}
syscall_tracer::~syscall_tracer() = default;
bool syscall_tracer::run_to_exec() { return false; }
std::optional<syscall_stop> syscall_tracer::next() { return std::nullopt; }
bool syscall_tracer::fail_this_call() { return false; }
void syscall_tracer::detach(int /*signal*/) {}
std::optional<std::string> syscall_tracer::read_text(std::uint64_t /*address*/,
                                                     std::size_t /*limit*/) const {
    return std::nullopt;
}
bool syscall_tracer::read_memory(std::uint64_t /*address*/, void* /*into*/,
                                 std::size_t /*size*/) const {
    return false;
}
bool waits_for_input(const syscall_stop& /*call*/) { return false; }
std::optional<std::int64_t> wait_timeout_ns(const syscall_tracer& /*tracer*/,
                                            const syscall_stop& /*call*/) {
    return std::nullopt;
}
std::optional<std::string> path_opened(const syscall_tracer& /*tracer*/,
                                       const syscall_stop& /*call*/) {
    return std::nullopt;
}
std::optional<std::uint64_t> status_flags_set(const syscall_stop& /*call*/) { return std::nullopt; }
bool closes(const syscall_stop& /*call*/) { return false; }
mode_call what_it_does_to_the_mode(const syscall_stop& /*call*/) { return mode_call::none; }

#endif

void leave_leak_checks_to_untraced_runs() {
    const char* const asan = std::getenv("ASAN_OPTIONS");
    // The later of two settings wins, so this one is appended: detect_leaks=1 becomes
    // detect_leaks=1:detect_leaks=0. Programs started afterwards inherit it.
    const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

}  // namespace matmul::testing_support
