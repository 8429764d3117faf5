// The name GoogleTest gives each row of a table of cases: the row's own `name`, so that a
// failure names the case, not its index.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace matmul::testing_support {

struct row_name {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

}  // namespace matmul::testing_support
