#include "convolve.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "constant_division.h"

namespace {

// Where the pixels of one bitmap lie in memory.
struct Pixels {
    BYTE* bits;
    int64_t pitch;
};

// Everything the per-value arithmetic needs, prepared once per call.
struct PreparedKernel {
    int32_t w0, w1, w2, w3, w4, w5, w6, w7, w8;
    ConstantDivisor division;
    int32_t offset;
};

// Clamps a filtered value into the byte range: below 0 gives 0, above 255
// gives 255, anything else passes unchanged.
BYTE ClampToByte(int32_t value) {
    return static_cast<BYTE>(std::clamp<int32_t>(value, 0, 255));
}

// Border replication: a coordinate outside 0 .. size-1 reads the nearest edge.
int64_t ClampIndex(int64_t index, int64_t size) {
    return std::clamp<int64_t>(index, 0, size - 1);
}

// The single pass over the destination. The channel count is a compile-time
// constant so that the clamped left and right columns are worked out once per
// pixel and the channel loop unrolls; the loop itself is the same for both
// depths.
template <int64_t kChannels>
void ConvolvePixels(const Pixels& source, const Pixels& result, int64_t width, int64_t height,
                    const PreparedKernel& k) {
    const int64_t last = width - 1;
    for (int64_t y = 0; y < height; ++y) {
        const BYTE* above = source.bits + ClampIndex(y - 1, height) * source.pitch;
        const BYTE* middle = source.bits + y * source.pitch;
        const BYTE* below = source.bits + ClampIndex(y + 1, height) * source.pitch;
        BYTE* out = result.bits + y * result.pitch;
        for (int64_t x = 0; x < width; ++x) {
            const int64_t left = (x > 0 ? x - 1 : 0) * kChannels;
            const int64_t centre = x * kChannels;
            const int64_t right = (x < last ? x + 1 : last) * kChannels;
            #pragma GCC unroll 3
            for (int64_t e = 0; e < kChannels; ++e) {
                const int32_t sum =
                    k.w0 * above[left + e] + k.w1 * above[centre + e] + k.w2 * above[right + e] +
                    k.w3 * middle[left + e] + k.w4 * middle[centre + e] + k.w5 * middle[right + e] +
                    k.w6 * below[left + e] + k.w7 * below[centre + e] + k.w8 * below[right + e];
                out[centre + e] = ClampToByte(DivideTruncating(sum, k.division) + k.offset);
            }
        }
    }
}

}  // namespace

FIBITMAP* Convolve3x3(FIBITMAP* source, const KernelWeights& weights, int32_t divisor,
                      int32_t offset) {
    const int64_t width = FreeImage_GetWidth(source);
    const int64_t height = FreeImage_GetHeight(source);
    const unsigned bpp = FreeImage_GetBPP(source);

    FIBITMAP* result = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                          static_cast<int>(bpp), 0, 0, 0);
    if (result == nullptr) {
        return nullptr;
    }
    const Pixels from{FreeImage_GetBits(source), FreeImage_GetPitch(source)};
    const Pixels to{FreeImage_GetBits(result), FreeImage_GetPitch(result)};
    const PreparedKernel kernel{
        weights[0], weights[1], weights[2], weights[3], weights[4],
        weights[5], weights[6], weights[7], weights[8], PrepareConstantDivisor(divisor),
        offset};
    if (bpp == 8) {
        ConvolvePixels<1>(from, to, width, height, kernel);
    } else {
        ConvolvePixels<3>(from, to, width, height, kernel);
    }

    if (bpp == 8) {
        std::memcpy(FreeImage_GetPalette(result), FreeImage_GetPalette(source),
                    256 * sizeof(RGBQUAD));
    }
    FreeImage_SetDotsPerMeterX(result, FreeImage_GetDotsPerMeterX(source));
    FreeImage_SetDotsPerMeterY(result, FreeImage_GetDotsPerMeterY(source));
    return result;
}
