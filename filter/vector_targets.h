#pragma once

// The instruction sets the vector engine is compiled for: on x86 Highway's
// targets SSSE3, SSE4 and AVX2, beside Highway's fallback, for which the
// engine takes its scalar loop; on arm64 NEON alone. AVX-512 is left out: no processor or emulator
// that the tests run on here executes it, and code that is never tested is
// not shipped. Every file that compiles or selects per-target code includes
// this header before any of Highway's (foreach_target.h first, then
// highway.h), so that all agree on the set.
#ifdef HWY_TARGETS
#error "include vector_targets.h before any Highway header"
#endif
#if defined(__aarch64__)
// On arm64, NEON only (Highway's baseline there): processors with SVE run the
// NEON code, which gives the same bytes, instead of SVE code of their own.
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#else
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
