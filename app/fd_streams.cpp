#include "fd_streams.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#ifdef _WIN32
#include <io.h>  // standard input and output stay in text mode: CR LF line ends, as consoles want
#include <windows.h>
#else
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace matmul {
namespace {

// The C runtime's descriptor calls, which Windows names with an underscore and counts in int.
#ifdef _WIN32
using io_count = int;
io_count read_fd(int fd, char* into, std::size_t size) noexcept {
    return _read(fd, into, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}
io_count write_fd(int fd, const char* from, std::size_t size) noexcept {
    return _write(fd, from, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}
// The C runtime's descriptors never refuse to wait.
bool waited_until_ready(int /*fd*/, int /*error*/, bool /*for_writing*/) noexcept { return false; }
#else
using io_count = ssize_t;
io_count read_fd(int fd, char* into, std::size_t size) noexcept { return ::read(fd, into, size); }
io_count write_fd(int fd, const char* from, std::size_t size) noexcept {
    return ::write(fd, from, size);
}

// The standard descriptors are shared with the parent, which may have left one non-blocking.
// Its flags are not ours to change, so a transfer that would block waits for the descriptor
// instead of failing. pselect rather than poll(), which does not work on terminals everywhere,
// and rather than select, which the closing wait's pselect spares the program importing too.
bool waited_until_ready(int fd, int error, bool for_writing) noexcept {
    if ((error != EAGAIN && error != EWOULDBLOCK) || fd >= FD_SETSIZE) {
        return false;
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    // Whatever it says, the transfer is tried again and reports what is really wrong.
    (void)pselect(fd + 1, for_writing ? nullptr : &ready, for_writing ? &ready : nullptr, nullptr,
                  nullptr, nullptr);
    return true;
}
#endif

}  // namespace

#ifdef _WIN32
// A process has one console; _isatty would say yes to the NUL device too.
bool on_one_terminal(int a, int b) noexcept {
    DWORD mode = 0;
    const auto is_console = [&mode](int fd) {
        return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
    };
    return is_console(a) && is_console(b);
}
#else
bool on_one_terminal(int a, int b) noexcept {
    struct stat sa {};
    struct stat sb {};
    return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
#endif

io_result fd_source::read(std::span<char> buffer) noexcept {
    for (;;) {
        const io_count n = read_fd(fd_, buffer.data(), buffer.size());
        if (n >= 0) {
            return {static_cast<std::size_t>(n), 0};
        }
        const int error = errno;
        if (error != EINTR && !waited_until_ready(fd_, error, false)) {
            return {0, error};
        }
    }
}

int fd_sink::write(std::span<const char> bytes) noexcept {
    // A pipe or terminal may take less than asked for; what it leaves is written again.
    while (!bytes.empty()) {
        const io_count n = write_fd(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            const int error = errno;
            if (error == EINTR || waited_until_ready(fd_, error, true)) {
                continue;
            }
            return error;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace matmul
