// A temporary file for a test's standard input or output.
#pragma once

#include <string>
#include <string_view>

namespace matmul::testing_support {

// A file holding `content` for as long as the object lives.
class temp_file {
public:
    explicit temp_file(std::string_view content);
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();
    const std::string& path() const { return path_; }
    std::string content() const;

private:
    std::string path_;
};

}  // namespace matmul::testing_support
