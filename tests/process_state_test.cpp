// The look at a process's state that the end-to-end tests act on: if it took a process that
// runs, or sleeps elsewhere, for one blocked on a descriptor, those tests would act too early
// again, and if it never saw one, they would wait in vain.
#include <array>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process_state.hpp"
#include "support/program.hpp"
#include "support/row_name.hpp"

namespace {

using matmul::testing_support::cpu_time_of;
using matmul::testing_support::make_pipe;
using matmul::testing_support::row_name;
using matmul::testing_support::wait_for_child;
using matmul::testing_support::waits_on_a_descriptor;

enum class doing { reading_a_pipe, writing_a_full_pipe, sleeping, spinning, stopped_reading };

struct state_case {
    std::string name;
    doing what;
    bool waits_on_a_descriptor;
};

void PrintTo(const state_case& c, std::ostream* os) { *os << c.name; }

// A child of the test's that does `what` until it is killed; it writes a byte into `ready` just
// before it starts.
pid_t start_child(doing what, int ready) {
    const std::array<int, 2> pipe = make_pipe();
    const pid_t child = fork();
    if (child != 0) {
        close(pipe[0]);
        close(pipe[1]);
        return child;
    }
    std::array<char, 4096> block{};
    if (what == doing::writing_a_full_pipe) {
        (void)fcntl(pipe[1], F_SETFL, O_NONBLOCK);
        while (write(pipe[1], block.data(), block.size()) > 0) {
        }
        (void)fcntl(pipe[1], F_SETFL, 0);
    }
    const char byte = 'r';
    if (write(ready, &byte, 1) != 1) {
        _exit(1);
    }
    switch (what) {
    case doing::reading_a_pipe:
    case doing::stopped_reading:
        _exit(read(pipe[0], block.data(), 1) < 0 ? 1 : 0);
    case doing::writing_a_full_pipe:
        _exit(write(pipe[1], block.data(), block.size()) < 0 ? 1 : 0);
    case doing::sleeping: {
        const timespec long_enough{60, 0};
        nanosleep(&long_enough, nullptr);
        break;
    }
    case doing::spinning:
        for (volatile int spun = 0;;) {
            spun = spun + 1;
        }
    }
    _exit(0);
}

class process_seen : public testing::TestWithParam<state_case> {};

// Looked at for a while, so that a spinning process is caught at every point of its loop, and a
// blocked one has long since gone to sleep.
TEST_P(process_seen, waiting_on_a_descriptor_only_when_it_is) {
    const std::array<int, 2> ready = make_pipe();
    const pid_t child = start_child(GetParam().what, ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    if (GetParam().what == doing::stopped_reading) {
        // Stopped in the read, as a job is by a stop signal at a prompt: it waits for nothing.
        kill(child, SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    }
    const std::optional<bool> first = waits_on_a_descriptor(child);
#ifdef __linux__
    ASSERT_TRUE(first.has_value()) << "Linux shows it; the end-to-end tests would not wait";
#endif
    if (!first) {
        kill(child, SIGKILL);
        (void)wait_for_child(child, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        GTEST_SKIP() << "this system does not show it";
    }
    bool seen_waiting = false;
    bool seen_otherwise = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < until;) {
        const bool waits = waits_on_a_descriptor(child).value_or(false);
        seen_waiting = seen_waiting || waits;
        seen_otherwise = seen_otherwise || !waits;
    }
    kill(child, SIGKILL);
    (void)wait_for_child(child, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    close(ready[0]);
    close(ready[1]);
    if (GetParam().waits_on_a_descriptor) {
        EXPECT_TRUE(seen_waiting) << "never seen waiting";
    } else {
        EXPECT_FALSE(seen_waiting) << "seen waiting on a descriptor";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, process_seen,
    testing::Values(state_case{"reading_a_pipe", doing::reading_a_pipe, true},
                    state_case{"writing_a_full_pipe", doing::writing_a_full_pipe, true},
                    state_case{"asleep_in_nanosleep", doing::sleeping, false},
                    state_case{"spinning", doing::spinning, false},
                    state_case{"stopped_in_a_read", doing::stopped_reading, false}),
    row_name{});

// The processor time of another process: a spinning one gains it, an asleep one does not.
TEST(cpu_time_of, grows_only_while_the_process_runs) {
    const std::array<int, 2> ready = make_pipe();
    char byte = 0;
    const pid_t spinning = start_child(doing::spinning, ready[1]);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const pid_t sleeping = start_child(doing::sleeping, ready[1]);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const auto spun_before = cpu_time_of(spinning);
    const auto slept_before = cpu_time_of(sleeping);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto spun_after = cpu_time_of(spinning);
    const auto slept_after = cpu_time_of(sleeping);
    for (const pid_t child : {spinning, sleeping}) {
        kill(child, SIGKILL);
        (void)wait_for_child(child, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    close(ready[0]);
    close(ready[1]);
    if (!spun_before || !spun_after || !slept_before || !slept_after) {
        GTEST_SKIP() << "no processor-time clock for another process here";
    }
    EXPECT_GT(*spun_after - *spun_before, std::chrono::microseconds(0));
    EXPECT_LT(*slept_after - *slept_before, std::chrono::milliseconds(10));
}

}  // namespace
