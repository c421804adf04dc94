#include "filter/vector_dispatch.h"

// The same set of targets as the engine: this header comes before Highway's.
// clang-format off
#include "filter/vector_targets.h"
#include <hwy/detect_targets.h>
// clang-format on

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

namespace {

#if HWY_ARCH_X86

struct CpuidWords {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

CpuidWords Cpuid(uint32_t leaf) {
    CpuidWords words{};
    __cpuid_count(leaf, 0, words.eax, words.ebx, words.ecx, words.edx);
    return words;
}

bool Bit(uint32_t word, int bit) {
    return (word >> bit & 1) != 0;
}

// The state components that the operating system saves on a context switch
// (XCR0); only to be read when CPUID reports OSXSAVE. The instruction's bytes
// stand for xgetbv, which the compiler accepts only with -mxsave.
uint32_t SavedStateComponents() {
    uint32_t low = 0;
    uint32_t high = 0;
    asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

int64_t X86Targets() {
    const uint32_t highest_leaf = Cpuid(0).eax;
    const CpuidWords basic = Cpuid(1);
    const bool sse3_group = Bit(basic.edx, 25) && Bit(basic.edx, 26) &&  // SSE, SSE2
                            Bit(basic.ecx, 0) && Bit(basic.ecx, 9);      // SSE3, SSSE3
    const bool sse4_group = sse3_group && Bit(basic.ecx, 19) && Bit(basic.ecx, 20) &&  // SSE4.1, 4.2
                            Bit(basic.ecx, 1) && Bit(basic.ecx, 25);  // CLMUL, AES

    bool lzcnt = false;
    if (Cpuid(0x80000000u).eax >= 0x80000001u) {
        lzcnt = Bit(Cpuid(0x80000001u).ecx, 5);
    }
    bool avx2 = false;
    bool bmi = false;
    if (highest_leaf >= 7) {
        const CpuidWords structured = Cpuid(7);
        avx2 = Bit(structured.ebx, 5);
        bmi = Bit(structured.ebx, 3) && Bit(structured.ebx, 8);  // BMI1, BMI2
    }
#ifdef HWY_DISABLE_BMI2_FMA
    bmi = true;
    const bool fma = true;
#else
    const bool fma = Bit(basic.ecx, 12);
#endif
#ifdef HWY_DISABLE_F16C
    const bool f16c = true;
#else
    const bool f16c = Bit(basic.ecx, 29);
#endif
    // Without OSXSAVE the operating system does not save the YMM registers,
    // and AVX instructions fault. Highway 1.0.3 reads XCR0 only when OSXSAVE
    // is reported, and otherwise takes AVX2 all the same (as under a Linux
    // booted with noxsave); here such a system gets SSE4.
    const bool ymm_saved = Bit(basic.ecx, 27) && (SavedStateComponents() & 0x6u) == 0x6u;
    const bool avx2_group = sse4_group && Bit(basic.ecx, 28) && avx2 && bmi && fma && f16c &&
                            lzcnt && ymm_saved;

    return (sse3_group ? HWY_SSSE3 : 0) | (sse4_group ? HWY_SSE4 : 0) |
           (avx2_group ? HWY_AVX2 : 0);
}

#endif  // HWY_ARCH_X86

}  // namespace

int64_t ProcessorTargets() {
    int64_t targets = HWY_STATIC_TARGET | HWY_EMU128 | HWY_SCALAR;
#if HWY_ARCH_X86
    targets |= X86Targets();
#elif HWY_ARCH_ARM_A64
    targets |= HWY_NEON;
#endif
    return targets;
}
