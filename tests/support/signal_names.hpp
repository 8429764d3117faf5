// Names of signals, for naming test cases.
#pragma once

#include <string>

namespace matmul::testing_support {

// The signal's name without its SIG ("TERM", "RTMIN_plus_2"), spelled as a test name may be.
std::string signal_name(int signal);

}  // namespace matmul::testing_support
