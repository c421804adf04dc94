#pragma once

#include <cstdint>
#include <limits>

// Arithmetic on figures that a file declares (widths, heights, byte counts),
// which may be as large as their fields allow: every sum and product that
// could wrap goes through these, over the compiler's overflow builtins, so
// that no bound is ever computed from a wrapped value.

// The largest figure: read as "no limit" where a limit is meant.
constexpr uint64_t kMostFigure = std::numeric_limits<uint64_t>::max();

// `a + b`, or kMostFigure where that does not fit.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kMostFigure : sum;
}

// `a * b`, or kMostFigure where that does not fit.
inline uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kMostFigure : product;
}

// `a * b` into `product`; false (and `product` unchanged) where it does not fit.
inline bool CheckedMultiply(uint64_t a, uint64_t b, uint64_t* product) {
    uint64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) {
        return false;
    }
    *product = result;
    return true;
}

// `a + b` into `sum`; false (and `sum` unchanged) where it does not fit.
inline bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* sum) {
    uint64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        return false;
    }
    *sum = result;
    return true;
}

inline uint64_t Least(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

inline uint64_t Most(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

// `value` (a figure worked out in floating point, where a header may declare
// 2^32 x 2^32 pixels) in whole units, clamped to 0 ... 2^62: far beyond any
// machine, and still room to add to without wrapping.
inline uint64_t FigureFromDouble(double value) {
    constexpr double kLargest = 4611686018427387904.0;  // 2^62
    if (!(value > 0)) {
        return 0;  // negative, or not a number
    }
    return value >= kLargest ? uint64_t{1} << 62 : static_cast<uint64_t>(value);
}
