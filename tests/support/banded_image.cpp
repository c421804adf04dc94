#include "banded_image.h"

#include <gtest/gtest.h>

#include "test_images.h"

BYTE BandPatternByte(int x, int y) {
    return static_cast<BYTE>(x * 7 + y * 13 + ((int64_t{x} * (y + 1)) >> 3));
}

bool InBand(int y, int height) {
    return y < kBandScanlines || y >= height - kBandScanlines;
}

namespace {

// Scanlines first .. first + count - 1 of the banded image as a bitmap of
// their own.
Bitmap Crop(int width, int height, int first, int count) {
    Bitmap crop = MakeBitmap(width, count, 8);
    for (int i = 0; i < count; ++i) {
        BYTE* line = FreeImage_GetScanLine(crop.get(), i);
        for (int x = 0; x < width; ++x) {
            line[x] = InBand(first + i, height) ? BandPatternByte(x, first + i) : 0;
        }
    }
    return crop;
}

}  // namespace

void ExpectBandsMatchReference(FIBITMAP* result, const KernelWeights& weights, int divisor,
                               int offset) {
    const int width = static_cast<int>(FreeImage_GetWidth(result));
    const int height = static_cast<int>(FreeImage_GetHeight(result));
    // Each band with two zero scanlines beside it: the crop's clamped edge then
    // reads the same zeros as the whole image does.
    for (const int first : {0, height - kBandScanlines - 2}) {
        SCOPED_TRACE(testing::Message() << "scanlines from " << first);
        const Bitmap crop = Crop(width, height, first, kBandScanlines + 2);
        const Bitmap expected = ReferenceConvolve(crop.get(), weights, divisor, offset);
        for (int i = 0; i < kBandScanlines + 2; ++i) {
            ASSERT_EQ(ScanlineBytes(expected.get(), i), ScanlineBytes(result, first + i))
                << "scanline " << first + i;
        }
    }
}
