/*
 * Runs a program on pipes or files and collects its output, its errors and its wait status. The
 * run sets up the descriptors, starts the child and hands its own pipe ends to a poll loop, which
 * feeds the input while draining both outputs and then waits for the child. Output gathered
 * earlier can be passed to that loop as the start of the result.
 */
#include "pipe_run.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "program.hpp"

namespace matmul::testing_support {

using clock = std::chrono::steady_clock;

run_result run_without_terminal(const pipe_run& how) {
    const std::array<int, 2> in = make_pipe();
    const std::array<int, 2> out = make_pipe();
    const std::array<int, 2> err = make_pipe();
    const int in_file = how.in_path ? open(how.in_path->c_str(), O_RDONLY | O_CLOEXEC) : in[0];
    const int out_file = how.out_path ? open(how.out_path->c_str(), O_WRONLY | O_CLOEXEC) : out[1];
    if (in_file < 0 || out_file < 0) {
        fail("open file for standard input or output");
    }
    const pid_t pid = start_without_terminal(in_file, out_file, err[1], how.args);
    if (in_file != in[0]) {
        close(in_file);
    }
    if (out_file != out[1]) {
        close(out_file);
    }
    // While this process held the write ends, the reads in finish_run would never see the end of
    // output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return finish_run(pid, in[1], how.input, out[0], err[0]);
}

// Takes over the descriptors and closes them on every path; a negative one stands for a stream
// that is not there.
run_result finish_run(pid_t pid, int in_fd, std::string_view input, int out_fd, int err_fd,
                      std::string out_so_far) {
    run_result result;
    result.out = std::move(out_so_far);
    const auto deadline = clock::now() + patience;
    if (in_fd >= 0 && input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    while ((out_fd >= 0 || err_fd >= 0) && !result.timed_out) {
        // poll skips a negative descriptor and leaves its revents at 0, so closed streams keep
        // their place.
        std::array<pollfd, 3> fds{{{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), remaining_ms(deadline)) <= 0) {
            result.timed_out = true;
            break;
        }
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(in_fd, input.data(), input.size());
            if (n > 0) {
                // A write may take only part: if 4 of 10 bytes go, the other 6 wait for the next
                // round.
                input.remove_prefix(static_cast<std::size_t>(n));
            }
            if (n < 0 || input.empty()) {  // done, or the program stopped reading
                close(in_fd);
                in_fd = -1;
            }
        }
        for (auto [index, fd, text] :
             {std::tuple{1, &out_fd, &result.out}, std::tuple{2, &err_fd, &result.err}}) {
            // Any event counts, not just POLLIN: a bare hang-up must reach the read that returns 0
            // and closes the stream.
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
    const std::optional<int> status =
        wait_for_child(pid, result.timed_out ? clock::now() : deadline);
    // With no status, wait_status is 0 as after a clean exit, so timed_out must be checked first.
    result.timed_out = result.timed_out || !status;
    result.wait_status = status.value_or(0);
    return result;
}

// Text already in `into` counts, and bytes read past the match stay there.
bool read_until(int fd, std::string& into, std::string_view text) {
    const auto deadline = clock::now() + patience;
    while (into.find(text) == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, remaining_ms(deadline)) <= 0) {
            return false;
        }
        std::array<char, 4096> buffer{};
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            return false;
        }
        into.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace matmul::testing_support
