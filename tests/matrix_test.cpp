#include "matrix/matrix.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/row_name.hpp"

namespace matmul {
namespace {

using testing_support::row_name;

constexpr element max = std::numeric_limits<element>::max();
constexpr element min = std::numeric_limits<element>::min();

const matrix_m1 counting_m1{{{1, 2, 3}, {4, 5, 6}}};
const matrix_m2 counting_m2{{{7, 8, 9, 10}, {11, 12, 13, 14}, {15, 16, 17, 18}}};
const matrix_m3 counting_product{{{74, 80, 86, 92}, {173, 188, 203, 218}}};

struct product_case {
    std::string name;
    matrix_m1 m1;
    matrix_m2 m2;
    matrix_m3 m3_before;
    matrix_m3 m3_after;
};

class multiply_test : public testing::TestWithParam<product_case> {};

TEST_P(multiply_test, adds_the_product_into_m3) {
    const product_case& c = GetParam();
    matrix_m3 m3 = c.m3_before;
    multiply(c.m1, c.m2, m3);
    EXPECT_EQ(m3, c.m3_after);
}

INSTANTIATE_TEST_SUITE_P(
    cases, multiply_test,
    testing::Values(
        product_case{"counting_numbers", counting_m1, counting_m2, {}, counting_product},
        // A second call on the result of the first: it accumulates, so twice the product.
        product_case{"accumulates_into_m3",
                     counting_m1,
                     counting_m2,
                     counting_product,
                     {{{148, 160, 172, 184}, {346, 376, 406, 436}}}},
        product_case{"zero_m1_leaves_m3", {}, counting_m2, counting_product, counting_product},
        product_case{"zero_m2_leaves_m3", counting_m1, {}, counting_product, counting_product},
        // Row i of m1 lands in columns 0..2 of row i; column 3 keeps what it had.
        product_case{"identity_like_m2",
                     counting_m1,
                     {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
                     {{{10, 20, 30, 40}, {50, 60, 70, 80}}},
                     {{{11, 22, 33, 40}, {54, 65, 76, 80}}}},
        // Each m3 element takes its own row of m1 and column of m2: transposed indices show.
        product_case{"picks_row_and_column",
                     {{{1, 0, 0}, {0, 0, 1}}},
                     {{{0, 0, 0, 2}, {0, 0, 0, 0}, {3, 0, 0, 0}}},
                     {},
                     {{{0, 0, 0, 2}, {3, 0, 0, 0}}}},
        product_case{"product_wraps_to_zero",
                     {{{65536, 0, 0}, {0, 0, 0}}},
                     {{{65536, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
                     {},
                     {}},
        product_case{"sum_wraps_to_negative",
                     {{{max, 1, 0}, {0, 0, 0}}},
                     {{{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}}},
                     {},
                     {{{min, 0, 0, 0}, {0, 0, 0, 0}}}},
        // (-2^31) * (-1) is 2^31, which wraps back to -2^31; the old m3 value then wraps on.
        product_case{"extremes_wrap",
                     {{{min, max, 0}, {-1, 0, 0}}},
                     {{{-1, 0, 0, 0}, {0, max, 0, 0}, {0, 0, 0, 0}}},
                     {{{-1, 0, 0, 0}, {0, 0, 0, 0}}},
                     {{{max, 1, 0, 0}, {1, 0, 0, 0}}}},
        // A sum that passes 2^31 in the middle and comes back: the wrap is modular, not clamped.
        product_case{"sum_wraps_and_returns",
                     {{{max, max, -max}, {0, 0, 0}}},
                     {{{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}}},
                     {},
                     {{{max, 0, 0, 0}, {0, 0, 0, 0}}}}),
    row_name{});

}  // namespace
}  // namespace matmul
