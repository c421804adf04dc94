#include "convolve.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Clamps a filtered value into the byte range: below 0 gives 0, above 255
// gives 255, anything else passes unchanged.
BYTE ClampToByte(int64_t value) {
    return static_cast<BYTE>(std::clamp<int64_t>(value, 0, 255));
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

    // Nine taps of any int32 weight times 255 need more than 32 bits, and so
    // can the quotient plus the offset; 64 bits hold both without overflow.
    std::array<int64_t, 3> sums{};
    for (int64_t y = 0; y < height; ++y) {
        BYTE* out = result_bits + y * result_pitch;
        for (int64_t x = 0; x < width; ++x) {
            sums.fill(0);
            for (int64_t r = 0; r < 3; ++r) {
                const BYTE* row = source_bits + ClampIndex(y + r - 1, height) * source_pitch;
                for (int64_t c = 0; c < 3; ++c) {
                    const BYTE* pixel = row + ClampIndex(x + c - 1, width) * channels;
                    const int64_t weight = weights[static_cast<size_t>(3 * r + c)];
                    for (int64_t e = 0; e < channels; ++e) {
                        sums[static_cast<size_t>(e)] += pixel[e] * weight;
                    }
                }
            }
            for (int64_t e = 0; e < channels; ++e) {
                // C++ integer division truncates toward zero: -3 / 2 is -1.
                const int64_t quotient = sums[static_cast<size_t>(e)] / divisor;
                out[x * channels + e] = ClampToByte(quotient + offset);
            }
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
