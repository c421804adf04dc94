#pragma once

#include <FreeImage.h>

#include <array>
#include <cstdint>

// Nine weights in row-major order: weight 3r + c meets the pixel on scanline
// y + r - 1 at column x + c - 1, scanline y being the y-th in memory.
// FreeImage keeps scanline 0 at the bottom of the picture for every format,
// so weights 0 to 2 meet the row below the pixel on screen and weights 6 to 8
// the row above.
using KernelWeights = std::array<int32_t, 9>;

// Convolve3x3 makes a new bitmap of the same width, height and depth as
// `source`, which must be a FIT_BITMAP of 8 or 24 bits per pixel with its
// pixels loaded: any other bitmap (1, 4, 16 or 32 bits, another image type,
// a header without pixels) gives nullptr. Every byte channel of every pixel
// is filtered on its own:
//
//   out = clamp_0_255(sum(weight * neighbour) / divisor + offset)
//
// with neighbours outside the image read from the nearest edge pixel and the
// division truncating toward zero. Any weights and offset give the exact
// result (sums that could leave 32 bits are taken in 64); `divisor` must not
// be 0. An 8-bit result gets the source's palette; every result gets the
// source's resolution and nothing else of its metadata.
//
// Two loops compute the same bytes. The vector loop (convolve_vector.h: on
// x86 SSSE3, SSE4 or AVX2, chosen at run time; on arm64 NEON) takes every
// kernel whose weight magnitudes add up to 127 at most (all six numbered
// filters do), with any divisor and offset, on scanlines of at least 16 bytes
// (32 with AVX2). The scalar loop takes the rest: kernels with larger weights
// (with 32-bit sums, or 64-bit where 32 could overflow), narrower scanlines,
// x86 processors without SSSE3 and other architectures.
//
// Returns a bitmap that the caller releases with FreeImage_Unload, or nullptr
// when `source` is not such a bitmap or the result cannot be allocated.
FIBITMAP* Convolve3x3(FIBITMAP* source, const KernelWeights& weights, int32_t divisor,
                      int32_t offset);
