#include "syscall_tracer.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#ifdef __linux__
#include <sys/ptrace.h>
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

// ptrace takes its options, signals and sizes in the place of a pointer.
void* as_data(long value) {
    return reinterpret_cast<void*>(value);  // NOLINT(performance-no-int-to-ptr): ptrace's own API
}

}  // namespace

syscall_tracer::syscall_tracer(pid_t pid) : pid_(pid) {
    // EXITKILL: a test that dies leaves no traced program behind.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, as_data(options)) != 0) {
        error_ = std::string("ptrace cannot trace the program here: ") + std::strerror(errno);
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
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal on its way to the program, or an event: let it through and go on.
            if (status >> 16 == 0) {
                signal = WSTOPSIG(status);
            }
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, as_data(sizeof info), &info) <= 0) {
            return std::nullopt;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            last_.entry = true;
            last_.number = info.entry.nr;
            std::memcpy(last_.args.data(), info.entry.args, sizeof info.entry.args);
        } else {
            last_.entry = false;  // the number and arguments stay those of the entry
        }
        return last_;
    }
}

void syscall_tracer::detach(int signal) {
    (void)ptrace(PTRACE_DETACH, pid_, nullptr, as_data(signal));
    attached_ = false;
}

#else

syscall_tracer::syscall_tracer(pid_t pid)
    : pid_(pid), error_("system calls can be followed only with Linux's ptrace") {}
syscall_tracer::~syscall_tracer() = default;
bool syscall_tracer::run_to_exec() { return false; }
std::optional<syscall_stop> syscall_tracer::next() { return std::nullopt; }
void syscall_tracer::detach(int /*signal*/) {}

#endif

}  // namespace matmul::testing_support
