#include "fd_streams.hpp"

#include <cerrno>

#include <unistd.h>

namespace matmul {

io_result fd_source::read(std::span<char> buffer) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) {
            return {static_cast<std::size_t>(n), 0};
        }
        if (errno != EINTR) {
            return {0, errno};
        }
    }
}

int fd_sink::write(std::span<const char> bytes) noexcept {
    // A pipe or terminal may take less than asked for; what it leaves is written again.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace matmul
