#pragma once

#include <cstdint>

// Which instruction sets this processor can run, told apart by the rules that
// Highway 1.0.3 applies at run time (hwy/targets.cc), so that kernpix picks
// the same per-target code as Highway's own dispatch would without linking
// libhwy: that library calibrates a timer each time a process loads it, which
// costs more than filtering a small picture.

// Returns the Highway targets (the bits of hwy/detect_targets.h) that this
// processor and its operating system can run, of those the engine can be
// built for (vector_targets.h):
// - x86: SSSE3 needs SSE, SSE2, SSE3 and SSSE3; SSE4 adds SSE4.1, SSE4.2,
//   CLMUL and AES; AVX2 adds AVX, AVX2, BMI1, BMI2, FMA, F16C and LZCNT, and
//   an operating system that saves the XMM and YMM registers (OSXSAVE, with
//   bits 1 and 2 of XCR0 set; Highway 1.0.3 reads XCR0 only when OSXSAVE is
//   reported and otherwise takes AVX2 all the same, where this gives SSE4);
// - arm64: NEON, which every arm64 processor has;
// - always: the compiler's baseline (HWY_STATIC_TARGET) and Highway's
//   portable fallbacks (HWY_EMU128, HWY_SCALAR).
// Asks the processor each time (a few CPUID instructions on x86): callers
// keep the answer.
int64_t ProcessorTargets();
