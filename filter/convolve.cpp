#include "convolve.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "constant_division.h"

namespace {

// Clamps a filtered value into the byte range: below 0 gives 0, above 255
// gives 255, anything else passes unchanged.
BYTE ClampToByte(int32_t value) {
    return static_cast<BYTE>(std::clamp<int32_t>(value, 0, 255));
}

// Border replication: a coordinate outside 0 .. size-1 reads the nearest edge.
int64_t ClampIndex(int64_t index, int64_t size) {
    return std::clamp<int64_t>(index, 0, size - 1);
}

}  // namespace

FIBITMAP* Convolve3x3(FIBITMAP* source, const KernelWeights& weights, int32_t divisor,
                      int32_t offset) {
    const int64_t width = FreeImage_GetWidth(source);
    const int64_t height = FreeImage_GetHeight(source);
    const int64_t source_pitch = FreeImage_GetPitch(source);
    const unsigned bpp = FreeImage_GetBPP(source);
    const int64_t channels = bpp / 8;

    FIBITMAP* result = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                          static_cast<int>(bpp), 0, 0, 0);
    if (result == nullptr) {
        return nullptr;
    }
    const int64_t result_pitch = FreeImage_GetPitch(result);
    const BYTE* source_bits = FreeImage_GetBits(source);
    BYTE* result_bits = FreeImage_GetBits(result);
    const ConstantDivisor division = PrepareConstantDivisor(divisor);
    const int32_t w0 = weights[0], w1 = weights[1], w2 = weights[2];
    const int32_t w3 = weights[3], w4 = weights[4], w5 = weights[5];
    const int32_t w6 = weights[6], w7 = weights[7], w8 = weights[8];

    // Each scanline is walked byte by byte: the same channel of the pixel to
    // the left or right lies `channels` bytes away, clamped to the first and
    // last pixel of the scanline.
    const int64_t row_bytes = width * channels;
    for (int64_t y = 0; y < height; ++y) {
        const BYTE* above = source_bits + ClampIndex(y - 1, height) * source_pitch;
        const BYTE* middle = source_bits + y * source_pitch;
        const BYTE* below = source_bits + ClampIndex(y + 1, height) * source_pitch;
        BYTE* out = result_bits + y * result_pitch;
        for (int64_t i = 0; i < row_bytes; ++i) {
            const int64_t left = i >= channels ? i - channels : i;
            const int64_t right = i + channels < row_bytes ? i + channels : i;
            const int32_t sum = w0 * above[left] + w1 * above[i] + w2 * above[right] +
                                w3 * middle[left] + w4 * middle[i] + w5 * middle[right] +
                                w6 * below[left] + w7 * below[i] + w8 * below[right];
            out[i] = ClampToByte(DivideTruncating(sum, division) + offset);
        }
    }

    if (bpp == 8) {
        std::memcpy(FreeImage_GetPalette(result), FreeImage_GetPalette(source),
                    256 * sizeof(RGBQUAD));
    }
    FreeImage_SetDotsPerMeterX(result, FreeImage_GetDotsPerMeterX(source));
    FreeImage_SetDotsPerMeterY(result, FreeImage_GetDotsPerMeterY(source));
    return result;
}
