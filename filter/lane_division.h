#pragma once

#include <cstdint>

// Exact truncating division of the vector engine's 16-bit sums by a divisor
// that stays the same for a whole image, as one unsigned 16-bit multiply-high
// and one shift per lane.
//
// The engine first folds the divisor's sign into the weights (s / d is
// -s / -d, both truncating), so only |d| is divided by here, and it only
// divides sums with |s| <= 32385 = 255 * 127 (the sums of weights whose
// magnitudes add up to 127 at most). For such a sum, n = |s|, and
//
//   l = the smallest l with |d| <= 2^l,   m = ceil(2^(15+l) / |d|),
//   q = mulhi_u16(2n, m) >> l = floor(2n * m / 2^(16+l)) = floor(n * m / 2^(15+l))
//
// (the two floors combine because both divide by powers of two). Proof that
// q = floor(n / |d|) for |d| <= 2^15 (so l <= 15):
// - The operands fit: 2n <= 64770 < 2^16, and m < 2^16, because |d| = 2^l
//   gives m = 2^15, and for 2^(l-1) < |d| < 2^l, 2^(15+l) / |d| > 2^16 - 1
//   would need |d| < 2^(l-1) * 2^16 / (2^16 - 1) < 2^(l-1) + 1, which no
//   integer |d| > 2^(l-1) meets.
// - Write m * |d| = 2^(15+l) + e, where 0 <= e < |d| <= 2^l (m rounds up by
//   less than one), and n = Q * |d| + r with 0 <= r < |d|. Then
//     n * m / 2^(15+l) = n / |d| + n * e / (|d| * 2^(15+l))
//                      = Q + (r + n * e / 2^(15+l)) / |d|.
//   Since n < 2^15 and e < 2^l, n * e / 2^(15+l) < 1 <= |d| - r, so the
//   fraction lies in [0, 1) and the floor is Q exactly.
// Doubling n is what lets |d| = 1 work: its multiplier 2^15 keeps the
// product's high half exactly n. The sign comes back afterwards (q for a
// positive sum, -q for a negative one, 0 for 0), which is truncation toward
// zero. A divisor with |d| > 2^15 exceeds every such sum, so every quotient is
// 0: its multiplier is 0 (this covers INT32_MIN).
struct LaneDivisor {
    uint16_t multiplier;
    int shift;
};

// `magnitude` is |divisor|, 1 .. 2^31.
inline LaneDivisor PrepareLaneDivisor(uint32_t magnitude) {
    constexpr uint32_t kLargest = uint32_t{1} << 15;
    if (magnitude > kLargest) {
        return LaneDivisor{0, 0};
    }
    int shift = 0;
    while ((uint32_t{1} << shift) < magnitude) {
        ++shift;
    }
    const uint32_t scaled = uint32_t{1} << (15 + shift);
    const uint32_t multiplier = (scaled + magnitude - 1) / magnitude;
    return LaneDivisor{static_cast<uint16_t>(multiplier), shift};
}
