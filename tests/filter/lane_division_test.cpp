// The vector engine's division, lane by lane on every vector target, against
// C++'s truncating division. Highway compiles the per-target part of this file
// once per target, like the engine itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tests/filter/lane_division_test.cpp"
// clang-format off
#include "filter/vector_targets.h"
#include <hwy/foreach_target.h>
#include <hwy/highway.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/lane_division-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kernpix {
namespace HWY_NAMESPACE {

// quotients[i] = sums[i] / |divisor| for `count` sums, a multiple of 64.
void DivideAll(const int16_t* sums, int16_t* quotients, size_t count, LaneDivisor divisor) {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<int16_t> d;
    const auto lanes = BroadcastLaneDivisor(d, divisor);
    for (size_t i = 0; i < count; i += hn::Lanes(d)) {
        hn::StoreU(DivideLanes(d, hn::LoadU(d, sums + i), lanes), d, quotients + i);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace kernpix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <gtest/gtest.h>

namespace kernpix {
HWY_EXPORT(DivideAll);
// (With one target the dispatch names its namespace, within kernpix.)
void DivideAllOnChosenTarget(const int16_t* sums, int16_t* quotients, size_t count,
                             LaneDivisor divisor) {
    HWY_DYNAMIC_DISPATCH(DivideAll)(sums, quotients, count, divisor);
}
}  // namespace kernpix

namespace {

// The largest sum magnitude that the vector lanes see: 255 times weights
// whose magnitudes add up to 127.
constexpr int kReach = 255 * 127;

// Every reachable sum, -kReach .. kReach, padded with zeros to a multiple of
// 64 lanes.
std::vector<int16_t> EverySum() {
    std::vector<int16_t> sums;
    for (int n = -kReach; n <= kReach; ++n) {
        sums.push_back(static_cast<int16_t>(n));
    }
    sums.resize((sums.size() + 63) / 64 * 64, 0);
    return sums;
}

// The vector targets built and supported here (the fallback never divides).
std::vector<int64_t> VectorTargets() {
    std::vector<int64_t> targets;
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        if (target != HWY_SCALAR && target != HWY_EMU128) {
            targets.push_back(target);
        }
    }
    return targets;
}

// Runs the division of `sums` by `magnitude` on `target`.
std::vector<int16_t> DivideOn(int64_t target, const std::vector<int16_t>& sums,
                              uint32_t magnitude) {
    std::vector<int16_t> quotients(sums.size());
    hwy::SetSupportedTargetsForTest(target);
    kernpix::DivideAllOnChosenTarget(sums.data(), quotients.data(), sums.size(),
                                     PrepareLaneDivisor(magnitude));
    hwy::SetSupportedTargetsForTest(0);
    return quotients;
}

TEST(LaneDivision, EveryReachableSumByEveryDivisorUpTo32768) {
    // Up to 2^15 the multiplier and shift vary with the divisor; above it the
    // multiplier is 0 (next test). The quotients are worked out without a
    // division: n / d rises by one every d steps of n.
    const std::vector<int16_t> sums = EverySum();
    const std::vector<int64_t> targets = VectorTargets();
    std::vector<int16_t> expected(sums.size(), 0);
    for (uint32_t magnitude = 1; magnitude <= 32768; ++magnitude) {
        int quotient = 0;
        uint32_t remainder = 0;
        for (int n = 0; n <= kReach; ++n) {
            expected[kReach + n] = static_cast<int16_t>(quotient);
            expected[kReach - n] = static_cast<int16_t>(-quotient);
            if (++remainder == magnitude) {
                remainder = 0;
                ++quotient;
            }
        }
        for (const int64_t target : targets) {
            const std::vector<int16_t> quotients = DivideOn(target, sums, magnitude);
            if (quotients != expected) {
                for (size_t i = 0; i < sums.size(); ++i) {
                    ASSERT_EQ(quotients[i], expected[i])
                        << hwy::TargetName(target) << ": " << sums[i] << " / " << magnitude;
                }
            }
        }
    }
}

TEST(LaneDivision, DivisorsBeyondEverySumGiveZero) {
    const std::vector<int16_t> sums = EverySum();
    const std::vector<int16_t> zeros(sums.size(), 0);
    // INT32_MIN's magnitude is 2^31.
    for (const uint32_t magnitude :
         {32769u, 32770u, 65535u, 65536u, 1u << 20, 2147483647u, 2147483648u}) {
        EXPECT_EQ(PrepareLaneDivisor(magnitude).multiplier, 0) << magnitude;
        for (const int64_t target : VectorTargets()) {
            EXPECT_EQ(DivideOn(target, sums, magnitude), zeros)
                << hwy::TargetName(target) << ", divisor " << magnitude;
        }
    }
}

}  // namespace

#endif  // HWY_ONCE
