#include "filter/convolve.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/constant_division.h"
#include "filter/convolve_vector.h"

namespace {

// Where the pixels of one bitmap lie in memory.
struct Pixels {
    BYTE* bits;
    int64_t pitch;
};

// Everything the per-value arithmetic needs, prepared once per call.
struct PreparedKernel {
    KernelWeights weights;
    ConstantDivisor division;
    int32_t divisor;
    int32_t offset;
};

// Clamps a filtered value into the byte range: below 0 gives 0, above 255
// gives 255, anything else passes unchanged.
template <typename Value>
BYTE ClampToByte(Value value) {
    return static_cast<BYTE>(std::clamp<Value>(value, 0, 255));
}

// The quotient of a sum that fits in 32 bits: a multiply and a shift.
int32_t Quotient(int32_t sum, const PreparedKernel& k) {
    return DivideTruncating(sum, k.division);
}

// The quotient of a sum that needs 64 bits (only extreme kernels get there).
int64_t Quotient(int64_t sum, const PreparedKernel& k) {
    return sum / k.divisor;
}

// Whether every sum, quotient and quotient plus offset of this kernel fits in
// 32 bits: a sum's magnitude is at most 255 times the weights' magnitudes,
// and a quotient's is at most the sum's.
bool FitsIn32Bits(const KernelWeights& weights, int32_t offset) {
    int64_t largest = 0;
    for (const int32_t weight : weights) {
        largest += 255 * (weight < 0 ? -int64_t{weight} : int64_t{weight});
    }
    const int64_t offset_size = offset < 0 ? -int64_t{offset} : int64_t{offset};
    return largest + offset_size <= INT32_MAX;
}

// Border replication: a coordinate outside 0 .. size-1 reads the nearest edge.
int64_t ClampIndex(int64_t index, int64_t size) {
    return std::clamp<int64_t>(index, 0, size - 1);
}

// The single pass over the destination. The channel count is a compile-time
// constant so that the clamped left and right columns are worked out once per
// pixel and the channel loop unrolls; the loop itself is the same for both
// depths. Sums are `Sum`: int32_t for every kernel whose values fit, int64_t
// for the others, which would overflow.
template <int64_t kChannels, typename Sum>
void ConvolvePixels(const Pixels& source, const Pixels& result, int64_t width, int64_t height,
                    const PreparedKernel& k) {
    const KernelWeights& w = k.weights;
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
                const Sum sum = Sum{w[0]} * above[left + e] + Sum{w[1]} * above[centre + e] +
                                Sum{w[2]} * above[right + e] + Sum{w[3]} * middle[left + e] +
                                Sum{w[4]} * middle[centre + e] + Sum{w[5]} * middle[right + e] +
                                Sum{w[6]} * below[left + e] + Sum{w[7]} * below[centre + e] +
                                Sum{w[8]} * below[right + e];
                out[centre + e] = ClampToByte(Quotient(sum, k) + k.offset);
            }
        }
    }
}

// The scalar loop for every kernel and scanline that the vector engine
// declines, with 32-bit sums where they cannot overflow and 64-bit ones
// where they could.
void ConvolveWithScalars(const Pixels& from, const Pixels& to, int64_t width, int64_t height,
                         unsigned bpp, const KernelWeights& weights, int32_t divisor,
                         int32_t offset) {
    const PreparedKernel kernel{weights, PrepareConstantDivisor(divisor), divisor, offset};
    const bool narrow = FitsIn32Bits(weights, offset);
    if (bpp == 8 && narrow) {
        ConvolvePixels<1, int32_t>(from, to, width, height, kernel);
    } else if (bpp == 8) {
        ConvolvePixels<1, int64_t>(from, to, width, height, kernel);
    } else if (narrow) {
        ConvolvePixels<3, int32_t>(from, to, width, height, kernel);
    } else {
        ConvolvePixels<3, int64_t>(from, to, width, height, kernel);
    }
}

}  // namespace

FIBITMAP* Convolve3x3(FIBITMAP* source, const KernelWeights& weights, int32_t divisor,
                      int32_t offset) {
    const int64_t width = FreeImage_GetWidth(source);
    const int64_t height = FreeImage_GetHeight(source);
    const unsigned bpp = FreeImage_GetBPP(source);
    // Both loops read one byte per channel, and take any depth but 8 for 24.
    if (FreeImage_GetImageType(source) != FIT_BITMAP || (bpp != 8 && bpp != 24) ||
        !FreeImage_HasPixels(source)) {
        return nullptr;
    }

    FIBITMAP* result = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                          static_cast<int>(bpp), 0, 0, 0);
    if (result == nullptr) {
        return nullptr;
    }
    const Pixels from{FreeImage_GetBits(source), FreeImage_GetPitch(source)};
    const Pixels to{FreeImage_GetBits(result), FreeImage_GetPitch(result)};
    VectorKernel vector_kernel;
    const bool vectorised =
        PrepareVectorKernel(weights, divisor, offset, &vector_kernel) &&
        ConvolveWithVectors(vector_kernel, VectorPixels{from.bits, from.pitch, to.bits, to.pitch,
                                                        width, height, bpp / 8});
    if (!vectorised) {
        ConvolveWithScalars(from, to, width, height, bpp, weights, divisor, offset);
    }

    if (bpp == 8) {
        std::memcpy(FreeImage_GetPalette(result), FreeImage_GetPalette(source),
                    256 * sizeof(RGBQUAD));
    }
    FreeImage_SetDotsPerMeterX(result, FreeImage_GetDotsPerMeterX(source));
    FreeImage_SetDotsPerMeterY(result, FreeImage_GetDotsPerMeterY(source));
    return result;
}
