// The closing wait stopped at every system call it makes, in turn, not at a moment chosen by
// timing: the test follows the program with ptrace to the exit of its Nth system call after the
// table is on the screen, and lets it go there with SIGSTOP (or SIGTSTP, or SIGTERM), as if the
// signal had come just then. Continued in the foreground as it was, with one setting changed
// while it was stopped, or in the background after the shell set its own mode, stopped by
// SIGTSTP, and ended there by SIGTERM: each time the borrow's rules must hold, and the run must
// end by itself or at a key. Every run makes the same system calls (traced_program.hpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <termios.h>
#include <csignal>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/pty_session.hpp"
#include "support/row_name.hpp"
#include "support/syscall_tracer.hpp"
#include "support/terminal_steps.hpp"
#include "support/traced_program.hpp"

namespace {

using namespace matmul::testing_support;
using namespace std::chrono_literals;

#ifdef __linux__

// The system calls of one run, in the order made, and which of them had the whole table on the
// screen when it returned.
struct trace {
    std::vector<syscall_stop> calls;
    std::optional<std::size_t> table_shown;

    // Whether call `point` is the give-back's drop of unread input, or comes after it: input
    // typed while stopped there is left for the shell. The drop reads the terminal after the
    // last wait for input, and is the last read of the run.
    bool at_or_after_the_last_drop(std::size_t point) const {
        const auto last_wait = std::find_if(calls.rbegin(), calls.rend(), waits_for_input);
        const auto reads = [](const syscall_stop& c) { return c.number == SYS_read; };
        const auto last_read = std::find_if(calls.rbegin(), last_wait, reads);
        if (last_wait != calls.rend() && last_read != last_wait) {
            return point >= static_cast<std::size_t>(calls.rend() - last_read) - 1;
        }
        ADD_FAILURE() << "no read of the terminal after the wait";
        return true;
    }

    // Whether call `i` reads the mode for the program: glibc's tcsetattr reads it too, just
    // before its write, and that reading is the write's own.
    bool reads_the_mode(std::size_t i) const {
        return what_it_does_to_the_mode(calls[i]) == mode_call::get &&
               (i + 1 == calls.size() || what_it_does_to_the_mode(calls[i + 1]) != mode_call::set);
    }

    // Whether a stop after call `point` falls between the wait's last look for a continue (a
    // change of its signal mask, which lets a pending SIGCONT be heard) and a write of the mode
    // made of what it read before: going on, the write comes before any such look, any reading
    // of the mode, or a wait for input; and going back, the look comes after the reading the
    // write is made of. A change made while stopped there is written over when the program goes
    // on in the foreground, since no system offers to exchange one mode for another in one
    // call; a stop anywhere else between a reading and a write is one the wait must hear.
    bool before_a_write_without_a_look(std::size_t point) const {
        std::size_t next = point + 1;
        while (next < calls.size() && !waits_for_input(calls[next]) &&
               calls[next].number != SYS_rt_sigprocmask && !reads_the_mode(next) &&
               what_it_does_to_the_mode(calls[next]) != mode_call::set) {
            ++next;
        }
        if (next == calls.size() || what_it_does_to_the_mode(calls[next]) != mode_call::set) {
            return false;
        }
        for (std::size_t i = point + 1; i-- > 0;) {
            if (calls[i].number == SYS_rt_sigprocmask) {
                return true;
            }
            if (reads_the_mode(i)) {
                return false;
            }
        }
        return false;
    }
};

// Whether the whole table is on the screen by now.
bool table_on_screen(pty_session& session) {
    for (std::size_t before = ~std::size_t{0}; before != session.screen().size();) {
        before = session.screen().size();
        session.read_screen();
    }
    return session.screen().find(counting_table("\r\n")) != std::string::npos;
}

// Follows the program to the exit of call `until`, typing the key on the way, and returns what
// it made; with `until` past its end, to its end.
trace follow(traced_program& p, std::size_t until) {
    trace t;
    t.calls = p.follow(until, {}, [&](std::size_t call) {
        if (!t.table_shown && table_on_screen(p.session)) {
            t.table_shown = call;
        }
    });
    return t;
}

// Follows the program once to its end, to learn its system calls: then stopping at each of them
// in turn makes a table of every point, not a sample.
std::optional<trace> whole_run(const pty_session::options& how, std::string& why_not) {
    traced_program p(how);
    if (!p.tracer.available()) {
        why_not = p.tracer.why_not();
        return std::nullopt;
    }
    const trace t = follow(p, ~std::size_t{0});
    EXPECT_TRUE(t.table_shown.has_value()) << p.session.screen();
    EXPECT_TRUE(p.key_typed) << "the program never waited for input in single-key mode";
    EXPECT_TRUE(exited_with(p.session.wait_for_exit(), 0));
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
    return t;
}

// What happens at the point, and what must hold afterwards.
struct point_case {
    std::string name;
    // Done while the program stands stopped at the point.
    std::function<void(traced_program&, const trace&, std::size_t)> at_point;
    pty_session::options how{};  // how its parent started it
};

void PrintTo(const point_case& c, std::ostream* os) { *os << c.name; }

// Stopped by SIGSTOP at the point; fails unless it stopped.
void stop_there(traced_program& p) {
    p.tracer.detach(SIGSTOP);
    const std::optional<int> status = p.session.wait_for_stop();
    ASSERT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == SIGSTOP)
        << "wait status " << status.value_or(-1);
}

// `fg` with nothing changed: the mode found comes back. A key typed while it was stopped is
// dropped when the wait begins, or is the key that ends it, or is dropped with whatever else is
// left unread when the wait ends: nothing is left for the shell, unless the stop came after
// that last drop.
void continued_in_the_foreground(traced_program& p, const trace& t, std::size_t point) {
    ASSERT_NO_FATAL_FAILURE(stop_there(p));
    ASSERT_TRUE(p.session.type("y"));
    p.session.continue_program();
    EXPECT_TRUE(exited_with(drive_to_the_end(p.session), 0));
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
    EXPECT_EQ(p.session.pending_input(), t.at_or_after_the_last_drop(point) ? "y" : "");
}

// `stty erase ^H` while stopped, then `fg`: the change is kept, whether the terminal then held
// the mode found or the wait's own. Where the stop fell after the wait's last look for a
// continue and before the write that follows it, the change is written over: then the mode
// found comes back, and nothing worse.
void changed_while_stopped(traced_program& p, const trace& t, std::size_t point) {
    ASSERT_NO_FATAL_FAILURE(stop_there(p));
    p.session.set_mode(with_erase_ctrl_h(p.session.mode()));
    p.session.continue_program();
    EXPECT_TRUE(exited_with(drive_to_the_end(p.session), 0));
    const termios changed = with_erase_ctrl_h(p.session.mode_at_start());
    if (t.before_a_write_without_a_look(point)) {
        EXPECT_TRUE(same_mode(p.session.mode(), changed) ||
                    same_mode(p.session.mode(), p.session.mode_at_start()));
    } else {
        EXPECT_TRUE(same_mode(p.session.mode(), changed));
    }
}

// The shell puts back exactly the mode found, as bash does when a job stops, and continues it
// in the foreground (`fg`): the wait takes single-key mode again, however the stop fell
// between its entering that mode and reading back what the terminal took, and ends at a key
// (in line mode, only Enter would end it, and no key is typed then).
void shell_put_back_the_mode_found(traced_program& p, const trace&, std::size_t) {
    ASSERT_NO_FATAL_FAILURE(stop_there(p));
    p.session.set_mode(p.session.mode_at_start());
    p.session.continue_program();
    EXPECT_TRUE(exited_with(drive_to_the_end(p.session), 0));
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

// The shell puts its own mode on the terminal, takes the foreground, the person types a line
// there, and the shell continues the job in the background (`bg`): wherever it stopped, it ends
// without a key and without stopping again, and leaves the line typed for the shell. From the
// background it changes nothing but a terminal still in its own single-key mode, which it is not
// here, and so never writes over the shell's mode, but where the stop fell after its last look
// and before a write, as in changed_while_stopped: then the mode found comes back, and nothing
// worse.
void continued_in_the_background(traced_program& p, const trace& t, std::size_t point) {
    ASSERT_NO_FATAL_FAILURE(stop_there(p));
    const termios shells = with_erase_ctrl_h(p.session.mode_at_start());
    p.session.set_mode(shells);
    p.session.take_foreground();
    ASSERT_TRUE(p.session.type("echo hi\r"));
    // Queued once the terminal has echoed it: a key typed before the stop may already make
    // input look queued, before the line has reached the terminal's input.
    ASSERT_TRUE(p.session.expect("echo hi")) << p.session.screen();
    ASSERT_TRUE(p.session.wait_until_input_is_queued());
    p.session.continue_program();
    const std::optional<int> status = drive_to_the_end(p.session);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status.value_or(-1);
    if (t.before_a_write_without_a_look(point)) {
        EXPECT_TRUE(same_mode(p.session.mode(), shells) ||
                    same_mode(p.session.mode(), p.session.mode_at_start()));
    } else {
        EXPECT_TRUE(same_mode(p.session.mode(), shells));
    }
    // Last, since reading what is left changes the mode. The key typed before the stop is left
    // too if the program had not read it yet: from the background it reads nothing.
    const std::string left = p.session.pending_input();
    EXPECT_TRUE(left == "echo hi\n" || (p.key_typed && left == "xecho hi\n"))
        << "the shell's input was dropped: " << left;
}

// A stop signal there, as `kill -TSTP` or `kill -TTOU` sends it: the program stops by it, at
// once or at the wait's next look at the foreground, but never with its own mode on the
// terminal, which a shell would keep as the job's, and never lets it go unheeded; `fg` then
// brings it back to a key. SIGTTOU too, though the wait catches it for a moment to have a
// change refused from the background: one sent from outside then is held off like any other.
std::function<void(traced_program&, const trace&, std::size_t)> stopped_by(int stop_signal) {
    return [stop_signal](traced_program& p, const trace&, std::size_t) {
        p.tracer.detach(stop_signal);
        const std::optional<int> status = p.session.wait_for_stop();
        ASSERT_TRUE(status && WIFSTOPPED(*status) && WSTOPSIG(*status) == stop_signal)
            << "wait status " << status.value_or(-1);
        EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()))
            << "it stopped with its own mode on the terminal";
        p.session.continue_program();
        EXPECT_TRUE(exited_with(drive_to_the_end(p.session), 0));
        EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
    };
}

// SIGTERM there: the process dies of it, with the mode found back.
void ended_by_sigterm(traced_program& p, const trace&, std::size_t) {
    p.tracer.detach(SIGTERM);
    EXPECT_TRUE(died_of(drive_to_the_end(p.session), SIGTERM));
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

// SIGTERM and SIGTSTP there together, as when a shell's `kill -TERM` and `kill -TSTP` both come
// while the program holds them off: it dies of SIGTERM without stopping first, with the mode
// found back. Linux takes the lower-numbered of two pending signals first, so any process dies
// here; the wait, about to let a stop act, must look for an ending signal before it does. Both
// are sent with kill(), since a signal the tracer hands over is taken before any sent so.
void ended_by_sigterm_with_a_stop(traced_program& p, const trace&, std::size_t) {
    kill(p.session.pid(), SIGTERM);
    kill(p.session.pid(), SIGTSTP);
    p.tracer.detach(0);
    const std::optional<int> status = drive_to_the_end(p.session);
    EXPECT_TRUE(died_of(status, SIGTERM)) << "wait status " << status.value_or(-1);
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

// The shell takes the foreground there without stopping the job, of two processes, as after
// the job was moved to the background while it ran: wherever that falls, the wait ends by itself
// with the mode found back, and no process of the job ever stops. The system would stop the
// whole group if the wait asked it for a change it refuses from the background: the wait never
// asks, so a change that follows its last look at the foreground is made all the same, and is
// its own give-back. The same in an orphaned group, where the system would refuse with EIO.
void foreground_taken(traced_program& p, const trace&, std::size_t) {
    p.session.take_foreground();
    p.tracer.detach(0);
    const bool no_keys = false;
    driving how{.type_keys = &no_keys};
    const std::optional<int> status = drive_to_the_end(p.session, how);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status.value_or(-1);
    EXPECT_FALSE(p.session.was_stopped());
    const std::optional<int> other = p.session.companion_latest_status();
    EXPECT_FALSE(other && WIFSTOPPED(*other))
        << "the job's other process was stopped by " << WSTOPSIG(*other);
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

// SIGTTOU sent there, and SIGCONT two calls later, as a stop from outside that a continue
// follows at once: the later of the two wins, as for any process, so the run goes on (stopped
// at once and continued, as any process may be) and ends at a key; left stopped is wrong. A
// stop caught and raised again would be a new signal, which the continue before it no longer
// discards.
void sigttou_then_sigcont(traced_program& p, const trace&, std::size_t) {
    kill(p.session.pid(), SIGTTOU);
    for (int stops = 0; stops < 4 && p.tracer.next(); ++stops) {
    }
    kill(p.session.pid(), SIGCONT);
    p.tracer.detach(0);
    driving how{.on_stop = [] {}};
    const std::optional<int> status = drive_to_the_end(p.session, how);
    EXPECT_TRUE(exited_with(status, 0))
        << "left stopped, or ended otherwise: " << status.value_or(-1);
    EXPECT_TRUE(same_mode(p.session.mode(), p.session.mode_at_start()));
}

// The failed checks of the running test, so far.
int failures_so_far() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

class stopped_at_every_call : public testing::TestWithParam<point_case> {
protected:
    static void SetUpTestSuite() { leave_leak_checks_to_untraced_runs(); }
};

TEST_P(stopped_at_every_call, keeps_the_borrows_rules) {
    std::string why_not;
    const std::optional<trace> whole = whole_run(GetParam().how, why_not);
    if (!whole) {
        GTEST_SKIP() << why_not;
    }
    ASSERT_TRUE(whole->table_shown.has_value());
    ASSERT_LT(*whole->table_shown + 1, whole->calls.size())
        << "the table was shown at the last call: no point to stop at";
    int failed_points = 0;
    for (std::size_t point = *whole->table_shown; point + 1 < whole->calls.size(); ++point) {
        SCOPED_TRACE("stopped after system call " + std::to_string(point) + " (number " +
                     std::to_string(whole->calls[point].number) + ") of " +
                     std::to_string(whole->calls.size()));
        const int failures_before = failures_so_far();
        {
            traced_program p(GetParam().how);
            const trace upto = follow(p, point);
            ASSERT_EQ(upto.calls.size(), point + 1) << "this run made other calls";
            GetParam().at_point(p, *whole, point);
        }
        if (failures_so_far() > failures_before && ++failed_points >= 3) {
            FAIL() << "three points failed: the rest are left out";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, stopped_at_every_call,
    testing::Values(
        point_case{"continued_in_the_foreground", continued_in_the_foreground},
        point_case{"one_setting_changed_while_stopped", changed_while_stopped},
        point_case{"shell_put_back_the_mode_found", shell_put_back_the_mode_found},
        point_case{"continued_in_the_background", continued_in_the_background},
        point_case{"stopped_by_sigtstp", stopped_by(SIGTSTP)},
        point_case{"stopped_by_sigttou", stopped_by(SIGTTOU)},
        point_case{"ended_by_sigterm", ended_by_sigterm},
        point_case{"ended_by_sigterm_with_a_stop", ended_by_sigterm_with_a_stop},
        point_case{
            "foreground_taken_in_a_job", foreground_taken, {.companion = companion::idle_member}},
        point_case{"foreground_taken_in_an_orphaned_group", foreground_taken, {.orphaned = true}},
        point_case{"sigttou_then_sigcont", sigttou_then_sigcont}),
    row_name{});

#else

TEST(stopped_at_every_call, keeps_the_borrows_rules) {
    GTEST_SKIP() << "system calls can be followed only with Linux's ptrace";
}

#endif

}  // namespace
