#include "shell.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace matmul::testing_support {
namespace {

// The program's side of the fork: in its own group before it runs, and in the foreground unless
// started as a background job; both done here as well as by the shell, so that it cannot start
// before them.
[[noreturn]] void become_program(const shell_setup& s, int tty) {
    setpgid(0, 0);
    if (!s.in_background) {
        tcsetpgrp(tty, getpgrp());
    }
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
    dup2(s.stdin_fd >= 0 ? s.stdin_fd : tty, 0);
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
    if (s.hold >= 0) {
        char go = 0;
        while (read(s.hold, &go, 1) < 0 && errno == EINTR) {
        }
        close(s.hold);
    }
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

}  // namespace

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
    const pid_t program = fork();
    if (program < 0) {
        _exit(126);
    }
    if (program == 0) {
        become_program(s, tty);
    }
    setpgid(program, program);
    if (!write_all(s.events, &program, sizeof program)) {
        _exit(126);
    }
    for (;;) {
        int status = 0;
        if (waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED) == program) {
            if (!write_all(s.events, &status, sizeof status) || WIFEXITED(status) ||
                WIFSIGNALED(status)) {
                _exit(0);
            }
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
