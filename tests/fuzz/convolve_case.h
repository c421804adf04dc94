#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/convolve.h"

// One input of the convolution fuzz target, decoded from the fuzzer's bytes:
//
//   byte 0      width - 1 (taken modulo kMaxSide)
//   byte 1      height - 1 (taken modulo kMaxSide)
//   byte 2      depth: odd for 24 bits per pixel, even for 8
//   then        nine weights, divisor, offset and filter number, each a
//               little-endian int32 (missing bytes read as 0)
//   the rest    the bitmap's bytes, scanline slack included, repeated as often
//               as needed to fill it (all zero when there are none)
struct ConvolveCase {
    int width;
    int height;
    int bpp;
    KernelWeights weights;
    int32_t divisor;  // as given; 0 is replaced by 1 when the case is run
    int32_t offset;
    int32_t number;
    std::vector<uint8_t> pixels;
};

constexpr int kMaxSide = 64;

ConvolveCase ParseConvolveCase(const uint8_t* data, size_t size);

// The bytes that ParseConvolveCase reads back as `value` (for the seeds).
std::vector<uint8_t> SerializeConvolveCase(const ConvolveCase& value);
