// The three fixed-shape integer matrices of the program and the routine that multiplies them.
//
// The shapes are compile-time constants rather than parameters: the program only ever multiplies
// a 2x3 matrix by a 3x4 one, so nothing checks sizes at run time and no shape travels with the
// data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace matmul {

// Elements are signed 32-bit; products and sums wrap modulo 2^32.
using element = std::int32_t;

inline constexpr std::size_t m1_rows = 2;
inline constexpr std::size_t m1_cols = 3;
// The shared dimension: columns of m1 are rows of m2.
inline constexpr std::size_t m2_rows = m1_cols;
inline constexpr std::size_t m2_cols = 4;
inline constexpr std::size_t m3_rows = m1_rows;
inline constexpr std::size_t m3_cols = m2_cols;

template <std::size_t Rows, std::size_t Cols>
using matrix = std::array<std::array<element, Cols>, Rows>;

using matrix_m1 = matrix<m1_rows, m1_cols>;
using matrix_m2 = matrix<m2_rows, m2_cols>;
using matrix_m3 = matrix<m3_rows, m3_cols>;

// Adds the product m1 * m2 into m3, element by element in row-major order. It accumulates rather
// than assigns: a caller that wants the plain product passes a zeroed m3.
void multiply(const matrix_m1& m1, const matrix_m2& m2, matrix_m3& m3) noexcept;

}  // namespace matmul
