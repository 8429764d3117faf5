// The program on a pseudo-terminal the test drives, its numbers from a file, followed system
// call by system call with ptrace from its exec on (Linux alone: see syscall_tracer.hpp). The
// dialogue then needs no keys and every run makes the same calls; the key that ends the closing
// wait is typed as the program first enters a wait for input in single-key mode, so that this
// too comes at the same call in every run.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "pty_session.hpp"
#include "syscall_tracer.hpp"
#include "temp_file.hpp"

namespace matmul::testing_support {

class traced_program {
public:
    // Started as `how` has it, with standard input from the numbers' file and held before its
    // exec until follow(). Check `tracer.available()` first.
    explicit traced_program(pty_session::options how = {});

    // Lets it run to the exit of call `until` (counted from 0 after its exec), or to its end,
    // typing the key on the way; calls `at_entry` at the entry of each call and `at_exit` with
    // the call's index once it has returned. Returns the calls made, as at their entries.
    std::vector<syscall_stop> follow(std::size_t until,
                                     const std::function<void(const syscall_stop&)>& at_entry = {},
                                     const std::function<void(std::size_t)>& at_exit = {});

    // Lets it run to the entry of the first call that `stop_at` accepts, typing no key, and
    // returns that call; nullopt if it ends first.
    std::optional<syscall_stop> run_to(const std::function<bool(const syscall_stop&)>& stop_at);

private:
    // Lets it go on to its exec; false, the test failed, if it does not get there.
    bool start();

    temp_file numbers_;

public:
    pty_session session;
    syscall_tracer tracer;
    bool key_typed = false;
};

}  // namespace matmul::testing_support
