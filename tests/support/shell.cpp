#include "shell.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace matmul::testing_support {
namespace {

// Waits until a byte can be read from `hold`, if it is a descriptor.
void wait_for_release(int hold) {
    if (hold >= 0) {
        char go = 0;
        while (read(hold, &go, 1) < 0 && errno == EINTR) {
        }
        close(hold);
    }
}

// In a group of its own, with the foreground unless started in the background.
void lead_a_job(int tty, bool in_background) {
    setpgid(0, 0);
    if (!in_background) {
        tcsetpgrp(tty, getpgrp());
    }
}

#ifdef __linux__
// A new PID namespace for the children this process makes from now on: root may make one, and a
// user with user namespaces, in a user namespace of its own, as `unshare -Urpf` does.
bool unshare_pid_namespace() {
    return unshare(CLONE_NEWPID) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
}

// Waits for `child` and ends as it did, as `unshare -f` does for its command. A namespace's first
// process is not ended by a signal it raises with no handler: it exits with 128 and the signal.
[[noreturn]] void end_as(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(126);
        }
    }
    if (WIFSIGNALED(status)) {
        (void)signal(WTERMSIG(status), SIG_DFL);
        (void)kill(getpid(), WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

#endif

// Goes on in a PID namespace of its own, in the place `where` says (shell.hpp): returns in the
// process that is to become the program; every other process made on the way waits for the one
// it made, and ends as that one does. SIGTTOU is still ignored here, as the shell has it.
void enter_pid_namespace(enum pid_namespace where, int tty, bool in_background) {
    if (where == pid_namespace::none) {
        return;
    }
#ifdef __linux__
    if (!unshare_pid_namespace()) {
        _exit(125);
    }
    const pid_t first = fork();
    if (first < 0) {
        _exit(126);
    }
    if (first > 0) {
        end_as(first);
    }
    if (where == pid_namespace::first_process) {
        return;
    }
    if (where == pid_namespace::first_process_in_its_own_group) {
        lead_a_job(tty, in_background);
        return;
    }
    const pid_t second = fork();
    if (second < 0) {
        _exit(126);
    }
    if (second == 0) {
        if (where == pid_namespace::under_a_shell) {
            lead_a_job(tty, in_background);
        }
        return;
    }
    if (where == pid_namespace::under_a_shell) {
        setpgid(second, second);
    }
    end_as(second);
#else
    (void)tty;
    (void)in_background;
    _exit(125);
#endif
}

// The program's side of the fork: in its own group before it runs (the group `job`, for a
// companion: 0 makes one), and in the foreground unless started as a background job; both done
// here as well as by the shell, so that it cannot start before them.
[[noreturn]] void become_program(const shell_setup& s, int tty, pid_t job, int stdin_fd, int hold) {
    setpgid(0, job);
    if (!s.in_background) {
        tcsetpgrp(tty, getpgrp());
    }
    enter_pid_namespace(s.pid_namespace, tty, s.in_background);
    (void)signal(SIGTTOU, SIG_DFL);
    (void)signal(SIGHUP, s.ignore_sighup ? SIG_IGN : SIG_DFL);
    if (s.blocked_signal != 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, s.blocked_signal);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
    }
    if (s.ignored_signal != 0) {
        (void)signal(s.ignored_signal, SIG_IGN);
    }
    dup2(stdin_fd >= 0 ? stdin_fd : tty, 0);
    dup2(s.stdout_fd >= 0 ? s.stdout_fd : tty, 1);
    dup2(s.stderr_fd >= 0 ? s.stderr_fd : tty, 2);
    if (tty > 2) {
        close(tty);
    }
    if (s.close_stdin) {
        close(0);
    }
    if (s.from_a_script) {
        dup2(0, 3);
    }
    wait_for_release(hold);
    if (s.fill_descriptors) {
        // Room for the descriptors past FD_SETSIZE that the program then gets.
        rlimit files{};
        (void)getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
        for (int fd = 3; fd < FD_SETSIZE; ++fd) {
            (void)dup2(2, fd);
        }
    }
    exec_program(*s.argv);
}

// A member of the job's group, with every signal at its default action and none blocked.
void join_with_default_signals(pid_t job) {
    setpgid(0, job);
    for (int number = 1; number < 32; ++number) {
        (void)signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The idle member: in the job's group, waiting for ever.
[[noreturn]] void become_idle_member(pid_t job) {
    join_with_default_signals(job);
    for (;;) {
        pause();
    }
}

volatile std::sig_atomic_t notices_counted = 0;
volatile std::sig_atomic_t count_asked = 0;
extern "C" void count_notice(int /*signal*/) {
    if (notices_counted < 100) {
        notices_counted = notices_counted + 1;
    }
}
extern "C" void ask_for_count(int /*signal*/) { count_asked = 1; }

// The notice counter: in the job's group, counting SIGURG until SIGUSR1, both let in only while
// it waits in pselect, so that a test sees when it is ready (process_state.hpp). A SIGURG
// pending with the SIGUSR1 is counted all the same: every pending signal is taken before pselect
// returns.
[[noreturn]] void become_notice_counter(pid_t job) {
    join_with_default_signals(job);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGURG);
    sigaddset(&held, SIGUSR1);
    sigset_t listening;
    sigprocmask(SIG_BLOCK, &held, &listening);
    (void)signal(SIGURG, count_notice);
    (void)signal(SIGUSR1, ask_for_count);
    while (count_asked == 0) {
        (void)pselect(0, nullptr, nullptr, nullptr, nullptr, &listening);
    }
    _exit(notices_counted);
}

// The terminal reader: in the job's group, reading the terminal, as `cat` reads its standard
// input there, and showing what it got. It gives the job the foreground itself, as the program
// does, so that it never reads from the background and stops, should it come first.
[[noreturn]] void become_terminal_reader(pid_t job, int tty) {
    setpgid(0, job);
    tcsetpgrp(tty, job);
    join_with_default_signals(job);
    static constexpr char got[] = "got:";
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t n = read(tty, buffer.data(), buffer.size());
        if (n > 0) {
            (void)write_all(tty, got, sizeof got - 1);
            (void)write_all(tty, buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            _exit(0);
        }
    }
}

// The program's pid, as the process that started it passes it on through `pipe`, which is then
// closed.
pid_t program_pid_from(int pipe) {
    pid_t program = -1;
    while (read(pipe, &program, sizeof program) < 0 && errno == EINTR) {
    }
    if (program < 0) {
        _exit(126);
    }
    close(pipe);
    return program;
}

// The leader: the job's group, its own, with the foreground, and the program in it as its child,
// whose pid it passes on to the shell; it ends once released.
[[noreturn]] void become_leader(const shell_setup& s, int tty, int pid_pipe) {
    lead_a_job(tty, s.in_background);
    const pid_t program = fork();
    if (program < 0) {
        _exit(126);
    }
    if (program == 0) {
        close(pid_pipe);
        become_program(s, tty, getppid(), s.stdin_fd, s.hold);
    }
    if (!write_all(pid_pipe, &program, sizeof program)) {
        _exit(126);
    }
    wait_for_release(s.companion_hold);
    _exit(0);
}

// Starts the program under the leader, the leader first; the program's pid, and the leader's in
// `leader`.
pid_t start_under_a_leader(const shell_setup& s, int tty, pid_t& leader) {
#ifdef PR_SET_CHILD_SUBREAPER
    // The program is the shell's child once the leader has ended, so that it is still reported.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    int pids[2] = {-1, -1};
    if (pipe(pids) != 0) {
        _exit(126);
    }
    leader = fork();
    if (leader < 0) {
        _exit(126);
    }
    if (leader == 0) {
        close(pids[0]);
        become_leader(s, tty, pids[1]);
    }
    close(pids[1]);
    setpgid(leader, leader);
    return program_pid_from(pids[0]);
}

// Starts the program under a parent of its own, in a group of its own, whose parent then leaves
// the session by starting one of its own, so that no process of the group has a parent in the
// session outside it: the group is orphaned. That parent reports the program's states, which
// the shell, not its parent, cannot. The program's pid.
pid_t start_orphaned(const shell_setup& s, int tty) {
    int pids[2] = {-1, -1};
    if (pipe(pids) != 0) {
        _exit(126);
    }
    const pid_t parent = fork();
    if (parent < 0) {
        _exit(126);
    }
    if (parent == 0) {
        close(pids[0]);
        const pid_t program = fork();
        if (program < 0) {
            _exit(126);
        }
        if (program == 0) {
            close(pids[1]);
            become_program(s, tty, 0, s.stdin_fd, s.hold);
        }
        setpgid(program, program);
        if (!s.in_background) {
            tcsetpgrp(tty, program);
        }
        if (!write_all(pids[1], &program, sizeof program)) {
            _exit(126);
        }
        close(pids[1]);
        close(tty);
        setsid();
        for (;;) {
            int status = 0;
            if (waitpid(program, &status, WUNTRACED | WCONTINUED) != program) {
                if (errno == EINTR) {
                    continue;
                }
                _exit(0);
            }
            if (!write_all(s.events, &status, sizeof status) || WIFEXITED(status) ||
                WIFSIGNALED(status)) {
                _exit(0);
            }
        }
    }
    close(pids[1]);
    return program_pid_from(pids[0]);
}

// Starts the companion in the program's group; its pid, or -1 for none.
pid_t start_companion(const shell_setup& s, int tty, pid_t program) {
    if (s.companion == companion::none || s.companion == companion::leader) {
        return -1;
    }
    const pid_t member = fork();
    if (member < 0) {
        _exit(126);
    }
    if (member == 0) {
        if (s.companion == companion::idle_member) {
            become_idle_member(program);
        }
        if (s.companion == companion::terminal_reader) {
            become_terminal_reader(program, tty);
        }
        if (s.companion == companion::notice_counter) {
            become_notice_counter(program);
        }
        become_program(s, tty, program, s.companion_stdin_fd, s.companion_hold);
    }
    setpgid(member, program);
    return member;
}

// Reports a change of the companion's state, if any; false once it has ended.
bool report_companion(const shell_setup& s, pid_t member) {
    int status = 0;
    if (member < 0 || waitpid(member, &status, WNOHANG | WUNTRACED | WCONTINUED) != member) {
        return member >= 0;
    }
    const int event = companion_status | status;
    if (!write_all(s.events, &event, sizeof event)) {
        _exit(126);
    }
    return !WIFEXITED(status) && !WIFSIGNALED(status);
}

}  // namespace

std::optional<std::string> why_no_pid_namespace() {
#ifdef __linux__
    int report[2] = {-1, -1};
    if (pipe(report) != 0) {
        return std::string("no pipe: ") + std::strerror(errno);
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const int error = unshare_pid_namespace() ? 0 : errno;
        (void)write_all(report[1], &error, sizeof error);
        _exit(0);
    }
    close(report[1]);
    int error = ECHILD;
    while (child > 0 && read(report[0], &error, sizeof error) < 0 && errno == EINTR) {
    }
    close(report[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (error == 0) {
        return std::nullopt;
    }
    return std::string("no PID namespace can be made here, which needs root or user namespaces: ") +
           std::strerror(error);
#else
    return std::string("PID namespaces are Linux's");
#endif
}

void play_shell(const shell_setup& s) {
    for (const int fd : s.test_ends) {
        if (fd >= 0) {
            close(fd);
        }
    }
    setsid();
    // The first terminal a session leader opens becomes its controlling terminal on System V
    // and Linux; the BSDs and macOS are asked for it by name.
    const int tty = open(s.tty_path, O_RDWR);
    if (tty < 0) {
        _exit(126);
    }
#ifdef TIOCSCTTY
    (void)ioctl(tty, TIOCSCTTY, 0);
#endif
    // As any interactive shell: it hands the foreground around even while in the background.
    (void)signal(SIGTTOU, SIG_IGN);
    // It outlives a hangup of the terminal, to report what became of the program.
    (void)signal(SIGHUP, SIG_IGN);
    pid_t member = -1;
    pid_t program = -1;
    if (s.companion == companion::leader) {
        program = start_under_a_leader(s, tty, member);
    } else if (s.orphaned) {
        program = start_orphaned(s, tty);
    } else {
        program = fork();
        if (program < 0) {
            _exit(126);
        }
        if (program == 0) {
            become_program(s, tty, 0, s.stdin_fd, s.hold);
        }
        setpgid(program, program);
    }
    if (!write_all(s.events, &program, sizeof program)) {
        _exit(126);
    }
    if (member < 0) {
        member = start_companion(s, tty, program);
    }
    if (member >= 0 && !write_all(s.events, &member, sizeof member)) {
        _exit(126);
    }
    bool program_ended = false;
    for (;;) {
        // The companion first, so that its last change is reported before the program's end.
        if (!report_companion(s, member)) {
            member = -1;
        }
        int status = 0;
        if (!program_ended &&
            waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED) == program) {
            if (!write_all(s.events, &status, sizeof status)) {
                _exit(0);
            }
            program_ended = WIFEXITED(status) || WIFSIGNALED(status);
        }
        // Done once the program has ended and the companion too, unless it is the idle member,
        // which never ends by itself: it goes with the job.
        if (program_ended && (member < 0 || s.companion == companion::idle_member)) {
            if (member >= 0 && report_companion(s, member)) {
                kill(member, SIGKILL);
                while (waitpid(member, &status, 0) < 0 && errno == EINTR) {
                }
            }
            _exit(0);
        }
        pollfd command{s.commands, POLLIN, 0};  // a pipe, where poll() works everywhere
        if (poll(&command, 1, 2) <= 0) {
            continue;
        }
        char c = 0;
        if (read(s.commands, &c, 1) != 1) {  // the test is done with the session
            kill(-program, SIGKILL);
            while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        switch (c) {
        case 'f':
            tcsetpgrp(tty, program);
            break;
        case 'b':
            tcsetpgrp(tty, getpgrp());
            break;
        case 'c':
            kill(-program, SIGCONT);
            break;
        default:
            break;
        }
        if (!write_all(s.events, &command_done, sizeof command_done)) {
            _exit(126);
        }
    }
}

}  // namespace matmul::testing_support
