// Starting the built program for end-to-end tests. A test must never start it attached to the
// terminal the tests run on, where the closing key wait would wait forever: it runs either in a
// session of its own with no controlling terminal, or on a pseudo-terminal the test drives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace matmul::testing_support {

// Long enough for a slow, loaded machine; a test that needs it has already failed.
inline constexpr std::chrono::seconds patience{10};

struct run_result {
    std::string out;
    std::string err;
    int wait_status = 0;  // as waitpid reports it
    bool timed_out = false;
};

struct pipe_run {
    std::string input{};
    std::vector<std::string> args{};     // after the program's name
    std::optional<std::string> in_path{};   // a file for standard input instead of `input`
    std::optional<std::string> out_path{};  // a file for standard output instead of a pipe
};

// Runs the program in a new session with no controlling terminal, `input` on a pipe to its
// standard input, and its standard output and error collected from pipes.
run_result run_without_terminal(const pipe_run& how);

// The program on a new pseudo-terminal that is its controlling terminal, with standard input,
// output and error on it, unless told to take standard input from a file or to write standard
// output into a pipe (as `matmul | tee log` does while a person types).
class pty_session {
public:
    struct options {
        std::optional<std::string> stdin_path{};
        bool stdout_to_pipe = false;
        bool ignore_sighup = false;  // start it as nohup would
    };
    pty_session() : pty_session(options{}) {}
    explicit pty_session(const options& how);
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;
    ~pty_session();

    // Sends bytes as if typed at the keyboard.
    void type(std::string_view keys);
    // Reads what the program shows until `text` appears after the previous match; false if
    // it does not within the patience.
    bool expect(std::string_view text);
    // Everything standard output has shown so far: the terminal's output, echoes included, or
    // what came through the pipe.
    const std::string& screen() const { return screen_; }

    // The terminal's mode, as the program sees it.
    termios mode() const;
    // Waits until the program has switched the terminal out of line mode for its key wait.
    bool wait_for_single_key_mode();
    // Waits for the program to end and returns its waitpid status, or nullopt on timeout.
    std::optional<int> wait_for_exit();
    // Bytes left unread on the terminal, as the shell would find them next.
    std::string pending_input();

    pid_t pid() const { return pid_; }

private:
    void read_available(std::chrono::milliseconds timeout);

    int master_ = -1;
    int output_ = -1;  // where standard output is read from: master_, or the pipe
    int slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
    std::size_t matched_ = 0;
};

bool same_mode(const termios& a, const termios& b);

// A file holding `content` for as long as the object lives.
class temp_file {
public:
    explicit temp_file(std::string_view content);
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace matmul::testing_support
