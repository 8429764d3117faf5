#include "process_state.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "program.hpp"

namespace matmul::testing_support {
namespace {

// The whole of a small file under /proc, or nullopt if it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 512> buffer{};
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    if (n < 0) {
        return std::nullopt;
    }
    return content;
}

struct call_asleep_in {
    bool shown = false;  // whether the system shows it at all
    bool asleep = false;
    long number = -1;  // the system call it sleeps in
};

// Linux: the state in /proc/PID/stat (S: asleep, and waking for a signal), and the number of
// the call in /proc/PID/syscall ("running" while it runs, or waits to run).
call_asleep_in look_at(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const std::optional<std::string> stat = read_small_file(dir + "stat");
    const std::optional<std::string> syscall = read_small_file(dir + "syscall");
    call_asleep_in seen;
    if (!stat || !syscall) {
        return seen;
    }
    seen.shown = true;
    // The state follows the command's name, which is in parentheses and may hold any byte.
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat->size() ||
        (*stat)[name_end + 2] != 'S') {
        return seen;
    }
    char* end = nullptr;
    const long number = std::strtol(syscall->c_str(), &end, 10);
    if (end != syscall->c_str() && number >= 0) {
        seen.asleep = true;
        seen.number = number;
    }
    return seen;
}

enum class waiting_call { read, write, select, pselect };

// Blocks in `call` on a pipe with nothing in it (for write, once it is full).
long block_in(waiting_call call, const std::array<int, 2>& pipe) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(pipe[0], &readable);
    std::array<char, 4096> block{};
    switch (call) {
    case waiting_call::read:
        return read(pipe[0], block.data(), 1);
    case waiting_call::write:
        (void)fcntl(pipe[1], F_SETFL, O_NONBLOCK);
        while (write(pipe[1], block.data(), block.size()) > 0) {
        }
        (void)fcntl(pipe[1], F_SETFL, 0);
        return write(pipe[1], block.data(), block.size());
    case waiting_call::select:
        return select(pipe[0] + 1, &readable, nullptr, nullptr, nullptr);
    case waiting_call::pselect:
        return pselect(pipe[0] + 1, &readable, nullptr, nullptr, nullptr, nullptr);
    }
    return -1;
}

// The numbers of the calls that wait for a descriptor, as this system shows them for a process
// started as the program is: the test's own children run under the same emulator, if any, and
// the same C library, so a child that blocks in each call on an empty pipe shows its number.
// (An emulator shows the host's numbers, which the test, built for the target, cannot name.)
std::vector<long> waiting_call_numbers() {
    std::vector<long> numbers;
    for (const waiting_call call :
         {waiting_call::read, waiting_call::write, waiting_call::select, waiting_call::pselect}) {
        const std::array<int, 2> empty = make_pipe();
        const pid_t child = fork();
        if (child < 0) {
            fail("fork");
        }
        if (child == 0) {
            _exit(block_in(call, empty) < 0 ? 1 : 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + patience;
        call_asleep_in seen = look_at(child);
        while (seen.shown && !seen.asleep && std::chrono::steady_clock::now() < deadline) {
            const timespec a_moment{0, 1'000'000};
            nanosleep(&a_moment, nullptr);
            seen = look_at(child);
        }
        kill(child, SIGKILL);
        (void)wait_for_child(child, deadline);
        close(empty[0]);
        close(empty[1]);
        if (!seen.asleep) {
            return {};  // not shown here: nothing to compare with
        }
        numbers.push_back(seen.number);
    }
    return numbers;
}

}  // namespace

std::optional<bool> waits_on_a_descriptor(pid_t pid) {
    static const std::vector<long> waiting_calls = waiting_call_numbers();
    const call_asleep_in seen = look_at(pid);
    if (waiting_calls.empty() || !seen.shown) {
        return std::nullopt;
    }
    return seen.asleep && std::find(waiting_calls.begin(), waiting_calls.end(), seen.number) !=
                              waiting_calls.end();
}

std::optional<bool> signal_pending(pid_t pid, int signal) {
    const std::optional<std::string> status =
        read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!status || signal < 1 || signal > 64) {
        return std::nullopt;
    }
    const unsigned long long bit = 1ULL << (signal - 1);
    bool shown = false;
    bool pending = false;
    for (const std::string field : {"\nSigPnd:", "\nShdPnd:"}) {
        const std::size_t at = status->find(field);
        if (at != std::string::npos) {
            shown = true;
            const unsigned long long set =
                std::strtoull(status->c_str() + at + field.size(), nullptr, 16);
            pending = pending || (set & bit) != 0;
        }
    }
    return shown ? std::optional<bool>(pending) : std::nullopt;
}

std::optional<std::chrono::microseconds> cpu_time_of(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(used.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::nanoseconds(used.tv_nsec));
}

}  // namespace matmul::testing_support
