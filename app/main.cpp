// matmul: reads a 2x3 and a 3x4 integer matrix at the terminal and prints their product.
#include "app/fd_streams.hpp"
#include "dialogue/dialogue.hpp"
#include "key_wait/key_wait.hpp"

// Arguments and environment are not used: the program has nothing to configure.
int main() {
    matmul::fd_source input(0);
    matmul::fd_sink output(1);
    matmul::fd_sink errors(2);
    const auto shown = matmul::on_one_terminal(1, 2) ? matmul::errors_shown::with_the_prompts
                                                     : matmul::errors_shown::apart;
    const int status = matmul::run_dialogue(input, output, errors, shown);
    // Even after an error: in a console window of its own, the message must stay readable.
    matmul::wait_for_key();
    return status;
}
