#include "matrix.hpp"

namespace matmul {
namespace {

// Signed overflow is undefined in C++, so the wrapping arithmetic is done on the unsigned 32-bit
// images of the operands. Converting back to a signed type is modular since C++20.
element wrapping_add(element a, element b) noexcept {
    return static_cast<element>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

element wrapping_mul(element a, element b) noexcept {
    return static_cast<element>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace

void multiply(const matrix_m1& m1, const matrix_m2& m2, matrix_m3& m3) noexcept {
    for (std::size_t i = 0; i < m3_rows; ++i) {
        for (std::size_t j = 0; j < m3_cols; ++j) {
            for (std::size_t k = 0; k < m1_cols; ++k) {
                m3[i][j] = wrapping_add(m3[i][j], wrapping_mul(m1[i][k], m2[k][j]));
            }
        }
    }
}

}  // namespace matmul
