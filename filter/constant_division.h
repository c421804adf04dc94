#pragma once

#include <cstdint>

// Division by a divisor that stays the same for a whole image, done as a
// multiply and a shift instead of a hardware division per value. The result
// is exactly C++'s truncating int32_t division (-7 / 2 is -3) for every sum
// and every non-zero divisor, INT32_MIN included on either side; the one
// quotient C++ leaves undefined, INT32_MIN / -1, comes out as INT32_MIN.
//
// The magnitude |sum| (at most 2^31) is divided by |divisor| and the sign put
// back afterwards. With 2^(l-1) < |divisor| <= 2^l, the multiplier is
// ceil(2^(31+l) / |divisor|) and the shift 31 + l: the multiplier overshoots
// 2^(31+l) / |divisor| by less than 1, so for |sum| <= 2^31 the product
// overshoots |sum| / |divisor| by less than 1 / |divisor|, too little to reach
// the next integer, and the shift returns the exact quotient. The multiplier
// stays below 2^32, so the product fits in 64 bits.
struct ConstantDivisor {
    uint64_t multiplier;
    uint32_t shift;
    uint32_t divisor_sign;  // all ones when the divisor is negative, else 0
};

// `divisor` must not be 0.
inline ConstantDivisor PrepareConstantDivisor(int32_t divisor) {
    const uint64_t magnitude = divisor < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{divisor})
                                           : static_cast<uint64_t>(divisor);
    uint32_t l = 0;  // the smallest l with |divisor| <= 2^l
    while ((uint64_t{1} << l) < magnitude) {
        ++l;
    }
    const uint32_t shift = 31 + l;
    const uint64_t multiplier = ((uint64_t{1} << shift) + magnitude - 1) / magnitude;
    return ConstantDivisor{multiplier, shift, divisor < 0 ? ~uint32_t{0} : 0};
}

inline int32_t DivideTruncating(int32_t sum, const ConstantDivisor& divisor) {
    // Unsigned arithmetic throughout: |INT32_MIN| does not fit in int32_t.
    const uint32_t sum_sign = sum < 0 ? ~uint32_t{0} : 0;
    const uint64_t magnitude = (static_cast<uint32_t>(sum) ^ sum_sign) - sum_sign;
    const uint32_t quotient =
        static_cast<uint32_t>((magnitude * divisor.multiplier) >> divisor.shift);
    const uint32_t sign = sum_sign ^ divisor.divisor_sign;
    return static_cast<int32_t>((quotient ^ sign) - sign);
}
