// Job control at the closing wait of the built program, on a pseudo-terminal the test creates
// and drives, with the test playing the shell: the foreground taken away, the job stopped at the
// wait and brought back with `fg`, sent on with `bg` or ended with `kill`, with the mode the
// shell or a person set meanwhile, and what the terminal's driver changes by itself. Each time
// the terminal must end in the mode the wait found, unless someone else has set another
// meanwhile, which is theirs.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include "key_wait/signal_hold.hpp"
#include "support/expected_output.hpp"
#include "support/process_state.hpp"
#include "support/pty_session.hpp"
#include "support/row_name.hpp"
#include "support/syscall_tracer.hpp"
#include "support/temp_file.hpp"
#include "support/terminal_steps.hpp"
#include "support/traced_program.hpp"

namespace {

using namespace matmul::testing_support;
using namespace std::chrono_literals;

struct taken_away_case {
    std::string name;
    std::string typed;    // by the new foreground, after it took the terminal
    std::string pending;  // what the new foreground then finds
};

void PrintTo(const taken_away_case& c, std::ostream* os) { *os << c.name; }

class foreground_taken_away : public testing::TestWithParam<taken_away_case> {};

// The shell takes the foreground back without stopping the job (as some do for a job that was
// moved to the background while it ran). The wait notices by itself, within about a second,
// with no key pressed, and gives the mode back; a line typed meanwhile is the new foreground's.
TEST_P(foreground_taken_away, ends_it_and_leaves_the_input) {
    pty_session session;
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    const auto taken = std::chrono::steady_clock::now();
    session.take_foreground();
    ASSERT_TRUE(session.type(GetParam().typed));
    EXPECT_EQ(exit_code_at_end(session), 0);
    // A look once a second, exactly, is what followed_call_by_call reads from the program's
    // calls; here only a wait that never looks, or looks rarely, is told from one that does,
    // with room for a loaded, emulated machine.
    EXPECT_LT(std::chrono::steady_clock::now() - taken, std::chrono::seconds(5))
        << "it did not notice in time";
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), GetParam().pending);
}

INSTANTIATE_TEST_SUITE_P(cases, foreground_taken_away,
                         testing::Values(taken_away_case{"nothing_typed", "", ""},
                                         taken_away_case{"a_line_typed", "ls\r", "ls\n"}),
                         row_name{});

// One thing the shell, or a person at the terminal, does to the job while it waits for a key.
struct step {
    enum class kind {
        stop,         // `signal` sent to the program, which must stop by it: with the mode it
                      // owes given back, unless by SIGSTOP, which nothing holds off
        stopped,      // the program must stop by `signal`, sent before, as above
        send_job,     // `signal` sent to the whole job, as `kill -TSTP -PGID` does
        shell_sets,   // the shell puts the mode found, with `change`, on the terminal
        set_blind,    // a person types stty blind: the mode the terminal holds, with `change`
        type,         // `text` typed, and queued on the terminal
        type_echoed,  // `text` typed in line mode, no line yet, and echoed there
        take,         // the shell takes the foreground
        cont,         // the shell continues the job, wherever the foreground is
        fg,           // `fg`: the foreground given to the job, which is continued
        bg,           // `bg`: the shell takes the foreground, and continues the job
        send,         // `signal` sent to the program, as `kill %1` does
        waits,        // the job waits in single-key mode, and goes on waiting without a key
        key,          // a key at the wait
        press,        // a key, at once, whatever the program is doing
    };
    kind what;
    int signal = 0;
    void (*change)(termios&) = nullptr;
    const char* text = nullptr;
};

step stop(int signal) { return {step::kind::stop, signal}; }
step stopped(int signal) { return {step::kind::stopped, signal}; }
step send_job(int signal) { return {step::kind::send_job, signal}; }
step shell_sets(void (*change)(termios&)) { return {step::kind::shell_sets, 0, change}; }
step set_blind(void (*change)(termios&)) { return {step::kind::set_blind, 0, change}; }
step type(const char* text) { return {step::kind::type, 0, nullptr, text}; }
step type_echoed(const char* text) { return {step::kind::type_echoed, 0, nullptr, text}; }
step send(int signal) { return {step::kind::send, signal}; }
const step take{step::kind::take};
const step cont{step::kind::cont};
const step fg{step::kind::fg};
const step bg{step::kind::bg};
const step waits{step::kind::waits};
const step key{step::kind::key};
const step press{step::kind::press};
const step typed_while_stopped = type("typed while stopped\r");

struct job_case {
    std::string name;
    std::vector<step> steps;     // once the job waits for a key
    pty_session::options how{};  // how its parent started it
    int dies_of = 0;             // the signal it then dies of; 0: it exits with 0
    // The mode it must leave: the one found, with this; null: the one a step last put on the
    // terminal (the shell's, or the person's), or, if none did, the one found.
    void (*found_with)(termios&) = nullptr;
    std::optional<std::string> left_for_the_shell{};  // unread at the end
};

// The same, with the program one of two processes of its job, the other one at rest as a shell
// running a script is: nothing the wait does may stop that one.
job_case in_a_job(job_case c) {
    c.how.companion = companion::idle_member;
    return c;
}

// The same, with nothing left unread for the shell at the end.
job_case nothing_left(job_case c) {
    c.left_for_the_shell = "";
    return c;
}

// The same, dying of `signal`.
job_case dies_of(int signal, job_case c) {
    c.dies_of = signal;
    return c;
}

// The same, leaving the mode found with `change`.
job_case leaves_found_with(void (*change)(termios&), job_case c) {
    c.found_with = change;
    return c;
}

void PrintTo(const job_case& c, std::ostream* os) { *os << c.name; }

// What the steps have put on the terminal, and what the job must leave there.
struct terminal_state {
    termios last_set;
};

void take_step(pty_session& session, const step& s, terminal_state& state) {
    switch (s.what) {
    case step::kind::stop:
    case step::kind::stopped: {
        if (s.what == step::kind::stop) {
            kill(session.pid(), s.signal);
        }
        const std::optional<int> status = session.wait_for_stop();
        ASSERT_TRUE(status && WIFSTOPPED(*status)) << "wait status " << status.value_or(-1);
        EXPECT_EQ(WSTOPSIG(*status), s.signal);
        if (s.signal != SIGSTOP) {
            EXPECT_TRUE(same_mode(session.mode(), state.last_set)) << "stopped in its own mode";
        }
        break;
    }
    case step::kind::shell_sets:
        state.last_set = session.mode_at_start();
        s.change(state.last_set);
        session.set_mode(state.last_set);
        break;
    case step::kind::set_blind:
        state.last_set = session.mode();
        s.change(state.last_set);
        session.set_mode(state.last_set);
        ASSERT_TRUE(same_mode(session.mode(), state.last_set))
            << "the terminal does not take that setting";
        break;
    case step::kind::type:
        ASSERT_TRUE(session.type(s.text));
        ASSERT_TRUE(session.wait_until_input_is_queued());
        break;
    case step::kind::type_echoed:
        ASSERT_TRUE(session.type(s.text));
        ASSERT_TRUE(session.expect(s.text)) << session.screen();
        break;
    case step::kind::take:
        session.take_foreground();
        break;
    case step::kind::cont:
        session.continue_program();
        break;
    case step::kind::fg:
        session.give_foreground_to_program();
        session.continue_program();
        break;
    case step::kind::bg:
        session.take_foreground();
        session.continue_program();
        break;
    case step::kind::send:
        kill(session.pid(), s.signal);
        break;
    case step::kind::send_job:
        session.signal_job(s.signal);
        break;
    case step::kind::waits:
        ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
        EXPECT_FALSE(session.wait_for_exit(200ms)) << "the wait ended without a key";
        break;
    case step::kind::key:
        ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
        ASSERT_TRUE(session.type("x"));
        break;
    case step::kind::press:
        ASSERT_TRUE(session.type("x"));
        break;
    }
}

class stopped_job : public testing::TestWithParam<job_case> {};

TEST_P(stopped_job, ends_in_the_mode_it_owes) {
    const job_case& c = GetParam();
    pty_session session(c.how);
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    terminal_state state{session.mode_at_start()};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        ASSERT_NO_FATAL_FAILURE(take_step(session, c.steps[i], state));
    }
    termios expected = state.last_set;
    if (c.found_with != nullptr) {
        expected = session.mode_at_start();
        c.found_with(expected);
    }
    if (c.dies_of != 0) {
        expect_death_by(session, c.dies_of, expected);
    } else {
        EXPECT_EQ(exit_code_at_end(session), 0);
        EXPECT_TRUE(same_mode(session.mode(), expected));
    }
    if (c.how.companion == companion::idle_member) {
        const std::optional<int> other = session.companion_latest_status();
        EXPECT_FALSE(other && WIFSTOPPED(*other))
            << "the job's other process was stopped by " << WSTOPSIG(*other);
    }
    if (c.left_for_the_shell) {
        EXPECT_EQ(session.pending_input(), *c.left_for_the_shell);  // last: it changes the mode
    }
}

void no_ixon(termios& t) { t.c_iflag &= ~tcflag_t{IXON}; }
void no_iexten(termios& t) { t.c_lflag &= ~tcflag_t{IEXTEN}; }
void echo(termios& t) { t.c_lflag |= ECHO; }
void nothing(termios&) {}
void icanon_isig(termios& t) { t.c_lflag |= ICANON | ISIG; }
void echo_and_erase(termios& t) {
    echo(t);
    erase_ctrl_h(t);
}

// Continued in the foreground (`fg`), it waits in single-key mode again, with the mode found
// still to give back. What was typed while it was stopped by a signal it does not let act at
// once does not end the wait; after a SIGSTOP, which nothing holds off, nothing was given back,
// and what was typed meanwhile is a key at the wait like any other, so nothing is typed then.
// A second stop acts as the first: SIGTTOU, whose action each give-back borrows for a moment.
// A signal at the resumed wait is dealt with as at the first.
INSTANTIATE_TEST_SUITE_P(
    waits_again_after_fg, stopped_job,
    testing::Values(
        nothing_left({"tstp",
                      {stop(SIGTSTP), typed_while_stopped, fg, waits, stop(SIGTTOU), fg, key}}),
        nothing_left({"ttin",
                      {stop(SIGTTIN), typed_while_stopped, fg, waits, stop(SIGTTOU), fg, key}}),
        nothing_left({"ttou",
                      {stop(SIGTTOU), typed_while_stopped, fg, waits, stop(SIGTTOU), fg, key}}),
        nothing_left({"stop", {stop(SIGSTOP), fg, waits, stop(SIGTTOU), fg, key}}),
        dies_of(SIGTERM, {"tstp_then_sigterm", {stop(SIGTSTP), fg, waits, send(SIGTERM)}}),
        // A key pressed right after the stop comes: the stop goes first, the key typed before
        // it is dropped with the mode given back, and `fg` resumes the wait.
        nothing_left({"key_right_after_sigtstp",
                      {send(SIGTSTP), press, stopped(SIGTSTP), fg, waits, key}}),
        // The whole job stopped (`kill -TSTP -PGID`): its other process stops at once, and the
        // shell takes the terminal before the wait's look; the stop still acts, and `fg` brings
        // the wait back rather than ending it.
        in_a_job({"job_tstp_shell_takes_the_terminal",
                  {send_job(SIGTSTP), take, stopped(SIGTSTP), fg, waits, key}})),
    row_name{});

// While the job is stopped, the shell puts a whole mode of its own on the terminal (line
// editing, echo and the signal keys on: bash, zsh), in which the person may have changed a
// setting (`stty erase ^H`, `stty -ixon` at the shell); then `fg` and a key. The wait takes
// single-key mode again, having heard the continue even if the parent blocked or ignored
// SIGCONT, and gives back the shell's mode, even where its change is one that single-key mode
// makes too, so that the terminal cannot tell it from the wait's own.
INSTANTIATE_TEST_SUITE_P(
    shell_set_its_mode_then_fg, stopped_job,
    testing::Values(
        job_case{"tstp_erase", {stop(SIGTSTP), shell_sets(erase_ctrl_h), fg, key}},
        job_case{"ttin_erase", {stop(SIGTTIN), shell_sets(erase_ctrl_h), fg, key}},
        job_case{"ttou_erase", {stop(SIGTTOU), shell_sets(erase_ctrl_h), fg, key}},
        job_case{"stop_erase", {stop(SIGSTOP), shell_sets(erase_ctrl_h), fg, key}},
        job_case{"stop_erase_sigcont_blocked",
                 {stop(SIGSTOP), shell_sets(erase_ctrl_h), fg, key},
                 {.blocked_signal = SIGCONT}},
        job_case{"stop_erase_sigcont_ignored",
                 {stop(SIGSTOP), shell_sets(erase_ctrl_h), fg, key},
                 {.ignored_signal = SIGCONT}},
        // Where the continue cannot be heard, the wait sees only a changed mode, with input
        // that is there to read at once (a line) or that it takes in once it has entered
        // single-key mode again (keys with no Enter): what was typed while it was stopped must
        // not end it.
        nothing_left({"stop_erase_line_typed_sigcont_blocked",
                      {stop(SIGSTOP), shell_sets(erase_ctrl_h), type("ab\r"), fg, waits, key},
                      {.blocked_signal = SIGCONT}}),
        nothing_left({"stop_erase_keys_typed_sigcont_blocked",
                      {stop(SIGSTOP), shell_sets(erase_ctrl_h), type_echoed("ab"), fg, waits, key},
                      {.blocked_signal = SIGCONT}}),
        job_case{"stop_no_ixon", {stop(SIGSTOP), shell_sets(no_ixon), fg, key}},
        job_case{"stop_no_iexten", {stop(SIGSTOP), shell_sets(no_iexten), fg, key}}),
    row_name{});

// The job stopped at the wait, the shell put a mode of its own on the terminal and took the
// foreground; then `bg` (it has no screen to keep: it ends as usual), or `kill %1` (the signal,
// then a continue, so that it can be delivered: it dies of it, never stopping again on its way
// out). Either way the job must not write its old mode over the shell's.
INSTANTIATE_TEST_SUITE_P(
    not_brought_back, stopped_job,
    testing::Values(
        // The whole job stopped (`kill -STOP -PGID`), the shell's mode set, `bg`: giving the
        // mode back from the background stops none of the job's processes.
        in_a_job({"job_stop_bg",
                  {send_job(SIGSTOP), stopped(SIGSTOP), shell_sets(erase_ctrl_h), bg}}),
        // The foreground taken away with no stop at all: the same, once the wait has noticed.
        in_a_job({"job_foreground_taken", {take}}),
        job_case{"tstp_bg", {stop(SIGTSTP), shell_sets(erase_ctrl_h), bg}},
        job_case{"ttin_bg", {stop(SIGTTIN), shell_sets(erase_ctrl_h), bg}},
        job_case{"ttou_bg", {stop(SIGTTOU), shell_sets(erase_ctrl_h), bg}},
        job_case{"stop_bg", {stop(SIGSTOP), shell_sets(erase_ctrl_h), bg}},
        dies_of(SIGTERM, {"tstp_kill_term",
                          {stop(SIGTSTP), shell_sets(erase_ctrl_h), take, send(SIGTERM), cont}}),
        dies_of(SIGHUP, {"tstp_kill_hup",
                         {stop(SIGTSTP), shell_sets(erase_ctrl_h), take, send(SIGHUP), cont}}),
        dies_of(SIGINT, {"tstp_kill_int",
                         {stop(SIGTSTP), shell_sets(erase_ctrl_h), take, send(SIGINT), cont}}),
        dies_of(SIGTERM, {"stop_kill_term",
                          {stop(SIGSTOP), shell_sets(erase_ctrl_h), take, send(SIGTERM), cont}})),
    row_name{});

// After a SIGSTOP that nobody answers, the terminal still holds the wait's single-key mode, and
// a person changes one setting of it (typing stty blind), then `bg`. Whatever the setting, the
// mode is theirs now: the job must not write its old one back on its way out.
INSTANTIATE_TEST_SUITE_P(
    one_setting_changed_blind_then_bg, stopped_job,
    testing::Values(
        job_case{"intr",
                 {stop(SIGSTOP), set_blind([](termios& t) { t.c_cc[VINTR] = '\x18'; }), bg}},
        job_case{"icrnl", {stop(SIGSTOP), set_blind([](termios& t) { t.c_iflag ^= ICRNL; }), bg}},
        job_case{"opost", {stop(SIGSTOP), set_blind([](termios& t) { t.c_oflag ^= OPOST; }), bg}},
        job_case{"hupcl", {stop(SIGSTOP), set_blind([](termios& t) { t.c_cflag ^= HUPCL; }), bg}},
        job_case{"echo", {stop(SIGSTOP), set_blind([](termios& t) { t.c_lflag ^= ECHO; }), bg}},
        job_case{"input_speed",
                 {stop(SIGSTOP), set_blind([](termios& t) { cfsetispeed(&t, B9600); }), bg}},
        job_case{"output_speed",
                 {stop(SIGSTOP), set_blind([](termios& t) { cfsetospeed(&t, B9600); }), bg}}),
    row_name{});

// After a SIGSTOP that no shell answers (dash sets no mode of its own), the terminal still
// holds the wait's single-key mode, and a person types stty blind; then `fg` and a key. A
// setting the wait had changed and the person set back is simply the mode from before again;
// one the wait had not touched is the person's, and stays. Single-key mode must not become the
// mode given back. Such a change stays the person's through the next stop too: SIGSTOP again
// with the terminal left as it is, and `bg`, gives back, from the background, the mode found
// with that change, since nobody touched the terminal after the wait took it again.
INSTANTIATE_TEST_SUITE_P(
    changed_blind_then_fg, stopped_job,
    testing::Values(
        leaves_found_with(nothing, {"stty_echo", {stop(SIGSTOP), set_blind(echo), fg, key}}),
        leaves_found_with(nothing,
                          {"stty_icanon_isig", {stop(SIGSTOP), set_blind(icanon_isig), fg, key}}),
        leaves_found_with(erase_ctrl_h,
                          {"stty_erase", {stop(SIGSTOP), set_blind(erase_ctrl_h), fg, key}}),
        leaves_found_with(erase_ctrl_h, {"stty_echo_and_erase",
                                         {stop(SIGSTOP), set_blind(echo_and_erase), fg, key}}),
        leaves_found_with(erase_ctrl_h, {"stty_erase_kept_through_the_next_stop",
                                         {stop(SIGSTOP), set_blind(erase_ctrl_h), fg, waits,
                                          stop(SIGSTOP), bg}})),
    row_name{});

// Two programs of one job at their waits at once, as `make -j2` runs two recipes that each run
// the program: the first ends (here by SIGTERM, so that it is known which one), giving back the
// mode it found, and the other notices at its next look that the mode was put back under it, and
// enters single-key mode again. A key typed in that gap, at the terminal in line mode, was
// typed at the second wait: it must end it, not be dropped as the wait re-enters, and nothing
// may be left for the shell.
// Both waits reached: the second starts once the first waits, so that it finds single-key mode,
// and gives back that mode, if it ends first; the first gives back the mode from before.
void reach_both_waits(pty_session& session) {
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    session.release_companion();
    ASSERT_TRUE(wait_until_it_waits_on_a_descriptor(session.companion_pid(),
                                                    [&session] { session.read_screen(); }));
}

pty_session::options two_programs(const temp_file& numbers) {
    return {.stdin_path = numbers.path(),
            .companion = companion::second_program,
            .companion_held = true};
}

TEST(two_waits_in_one_job, a_key_typed_as_the_first_ends_ends_the_second) {
    const temp_file numbers(counting_numbers + "\n");
    pty_session session(two_programs(numbers));
    ASSERT_NO_FATAL_FAILURE(reach_both_waits(session));
    kill(session.pid(), SIGTERM);
    ASSERT_TRUE(session.wait_for_mode(session.mode_at_start())) << "the first did not give it back";
    ASSERT_TRUE(session.type("y"));
    EXPECT_TRUE(died_of(session.wait_for_exit(), SIGTERM));
    EXPECT_TRUE(exited_with(session.wait_for_companion_exit(), 0)) << "the key was lost";
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "");
}

// Two programs of one job at their waits at once, as `make -j2` runs two recipes that each run
// the program: one key ends both, whichever of them reads it, with the mode found back and
// nothing left for the shell. Where the system cannot tell a wait of input that another reader
// took, the second wait ends only at its next look, or at a second key.
TEST(two_waits_in_one_job, one_key_ends_both) {
    const temp_file numbers(counting_numbers + "\n");
    pty_session session(two_programs(numbers));
    ASSERT_NO_FATAL_FAILURE(reach_both_waits(session));
    ASSERT_TRUE(session.type("y"));
    EXPECT_TRUE(exited_with(session.wait_for_exit(), 0));
    EXPECT_TRUE(exited_with(session.wait_for_companion_exit(), 0)) << "the key was lost";
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
    EXPECT_EQ(session.pending_input(), "");
}

// Lets a traced program run to the first stop that `wanted` accepts; false if it ended first.
template <class Wanted>
bool run_to(syscall_tracer& tracer, Wanted wanted) {
    while (const std::optional<syscall_stop> call = tracer.next()) {
        if (wanted(*call)) {
            return true;
        }
    }
    return false;
}

// The entry of a wait for input in single-key mode: the closing wait's, where a key may be typed.
auto at_the_wait(pty_session& session) {
    return [&session](const syscall_stop& call) {
        return call.entry && waits_for_input(call) && in_single_key_mode(session.mode());
    };
}

#ifdef __linux__
// Two waits of one job that one key ends give the mode back at about the same moment. The one
// that started second found the first one's single-key mode, and has nothing to give back: it
// must not write that mode over the one the first gives back meanwhile, even when it read the
// terminal's mode just before the first wrote. Both are held with ptrace: the second just past
// its reading of the mode as it gives back, while the first gives back and ends.
TEST(two_waits_in_one_job, the_second_never_writes_the_first_ones_mode_back) {
    leave_leak_checks_to_untraced_runs();
    traced_program first({.companion = companion::second_program, .companion_held = true});
    if (!first.tracer.available()) {
        GTEST_SKIP() << first.tracer.why_not();
    }
    first.session.release_program();
    ASSERT_TRUE(first.tracer.run_to_exec());
    ASSERT_TRUE(run_to(first.tracer, at_the_wait(first.session))) << first.session.screen();
    syscall_tracer second(first.session.companion_pid());
    first.session.release_companion();
    ASSERT_TRUE(second.run_to_exec());
    ASSERT_TRUE(run_to(second, at_the_wait(first.session))) << first.session.screen();
    ASSERT_TRUE(first.session.type("x"));
    bool read_the_mode = false;
    // The give-back reads the mode, then looks at the foreground; no other call of the wait
    // makes the two one after the other.
    ASSERT_TRUE(run_to(second, [&read_the_mode](const syscall_stop& call) {
        if (!call.entry) {
            return false;
        }
        const bool gives_back =
            read_the_mode && call.number == SYS_ioctl && call.args[1] == TIOCGPGRP;
        read_the_mode = what_it_does_to_the_mode(call) == mode_call::get;
        return gives_back;
    })) << "the second wait did not give the mode back";
    first.tracer.detach(0);
    EXPECT_TRUE(exited_with(first.session.wait_for_exit(), 0));
    ASSERT_TRUE(first.session.wait_for_mode(first.session.mode_at_start()))
        << "the first did not give it back";
    second.detach(0);
    EXPECT_TRUE(exited_with(first.session.wait_for_companion_exit(), 0));
    EXPECT_TRUE(same_mode(first.session.mode(), first.session.mode_at_start()))
        << "single-key mode written back over the mode found";
}
#endif

// Another process of the job reads the terminal, as `cat` does in `cat | matmul`, blocked in its
// read all along: a key it takes is a key pressed at the wait all the same, which ends, with the
// mode found back, and the reader then gets the next line typed, in that mode. The key is typed
// while the program stands at the entry of its wait, held there by ptrace, and the reader has
// taken it before the program goes on: so the wait can only have heard of it. The same where
// the program's parent blocked the signal the wait chose to hear of input by: it is the wait's
// own channel, and a launcher's mask must not close it.
class terminal_reader_in_the_job : public testing::TestWithParam<int> {};

TEST_P(terminal_reader_in_the_job, takes_the_key_and_the_wait_ends) {
    leave_leak_checks_to_untraced_runs();
    traced_program p({.blocked_signal = GetParam(), .companion = companion::terminal_reader});
    if (!p.tracer.available()) {
        GTEST_SKIP() << p.tracer.why_not();
    }
    p.session.release_program();
    ASSERT_TRUE(p.tracer.run_to_exec());
    ASSERT_TRUE(run_to(p.tracer, at_the_wait(p.session))) << p.session.screen();
    ASSERT_TRUE(wait_until_it_waits_on_a_descriptor(p.session.companion_pid(),
                                                    [&p] { p.session.read_screen(); }));
    ASSERT_TRUE(p.session.type("x"));
    ASSERT_TRUE(p.session.expect("got:x")) << "the reader did not take the key";
    p.tracer.detach(0);
    const std::optional<int> status = p.session.wait_for_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status.value_or(-1);
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
    ASSERT_TRUE(p.session.type("next line\r"));
    EXPECT_TRUE(p.session.expect("got:next line")) << p.session.screen();
}

INSTANTIATE_TEST_SUITE_P(parents_mask, terminal_reader_in_the_job,
                         testing::Values(0, matmul::input_notice_signal),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.index == 0 ? std::string("nothing_blocked")
                                                    : "notice_blocked";
                         });

// The wait alone hears of input: the other members of its job, whom the system would signal
// too were the wait not the notice's owner, get none of its notices (a member may heed
// SIGURG: a program with sockets). The member is seen waiting, its count ready, first.
TEST(notice_counter_in_the_job, gets_none_of_the_waits_notices) {
    if (matmul::input_notice_signal != SIGURG) {
        GTEST_SKIP() << "the wait asks for no notice by SIGURG here";
    }
    pty_session session({.companion = companion::notice_counter});
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    ASSERT_TRUE(wait_until_it_waits_on_a_descriptor(session.companion_pid(),
                                                    [&session] { session.read_screen(); }));
    EXPECT_EQ(press_at_wait(session, "x"), 0);
    kill(session.companion_pid(), SIGUSR1);
    const std::optional<int> status = session.wait_for_companion_exit();
    EXPECT_TRUE(exited_with(status, 0))
        << "the job's other member got notices of input: " << status.value_or(-1);
}

#ifdef __linux__
// The job's leader, the program's parent, ends normally while the wait holds the terminal, as
// `timeout --foreground 2 sh -c 'matmul < numbers; echo after'` ends that sh: the shell that
// waited for the leader then takes the terminal's mode for its own (bash, zsh and fish do), so
// the wait must give back the mode found at once, and end, without a key. Its end is seen where
// the test's shell can take in the orphaned program (qemu-user cannot make it a subreaper). The
// same where the launcher blocked the signal of that notice, which then never comes through the
// process's own mask.
class job_leader : public testing::TestWithParam<int> {
protected:
    // The program under its job's leader, which ends at release_companion(), with the numbers
    // from a file and the parent's mask as the row has it.
    pty_session::options under_its_leader(const temp_file& numbers) const {
        return {.stdin_path = numbers.path(),
                .blocked_signal = GetParam(),
                .companion = companion::leader,
                .companion_held = true};
    }
};

TEST_P(job_leader, ends_and_the_wait_gives_the_mode_back_at_once) {
    const bool end_seen = prctl(PR_SET_CHILD_SUBREAPER, 0) == 0;
    const temp_file numbers(counting_numbers + "\n");
    pty_session session(under_its_leader(numbers));
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    session.release_companion();
    EXPECT_TRUE(exited_with(session.wait_for_companion_exit(), 0));
    EXPECT_TRUE(session.wait_for_mode(session.mode_at_start())) << "the mode was not given back";
    if (end_seen) {
        const std::optional<int> status = session.wait_for_exit();
        EXPECT_TRUE(exited_with(status, 0)) << "it waited on: " << status.value_or(-1);
    }
}

// The leader ends while the wait is stopped (Ctrl+Z, then `timeout` ends the script's shell): the
// program, the test shell's child by then, is continued as `kill -CONT` does, and the wait must
// find its parent gone before it borrows the terminal again: it ends with status 0 and the mode
// as found, without a key.
TEST_P(job_leader, ends_while_the_wait_is_stopped) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 0) != 0) {
        GTEST_SKIP() << "the test's shell cannot take in the orphaned program here";
    }
    const temp_file numbers(counting_numbers + "\n");
    pty_session session(under_its_leader(numbers));
    ASSERT_NO_FATAL_FAILURE(reach_the_wait(session));
    ASSERT_EQ(kill(session.pid(), SIGTSTP), 0);
    ASSERT_TRUE(session.wait_for_mode(session.mode_at_start())) << "the mode was not given back";
    session.release_companion();
    EXPECT_TRUE(exited_with(session.wait_for_companion_exit(), 0));
    // Reported by the test's shell once the program is its child: stopped, as it was left.
    const std::optional<int> left_stopped = session.wait_for_stop();
    ASSERT_TRUE(left_stopped && WIFSTOPPED(*left_stopped))
        << "wait status " << left_stopped.value_or(-1);
    ASSERT_EQ(kill(session.pid(), SIGCONT), 0);
    const std::optional<int> status = session.wait_for_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "it waited on: " << status.value_or(-1);
    EXPECT_TRUE(same_mode(session.mode(), session.mode_at_start()));
}

INSTANTIATE_TEST_SUITE_P(parents_mask, job_leader, testing::Values(0, SIGCHLD),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.index == 0 ? std::string("nothing_blocked")
                                                    : "notice_blocked";
                         });

// What Linux lets the wait promise, read from its calls rather than timed: a stop held off
// wakes the wait for input at once, through the descriptor that is readable while the stop is
// pending (Ctrl+Z acts at once), and the end of the program's parent interrupts it, through the
// notice the system sends then (the mode goes back at once). Either way that wait returns
// before its look once a second would: with a descriptor readable, or interrupted, not timed out.
class woken_at_once : public testing::Test {
protected:
    static void SetUpTestSuite() { leave_leak_checks_to_untraced_runs(); }

    // Follows the program to its first wait for input in single-key mode, does `there` while it
    // stands at that call's entry, and returns what the call returned.
    static std::optional<std::int64_t> first_wait_after(traced_program& p,
                                                        const std::function<void()>& there) {
        const std::optional<syscall_stop> wait = p.run_to([&p](const syscall_stop& call) {
            return waits_for_input(call) && in_single_key_mode(p.session.mode());
        });
        if (!wait) {
            ADD_FAILURE() << "no wait for input in single-key mode";
            return std::nullopt;
        }
        there();
        const std::optional<syscall_stop> returned = p.tracer.next();
        if (!returned || returned->entry) {
            ADD_FAILURE() << "the wait for input did not return";
            return std::nullopt;
        }
        return returned->result;
    }
};

TEST_F(woken_at_once, by_a_stop) {
    traced_program p;
    if (!p.tracer.available()) {
        GTEST_SKIP() << p.tracer.why_not();
    }
    const std::optional<std::int64_t> result =
        first_wait_after(p, [&p] { ASSERT_EQ(kill(p.session.pid(), SIGTSTP), 0); });
    ASSERT_TRUE(result.has_value());
    EXPECT_GT(*result, 0) << "the wait for input returned " << *result
                          << ", not with the stop's descriptor readable";
    p.tracer.detach(0);
    const std::optional<int> status = p.session.wait_for_stop();
    ASSERT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGTSTP)
        << "wait status " << status.value_or(-1);
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
    p.session.continue_program();
    EXPECT_TRUE(exited_with(drive_to_the_end(p.session), 0));
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

TEST_F(woken_at_once, by_the_parents_end) {
    traced_program p({.companion = companion::leader, .companion_held = true});
    if (!p.tracer.available()) {
        GTEST_SKIP() << p.tracer.why_not();
    }
    // The leader's end is reported, and its notice sent, before the wait goes on into its call.
    const std::optional<std::int64_t> result = first_wait_after(p, [&p] {
        p.session.release_companion();
        ASSERT_TRUE(exited_with(p.session.wait_for_companion_exit(), 0));
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(*result, 0) << "the wait for input returned " << *result << ", not interrupted";
    p.tracer.detach(0);
    EXPECT_TRUE(exited_with(p.session.wait_for_exit(), 0)) << "it waited on";
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}
#endif

// Named where the system defines them, as the program does.
#if defined(PENDIN) && defined(FLUSHO)
struct driver_bit_case {
    std::string name;
    tcflag_t bit;
    bool stop_then_bg;  // SIGSTOP at the wait, then `bg`, rather than a key
};

void PrintTo(const driver_bit_case& c, std::ostream* os) { *os << c.name; }

class driver_clears_its_bit : public testing::TestWithParam<driver_bit_case> {};

// The BSD and macOS terminal drivers set PENDIN when a line editor switches ICANON back on, and
// clear it at the next read or select of the terminal, the wait's own; FLUSHO is set by Ctrl+O
// and cleared by the next input. Linux keeps these bits as given, so the test plays that
// driver: it starts with the bit set and clears it while the program waits. That is no change
// of mode: the mode found must come back, with the bit as the driver left it, after a key and
// from the background alike.
TEST_P(driver_clears_its_bit, is_no_change_of_mode) {
    const tcflag_t bit = GetParam().bit;
    pty_session session({.lflags_at_start = bit});
    ASSERT_TRUE((session.mode_at_start().c_lflag & bit) != 0) << "the terminal does not keep it";
    ASSERT_NO_FATAL_FAILURE(answer_and_reach_the_wait(session));
    termios cleared = session.mode();
    cleared.c_lflag &= ~bit;
    session.set_mode(cleared);
    if (GetParam().stop_then_bg) {
        terminal_state state{cleared};
        ASSERT_NO_FATAL_FAILURE(take_step(session, stop(SIGSTOP), state));
        ASSERT_NO_FATAL_FAILURE(take_step(session, bg, state));
        EXPECT_EQ(exit_code_at_end(session), 0);
    } else {
        EXPECT_EQ(press_at_wait(session, "x"), 0);
    }
    termios expected = session.mode_at_start();
    expected.c_lflag &= ~bit;
    EXPECT_TRUE(same_mode(session.mode(), expected));
}

INSTANTIATE_TEST_SUITE_P(bits, driver_clears_its_bit,
                         testing::Values(driver_bit_case{"pendin_key", PENDIN, false},
                                         driver_bit_case{"pendin_stop_then_bg", PENDIN, true},
                                         driver_bit_case{"flusho_key", FLUSHO, false},
                                         driver_bit_case{"flusho_stop_then_bg", FLUSHO, true}),
                         row_name{});
#endif

}  // namespace
