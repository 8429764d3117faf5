#include "terminal_input.hpp"

#include <array>
#include <cerrno>
#include <cstddef>

#include <sys/select.h>
#include <unistd.h>

#include "key_wait.hpp"
#include "signal_hold.hpp"

namespace matmul {
namespace {

constexpr std::size_t read_size = 4096;
// How many reads drop_input makes at most: enough for anything a person or a paste leaves in
// the terminal, few enough that input that keeps coming cannot hold the program here.
constexpr int most_reads_dropped = 64;

// Never interrupted: the descriptor does not block, and the caught signals are held off here.
ssize_t read_some(int tty) noexcept {
    std::array<unsigned char, read_size> discarded{};
    return ::read(tty, discarded.data(), discarded.size());
}

bool would_block() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Whether the input being consumed goes on after a read: it read some, or none was there to
// read, which another reader of the terminal may have taken; not after a hang-up (nothing read)
// or a failure (EIO: the process is in the background now), which leave the input to whoever
// reads next.
bool goes_on(ssize_t result) noexcept { return result > 0 || (result < 0 && would_block()); }

long milliseconds_since(const timespec& start) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1'000'000L;
}

}  // namespace

void drop_input(int tty) noexcept {
    for (int reads = 0; reads < most_reads_dropped && read_some(tty) > 0; ++reads) {
    }
}

readiness wait_for_input(int tty, const timespec& timeout) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(tty, &readable);
    const int stops = stop_notice_fd();
    if (stops >= 0) {
        FD_SET(stops, &readable);
    }
    const int n = pselect((stops > tty ? stops : tty) + 1, &readable, nullptr, nullptr, &timeout,
                          &listening_mask());
    if (n > 0 && FD_ISSET(tty, &readable)) {
        return readiness::ready;
    }
    if (n == 0) {
        return readiness::timed_out;
    }
    return n > 0 || errno == EINTR ? readiness::interrupted : readiness::failed;
}

bool consume_one_input(int tty, bool noted) noexcept {
    const ssize_t first = read_some(tty);
    if (first < 0 && would_block() && !noted) {
        return false;
    }
    const timespec gap{0, long{input_gap_ms} * 1'000'000L};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool more = goes_on(first);
    while (more && milliseconds_since(start) < max_input_ms && !signal_to_deal_with()) {
        (void)take_input_note();
        const readiness r = wait_for_input(tty, gap);
        if (r == readiness::ready) {
            more = goes_on(read_some(tty));
        } else {
            // A signal to deal with ends it above; a note of input or a notice that was none
            // leaves the gap to run again.
            more = r == readiness::interrupted || take_input_note();
        }
    }
    return true;
}

}  // namespace matmul
