#include "temp_file.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "program.hpp"

namespace matmul::testing_support {
namespace {

// Where temporary files go: TMPDIR, as build systems and sbuild set it, or else /tmp.
std::string temporary_directory() {
    const char* const dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): one thread
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

temp_file::temp_file(std::string_view content)
    : path_(temporary_directory() + "/matmul-test-XXXXXX") {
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
