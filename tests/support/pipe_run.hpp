// The built program over pipes, in a session of its own with no controlling terminal, so that
// its closing key wait ends at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace matmul::testing_support {

struct run_result {
    std::string out;
    std::string err;
    int wait_status = 0;  // as waitpid reports it
    bool timed_out = false;
};

struct pipe_run {
    std::string input{};
    std::vector<std::string> args{};        // after the program's name
    std::optional<std::string> in_path{};   // a file for standard input instead of `input`
    std::optional<std::string> out_path{};  // a file for standard output instead of a pipe
};

// Runs the program with `input` on a pipe to its standard input, and its standard output and
// error collected from pipes.
run_result run_without_terminal(const pipe_run& how);

// Sends `input` into `in_fd` (then closes it; -1 for none) while reading the program's standard
// output and error to their ends, after what was read of the output already; closes them and
// reaps the program. What every run over pipes ends with.
run_result finish_run(pid_t pid, int in_fd, std::string_view input, int out_fd, int err_fd,
                      std::string out_so_far = {});

// Reads from a pipe into `into` until it holds `text`; false if it does not within the patience.
bool read_until(int fd, std::string& into, std::string_view text);

}  // namespace matmul::testing_support
