// The built program on a pseudo-terminal that the test creates and drives, with the test playing
// the shell (shell.hpp), job control included.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <termios.h>

#include "program.hpp"
#include "shell.hpp"

namespace matmul::testing_support {

// The program on a new pseudo-terminal that is the controlling terminal of its session, with
// standard input, output and error on it unless told otherwise. The session is led by a process
// of the test's that starts the program in a process group of its own, reports each change of
// its state (stopped, continued, ended), and gives the terminal's foreground to whichever group
// the test says.
class pty_session {
public:
    struct options {
        std::optional<std::string> stdin_path{};  // standard input from a file
        // Standard input from a pipe that holds this and is then closed, as `producer | matmul`.
        std::optional<std::string> stdin_through_pipe{};  // (not with stdin_path)
        std::optional<std::string> stdout_path{};         // standard output into a file
        std::optional<std::string> stderr_path{};         // standard error into a file
        bool stdout_to_pipe = false;  // standard output into a pipe, as `matmul | tee log`
        // Standard output on a terminal other than the controlling one, as `matmul > /dev/pts/3`.
        bool stdout_on_another_terminal = false;
        bool close_stdin = false;    // standard input closed, as `matmul <&-`
        bool ignore_sighup = false;  // start it as nohup would
        bool in_background = false;  // start it as `matmul < file &` would
        int blocked_signal = 0;      // start it with this signal blocked
        int ignored_signal = 0;      // start it with this signal ignored
        // Start it as a script does: `sh -c 'matmul < numbers & wait $!'`, a shell without job
        // control running it as an asynchronous command, with standard input as given.
        bool from_a_script = false;
        // Start it twice, one run after the other, from a shell's loop in the foreground: the
        // shell is the process that pid() names, and the program its child.
        bool in_a_loop = false;
        // Start it with every descriptor below FD_SETSIZE taken, as a parent that leaks them
        // does, so that whatever it opens gets a higher one.
        bool fill_descriptors = false;
        // Start it with a parent that then leaves the session, so that its process group is
        // orphaned, as a job whose other processes have ended is: the system then refuses a
        // change from the background with EIO, and signals nobody.
        bool orphaned = false;
        // Another process in the program's job, in its process group (shell.hpp); a second
        // program reads standard input from stdin_path too, on a description of its own.
        enum companion companion = companion::none;
        bool companion_held = false;  // the second program starts at release_companion()
        // Start it in a PID namespace of its own, as shell.hpp says (Linux alone; where none can
        // be made, it never starts: see why_no_pid_namespace()).
        enum pid_namespace pid_namespace = pid_namespace::none;
        // Start the program only at release_program(), so that the test can prepare for it
        // (trace it) first.
        bool held_before_exec = false;
        // Local flags set on the terminal before the program starts, as a terminal driver may
        // have set them.
        tcflag_t lflags_at_start = 0;
        // The terminal's VMIN before the program starts, as another program may have left it
        // (unused in line mode, where the shell works).
        std::optional<cc_t> vmin_at_start{};
    };
    pty_session() : pty_session(options{}) {}
    explicit pty_session(const options& how);
    pty_session(const pty_session&) = delete;
    pty_session& operator=(const pty_session&) = delete;
    ~pty_session();

    // Sends bytes as if typed at the keyboard; false if the terminal would not take them all
    // within the patience (nobody reads it).
    bool type(std::string_view keys);
    // Sends as much of `keys` as the terminal takes at once, without waiting; how much that was.
    std::size_t type_what_fits(std::string_view keys);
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
    // Waits until the program has switched the terminal into single-key mode for its key wait:
    // no line editing, no echo.
    bool wait_for_single_key_mode();
    // Waits until the terminal is in `wanted` (given back by the program, say).
    bool wait_for_mode(const termios& wanted);
    // Waits until the program is asleep waiting for a descriptor: blocked in its read of a
    // number at a prompt, or in its closing wait's wait for a key (once single-key mode is seen).
    // Only then does a hang-up, a signal or a key meet the program where the test means it to.
    // True at once where the system does not show it (process_state.hpp).
    bool wait_until_blocked();
    // Waits until the program has read everything typed so far.
    bool wait_until_input_is_read() { return wait_for_pending_input(false, patience); }
    // Waits until what was typed has reached the terminal's input queue, where the program
    // would find it: a whole line in line mode. Typing passes through the kernel on its own time.
    bool wait_until_input_is_queued() { return wait_for_pending_input(true, patience); }
    // Whether input typed is waiting on the terminal, unread.
    bool input_queued() { return !wait_for_pending_input(false, std::chrono::milliseconds(0)); }
    // Bytes left unread on the terminal, as the shell would find them next.
    std::string pending_input();
    // The terminal device, for a test that reads it as another program would.
    const std::string& terminal_path() const { return tty_path_; }
    // Closes the terminal's master side, as a terminal window does when it is closed.
    void hang_up();

    // Job control, as a shell does it: `fg` is give_foreground_to_program, then
    // continue_program; `bg` is take_foreground, then continue_program. Each returns once the
    // shell has done it.
    void give_foreground_to_program();
    void take_foreground();
    void continue_program();
    // Waits, for the patience, for the program to stop, or to end; returns its waitpid status,
    // or nullopt on timeout.
    std::optional<int> wait_for_stop();
    // Waits for the program to end; as above. A `limit` shorter than the patience checks that it
    // still runs, when it must.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = patience);
    // Waits for the program to stop or end, whichever comes first.
    std::optional<int> wait_for_stop_or_exit(std::chrono::milliseconds limit);
    // Whether the program was ever seen stopped.
    bool was_stopped() const { return was_stopped_; }

    pid_t pid() const { return program_; }
    // Sends `signal` to the whole job, as `kill -STOP -PGID` does.
    void signal_job(int signal) const;
    // The companion's pid, and its waitpid statuses as reported so far: the latest, and whether
    // it has ended. Read the screen (any wait of this class does) to have the latest.
    pid_t companion_pid() const { return companion_; }
    std::optional<int> companion_latest_status() const { return companion_latest_; }
    // Waits for the companion to end; its waitpid status, or nullopt on timeout.
    std::optional<int> wait_for_companion_exit();
    // Lets a program started with held_before_exec go on to exec; the same for the companion.
    void release_program();
    void release_companion();
    // Reads what the program has shown so far, without waiting.
    void read_screen() { read_available(std::chrono::milliseconds(0)); }

private:
    void read_available(std::chrono::milliseconds timeout);
    bool wait_for_pending_input(bool pending, std::chrono::milliseconds limit);
    // Has the shell carry out a command, and waits until it has.
    void command(char c);
    // Waits until the terminal's mode is one that `wanted` accepts, reading the screen meanwhile.
    template <class Wanted>
    bool wait_for_mode_that(Wanted wanted);
    // Waits for a status of the program that `wanted` accepts, reading the screen meanwhile.
    template <class Wanted>
    std::optional<int> wait_for_status(Wanted wanted, std::chrono::milliseconds limit);

    std::string tty_path_;
    int master_ = -1;
    int output_ = -1;  // where standard output is read from: master_, the pipe or another master
    int slave_ = -1;
    int other_master_ = -1;  // the master side of another terminal, standard output's
    int hold_ = -1;          // written to release the program
    int companion_hold_ = -1;
    termios mode_at_start_{};
    int commands_ = -1;  // to the process that plays the shell
    int events_ = -1;    // from it: the program's pid, then each of its waitpid statuses
    pid_t shell_ = -1;
    pid_t program_ = -1;
    pid_t companion_ = -1;
    bool companion_expected_ = false;
    std::optional<int> companion_latest_;
    std::size_t commands_done_ = 0;
    std::deque<int> statuses_;  // reported by the shell, not yet looked at
    std::optional<int> ended_;
    bool was_stopped_ = false;
    std::string screen_;
    std::size_t matched_ = 0;
};

bool same_mode(const termios& a, const termios& b);
// Whether a mode is the closing wait's single-key mode: no line editing, no echo (the signal keys
// as they were).
bool in_single_key_mode(const termios& mode);

}  // namespace matmul::testing_support
