// Per-target part of the lane division (lane_division.h has the method and
// its proof). Included once per instruction set through Highway's
// foreach_target.h, hence the toggling guard instead of #pragma once.
#if defined(KERNPIX_FILTER_LANE_DIVISION_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KERNPIX_FILTER_LANE_DIVISION_INL_H_
#undef KERNPIX_FILTER_LANE_DIVISION_INL_H_
#else
#define KERNPIX_FILTER_LANE_DIVISION_INL_H_
#endif

#include <hwy/highway.h>

#include "lane_division.h"

HWY_BEFORE_NAMESPACE();
namespace kernpix {
namespace HWY_NAMESPACE {

// The divisor's multiplier in every lane, and its shift.
template <class D>
struct LaneDivisorVector {
    hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::RebindToUnsigned<D>> multiplier;
    int shift;
};

template <class D>
HWY_INLINE LaneDivisorVector<D> BroadcastLaneDivisor(D, const LaneDivisor& divisor) {
    namespace hn = hwy::HWY_NAMESPACE;
    return LaneDivisorVector<D>{hn::Set(hn::RebindToUnsigned<D>(), divisor.multiplier),
                                divisor.shift};
}

// The truncated quotient of each int16_t lane of `sums` (|sum| <= 32385) by
// the divisor's magnitude.
template <class D>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> DivideLanes(D d, hwy::HWY_NAMESPACE::Vec<D> sums,
                                                  const LaneDivisorVector<D>& divisor) {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::RebindToUnsigned<D> du;
    const auto magnitude = hn::BitCast(du, hn::Abs(sums));
    const auto quotient = hn::BitCast(
        d, hn::ShiftRightSame(hn::MulHigh(hn::Add(magnitude, magnitude), divisor.multiplier),
                              divisor.shift));
    // All ones for a negative sum, else zero: (q ^ sign) - sign negates q there.
    const auto sign = hn::ShiftRight<15>(sums);
    return hn::Sub(hn::Xor(quotient, sign), sign);
}

}  // namespace HWY_NAMESPACE
}  // namespace kernpix
HWY_AFTER_NAMESPACE();

#endif  // KERNPIX_FILTER_LANE_DIVISION_INL_H_
