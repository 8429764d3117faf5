// Starting the built program for end-to-end tests. A test must never start it attached to the
// terminal the tests run on, where the closing key wait would wait forever: it runs either in a
// session of its own with no controlling terminal, or on a pseudo-terminal the test drives.
//
// Only POSIX calls are used, so that the tests build wherever the program does. When the build
// has an emulator for its target (qemu-user, or a foreign dynamic loader), the program is
// started through it.
#pragma once

#include <array>
#include <chrono>
#include <deque>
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
    std::vector<std::string> args{};        // after the program's name
    std::optional<std::string> in_path{};   // a file for standard input instead of `input`
    std::optional<std::string> out_path{};  // a file for standard output instead of a pipe
};

// Runs the program in a new session with no controlling terminal, `input` on a pipe to its
// standard input, and its standard output and error collected from pipes.
run_result run_without_terminal(const pipe_run& how);

// Starts the program in a new session with no controlling terminal, on the given descriptors
// for its standard input, output and error, and returns its pid. The caller reaps it.
pid_t start_without_terminal(int in_fd, int out_fd, int err_fd,
                             const std::vector<std::string>& args = {});

// A pipe whose ends are not passed on to the program unless given to it as a standard stream.
std::array<int, 2> make_pipe();
void set_nonblocking(int fd);
// Writes all of `bytes`, retrying after interruptions; false if it cannot. Allocates nothing,
// so that the test's forked children may use it too.
bool write_all(int fd, const void* bytes, std::size_t size);

// Waits for a child to end by the deadline; its waitpid status, or nullopt (then it is killed).
std::optional<int> wait_for_child(pid_t pid, std::chrono::steady_clock::time_point deadline);

// The program on a new pseudo-terminal that is the controlling terminal of its session, with
// standard input, output and error on it unless told otherwise. The test plays the shell: the
// session is led by a process of the test's that starts the program in a process group of its
// own, reports each change of its state (stopped, continued, ended), and gives the terminal's
// foreground to whichever group the test says.
class pty_session {
public:
    struct options {
        std::optional<std::string> stdin_path{};   // standard input from a file
        std::optional<std::string> stdout_path{};  // standard output into a file
        bool stdout_to_pipe = false;  // standard output into a pipe, as `matmul | tee log`
        bool ignore_sighup = false;   // start it as nohup would
        bool in_background = false;   // start it as `matmul < file &` would
    };
    pty_session() : pty_session(options{}) {}
    explicit pty_session(const options& how);
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;
    ~pty_session();

    // Sends bytes as if typed at the keyboard; false if the terminal would not take them all
    // within the patience (nobody reads it).
    bool type(std::string_view keys);
    // Reads what the program shows until `text` appears after the previous match; false if
    // it does not within the patience.
    bool expect(std::string_view text);
    // Everything standard output has shown so far: the terminal's output, echoes included, or
    // what came through the pipe.
    const std::string& screen() const { return screen_; }

    // The terminal's mode, as the program sees it, and as it was before the program started.
    termios mode() const;
    const termios& mode_at_start() const { return mode_at_start_; }
    // Sets the terminal's mode, as a shell does for itself while a job is stopped.
    void set_mode(const termios& mode);
    // Waits until the program has switched the terminal out of line mode for its key wait.
    bool wait_for_single_key_mode();
    // Waits until the program has read everything typed so far.
    bool wait_until_input_is_read() { return wait_for_pending_input(false); }
    // Waits until what was typed has reached the terminal's input queue, where the program
    // would find it: a whole line in line mode. Typing passes through the kernel on its own time.
    bool wait_until_input_is_queued() { return wait_for_pending_input(true); }
    // Bytes left unread on the terminal, as the shell would find them next.
    std::string pending_input();

    // Job control, as a shell does it: `fg` is give_foreground_to_program, then
    // continue_program; `bg` is take_foreground, then continue_program.
    void give_foreground_to_program();
    void take_foreground();
    void continue_program();
    // Waits for the program to stop, or to end; returns its waitpid status, or nullopt on timeout.
    // `limit` is for checking that it still runs, when it must.
    std::optional<int> wait_for_stop();
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = patience);
    // Whether the program was ever seen stopped.
    bool was_stopped() const { return was_stopped_; }

    pid_t pid() const { return program_; }

private:
    void read_available(std::chrono::milliseconds timeout);
    bool wait_for_pending_input(bool pending);
    void command(char c);
    // Waits for a status of the program that `wanted` accepts, reading the screen meanwhile.
    template <class Wanted>
    std::optional<int> wait_for_status(Wanted wanted, std::chrono::milliseconds limit);

    int master_ = -1;
    int output_ = -1;  // where standard output is read from: master_, or the pipe
    int slave_ = -1;
    termios mode_at_start_{};
    int commands_ = -1;  // to the process that plays the shell
    int events_ = -1;    // from it: the program's pid, then each of its waitpid statuses
    pid_t shell_ = -1;
    pid_t program_ = -1;
    std::deque<int> statuses_;  // reported by the shell, not yet looked at
    std::optional<int> ended_;
    bool was_stopped_ = false;
    std::string screen_;
    std::size_t matched_ = 0;
};

bool same_mode(const termios& a, const termios& b);

// The signal's name, without its SIG, for naming test cases.
std::string signal_name(int signal);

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
