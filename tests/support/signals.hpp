// Signals in tests: their names, and whether the system can deliver them at all.
#pragma once

#include <string>

namespace matmul::testing_support {

// The signal's name without its SIG ("TERM", "RTMIN_plus_2"), spelled as a test name may be.
std::string signal_name(int signal);

// Whether a signal that can be caught, raised in a child of the test, reaches a handler there.
// Every signal does on a real system; qemu-user keeps the last real-time signals for itself, so
// that a program it runs can catch them but never receive them.
bool can_deliver(int signal);

}  // namespace matmul::testing_support
