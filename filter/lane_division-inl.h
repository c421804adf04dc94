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

#include "filter/lane_division.h"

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

// -q where s < 0, 0 where s = 0, q elsewhere: psignw on x86 (Highway 1.0.3 has
// no operation for it), else (q ^ m) - m with m all ones where s < 0.
// (q is 0 where s is.)
#if !HWY_ARCH_X86 || HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
template <class V>
HWY_INLINE V WithSignOf(V q, V s) {
    namespace hn = hwy::HWY_NAMESPACE;
    const V negative = hn::ShiftRight<15>(s);
    return hn::Sub(hn::Xor(q, negative), negative);
}
#else
template <size_t N>
HWY_INLINE hwy::HWY_NAMESPACE::Vec128<int16_t, N> WithSignOf(
    hwy::HWY_NAMESPACE::Vec128<int16_t, N> q, hwy::HWY_NAMESPACE::Vec128<int16_t, N> s) {
    return hwy::HWY_NAMESPACE::Vec128<int16_t, N>{_mm_sign_epi16(q.raw, s.raw)};
}
#if HWY_TARGET == HWY_AVX2
HWY_INLINE hwy::HWY_NAMESPACE::Vec256<int16_t> WithSignOf(hwy::HWY_NAMESPACE::Vec256<int16_t> q,
                                                          hwy::HWY_NAMESPACE::Vec256<int16_t> s) {
    return hwy::HWY_NAMESPACE::Vec256<int16_t>{_mm256_sign_epi16(q.raw, s.raw)};
}
#endif
#endif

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
    return WithSignOf(quotient, sums);
}

}  // namespace HWY_NAMESPACE
}  // namespace kernpix
HWY_AFTER_NAMESPACE();

#endif  // KERNPIX_FILTER_LANE_DIVISION_INL_H_
