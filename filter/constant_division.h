#pragma once

#include <cstdint>

// Division by a divisor that stays the same for a whole image, done as a
// multiply and a shift instead of a hardware division per value. The result
// is exactly C++'s truncating int32_t division (-7 / 2 is -3) for every sum
// and every non-zero divisor, INT32_MIN included on either side; the one
// quotient C++ leaves undefined, INT32_MIN / -1, comes out as INT32_MIN.
//
// With 2^(l-1) < |divisor| <= 2^l, the shift is k = 31 + l and the multiplier
// m = floor(2^k / |divisor|) + 1, carrying the divisor's sign. For a non-zero
// sum, p = sum * m divided by 2^k misses the exact quotient sum / divisor by
// more than 0 and at most 1 / |divisor| (|sum| <= 2^31, and m * |divisor|
// exceeds 2^k by 1 to 2^l), away from zero on p's side. So p >> k, which
// rounds down, is the truncated quotient when p >= 0 and one below it when
// p < 0: adding p's sign bit gives exactly the truncated quotient. The
// multiplier stays below 2^32, so the product fits in int64_t.
struct ConstantDivisor {
    int64_t multiplier;
    uint32_t shift;
};

// `divisor` must not be 0.
inline ConstantDivisor PrepareConstantDivisor(int32_t divisor) {
    const int64_t magnitude = divisor < 0 ? -int64_t{divisor} : int64_t{divisor};
    uint32_t l = 0;  // the smallest l with |divisor| <= 2^l
    while ((int64_t{1} << l) < magnitude) {
        ++l;
    }
    const uint32_t shift = 31 + l;
    const int64_t multiplier = (int64_t{1} << shift) / magnitude + 1;
    return ConstantDivisor{divisor < 0 ? -multiplier : multiplier, shift};
}

// The shift of a negative product must round toward minus infinity, as the
// arithmetic shift of every compiler this builds with does (and C++20
// requires).
static_assert((int64_t{-3} >> 1) == -2, "arithmetic right shift expected");

inline int32_t DivideTruncating(int32_t sum, const ConstantDivisor& divisor) {
    const int64_t product = int64_t{sum} * divisor.multiplier;
    const int64_t negative = static_cast<int64_t>(static_cast<uint64_t>(product) >> 63);
    return static_cast<int32_t>((product >> divisor.shift) + negative);
}
