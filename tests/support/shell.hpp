// The process that leads a pseudo-terminal's session for pty_session, as a login shell would.
#pragma once

#include <array>
#include <csignal>
#include <optional>
#include <string>

#include "program.hpp"

namespace matmul::testing_support {

// Reported once a command has been carried out; no waitpid status is negative.
inline constexpr int command_done = -1;
// Marks a waitpid status as the companion's, not the program's; no status has this bit.
inline constexpr int companion_status = 1 << 30;

// Another process in the program's job, as launchers make them: `make run`, a script's line
// `matmul < numbers; echo done`, make -j running two programs at once.
enum class companion {
    none,
    // A member that sits waiting with the default action for every signal, as the shell that
    // runs a script waits for its command: whatever would stop it stops it.
    idle_member,
    // A second copy of the program, with its own standard input (companion_stdin_fd).
    second_program,
    // A member blocked in a read of the terminal, as `cat` in `cat | matmul`: it writes what
    // each read gets back to the terminal, as "got:" and the bytes, and reads again, until the
    // test is done with the session, the program's end notwithstanding.
    terminal_reader,
    // A member that counts the SIGURGs it gets, which no process heeds by default, and exits
    // with that count (at most 100) once sent SIGUSR1.
    notice_counter,
    // The program's parent and the job's leader, as the shell running a script's line
    // `matmul < numbers; echo after`: it exits with status 0 once released, as that shell does
    // when `timeout` ends it. The program is then the test shell's child (Linux alone, where
    // the test shell can take in its orphans: elsewhere the program starts without it).
    leader,
};

// Where the program runs in a PID namespace of its own, as container and sandbox launchers run a
// program on the person's own terminal (Linux alone). Its parent and its process group are shown
// to it as 0 where they lie outside the namespace. Not with a companion, nor orphaned.
enum class pid_namespace {
    none,
    // The namespace's first process, its parent and its group outside: `unshare -pf matmul`.
    first_process,
    // The same, in a group of its own inside, which has the foreground unless started in the
    // background: its group can be seen, its parent cannot.
    first_process_in_its_own_group,
    // The second process, under a first one that waits for it, its group outside:
    // `bwrap --unshare-pid matmul`.
    under_a_launcher,
    // The second process, in a group of its own, which its parent, a shell inside the namespace,
    // gives the foreground unless started in the background: both can be seen.
    under_a_shell,
};

// Why no PID namespace can be made here (it needs root, or user namespaces), or nullopt if one
// can.
std::optional<std::string> why_no_pid_namespace();

struct shell_setup {
    const char* tty_path;
    int stdin_fd;        // -1: the terminal
    int stdout_fd;       // -1: the terminal
    int stderr_fd;       // -1: the terminal
    bool close_stdin;    // start the program as `matmul <&-`
    int commands;        // one byte per command: 'f' foreground to the program, 'b' back to the
                         // shell, 'c' continue the program
    int events;          // the program's pid (and the companion's), then each of its waitpid
                         // statuses, one int each (the companion's marked with
                         // companion_status), and command_done after each command
    bool ignore_sighup;  // start the program as nohup would
    bool in_background;  // start it as `matmul &` would
    int blocked_signal;  // start it with this signal blocked (0: none)
    int ignored_signal;  // start it with this signal ignored (0: none)
    // The program is a shell running the program from a script (argv holds both), which finds
    // its standard input on descriptor 3, since a shell without job control gives an
    // asynchronous command /dev/null unless it is redirected.
    bool from_a_script;
    // Start it with every descriptor below FD_SETSIZE open, as a parent that leaks them does.
    bool fill_descriptors;
    // Start it with a parent of its own that then leaves the session, orphaning its group, and
    // reports each change of its state in the shell's place.
    bool orphaned;
    enum pid_namespace pid_namespace;
    int hold;  // the program starts once a byte can be read here (-1: at once)
    enum companion companion;
    int companion_stdin_fd;  // the second program's standard input
    int companion_hold;      // the second program starts, or the leader ends, once a byte can
                             // be read here (-1: at once)
    const program_argv* argv;
    // The test's own descriptors, which a fork shares: closed first, so that the test alone
    // holds the terminal's master side and its ends of the pipes (-1: none).
    std::array<int, 8> test_ends;
};

// The child that leads the terminal's session: it makes the terminal its controlling terminal,
// starts the program in a process group of its own, reports the program's pid and then each
// change of its state, and moves the terminal's foreground as the test says. Ends when the
// program does, or when the commands pipe is closed (then it kills the program first). Only
// async-signal-safe calls: it is a fork of the test.
[[noreturn]] void play_shell(const shell_setup& s);

}  // namespace matmul::testing_support
