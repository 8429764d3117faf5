/*
 * Creates and fills a file under /tmp, then closes it; later use goes by its path, which the
 * destructor removes.
 */
#include "temp_file.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "program.hpp"

namespace matmul::testing_support {

temp_file::temp_file(std::string_view content) : path_("/tmp/matmul-test-XXXXXX") {
    // mkstemp overwrites the X's in place, so path_ then holds the real name.
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
        fail("mkstemp");
    }
    const bool written = write_all(fd, content.data(), content.size());
    close(fd);
    if (!written) {
        fail("write temporary file");
    }
}

temp_file::~temp_file() { unlink(path_.c_str()); }

std::string temp_file::content() const {
    // Opened anew on each call, so it sees what was written since.
    std::ifstream file(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace matmul::testing_support
