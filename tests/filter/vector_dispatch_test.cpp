// The engine's choice of instruction set against Highway's own: libhwy (linked
// by this test only) detects the processor's targets by its rules, and the
// engine must reach the same answer without it. .ci/cpu-targets.sh runs this
// under qemu as processors that lack one feature or another.
#include <gtest/gtest.h>

#include <cstdint>

// clang-format off
#include "filter/vector_targets.h"  // the engine's set of targets, before Highway's headers
#include <hwy/targets.h>
// clang-format on

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

#include "filter/convolve_vector.h"

namespace {

// Whether the operating system saves the YMM registers: CPUID reports
// OSXSAVE. (Without it, Highway 1.0.3 would still take AVX2.)
bool OperatingSystemSavesExtendedState() {
#if HWY_ARCH_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    return (ecx >> 27 & 1) != 0;
#else
    return true;
#endif
}

// The compiled targets that Highway's dispatch would run here, as a mask: its
// detected targets among those compiled, or the compiler's baseline, to which
// it falls back when it detects none of them.
int64_t HighwaysRunnableTargets() {
    int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
    if (targets == 0) {
        targets = HWY_STATIC_TARGET;
    }
    if (!OperatingSystemSavesExtendedState()) {
        targets &= ~HWY_AVX2;
    }
    return targets;
}

// Highway's set always holds its fallback, so this also catches an engine
// that leaves its scalar loop out of the runnable targets (and with it out of
// the tests on every target).
TEST(VectorDispatch, RunsTheTargetsHighwaysOwnDispatchWould) {
    EXPECT_EQ(RunnableVectorTargets(), HighwaysRunnableTargets())
        << "the engine's targets: 0x" << std::hex << RunnableVectorTargets()
        << ", Highway's: 0x" << HighwaysRunnableTargets();
    const int64_t runnable = HighwaysRunnableTargets();
    // Highway's lower bits are the better targets.
    EXPECT_STREQ(VectorTargetName(), hwy::TargetName(runnable & -runnable));
}

TEST(VectorDispatch, AForcedTargetIsUsedUntilReleased) {
    const char* own = VectorTargetName();
    const int64_t runnable = RunnableVectorTargets();
    for (int64_t left = runnable; left != 0; left &= left - 1) {
        const int64_t target = left & -left;
        ForceVectorTarget(target);
        EXPECT_STREQ(VectorTargetName(), hwy::TargetName(target));
    }
    ForceVectorTarget(0);
    EXPECT_STREQ(VectorTargetName(), own);
}

}  // namespace
