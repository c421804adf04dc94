#pragma once

#include <cstdint>

#include "filter/convolve.h"
#include "filter/lane_division.h"

// The vector engine: the same convolution as the scalar loop in convolve.cpp,
// for kernels whose values fit 16-bit lanes, on the best instruction set the
// processor offers: on x86 SSSE3, SSE4 or AVX2, chosen at run time; on arm64
// NEON, which every arm64 processor has (those with SVE too; see
// vector_targets.h).

// A kernel prepared for the vector lanes. The divisor's sign is folded into
// the weights (s / d = -s / -d, both truncating toward zero), so the lanes
// divide by its magnitude only.
struct VectorKernel {
    int8_t weights[9];
    LaneDivisor division;
    int16_t offset;  // the offset saturated to int16_t, which changes no result
};

// Fills `kernel` and returns true when the vector lanes give the exact result
// for these values: after the divisor's sign is folded in, the weights'
// magnitudes add up to 127 at most. Then every product pair and every sum
// stays within 255 * 127 = 32385, inside int16_t, for any divisor and offset.
bool PrepareVectorKernel(const KernelWeights& weights, int32_t divisor, int32_t offset,
                         VectorKernel* kernel);

// One bitmap's pixels for the vector engine: scanline y starts y * pitch
// bytes after `bits`, and its first width * channels bytes are pixels.
struct VectorPixels {
    const uint8_t* source;
    int64_t source_pitch;
    uint8_t* result;
    int64_t result_pitch;
    int64_t width;
    int64_t height;
    int64_t channels;  // 1 or 3
};

// Filters every scanline of `pixels` with `kernel`, byte for byte as the
// scalar loop would, and returns true; or does nothing and returns false when
// the processor has no usable vector instructions (an x86 one without SSSE3,
// or another architecture than x86 and arm64) or a scanline is narrower than
// one vector (16 bytes, 32 with AVX2). Reads only the pixel bytes of the
// source and writes only those of the result.
bool ConvolveWithVectors(const VectorKernel& kernel, const VectorPixels& pixels);

// The name of the instruction set that ConvolveWithVectors uses on this
// processor, as Highway names it ("AVX2", "SSE4", "SSSE3", "NEON"; "SCALAR"
// or "EMU128" where it declines every image).
const char* VectorTargetName();

// The instruction sets that the engine is built for and this processor runs,
// as a mask of Highway's target bits (HWY_AVX2, ...; the fallback included).
int64_t RunnableVectorTargets();

// For the tests and benchmarks: makes ConvolveWithVectors and
// VectorTargetName use `target` (one bit of RunnableVectorTargets()) from now
// on; 0 gives the engine back its own choice. Not thread-safe: call it while
// nothing filters.
void ForceVectorTarget(int64_t target);
