#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "convolve.h"
#include "test_images.h"

namespace {

const KernelWeights kLaplacian = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
const KernelWeights kVerticalDifference = {0, 1, 0, 0, 0, 0, 0, -1, 0};

// Small 8-bit images worked out by hand, scanline 0 (the first in memory)
// first.
TEST(Convolve3x3, WorkedExamples) {
    const struct {
        const char* what;
        Rows source;
        KernelWeights weights;
        int divisor;
        int offset;
        Rows expected;
    } examples[] = {
        // Sum of the weights 2: (2 * 100) / 3 + 5 = 71.
        {"a single pixel reads itself at all nine taps",
         {{100}},
         {1, 0, 0, 0, 1, 0, 1, -1, 0},
         3,
         5,
         {{71}}},
        {"the border is replicated, corners included",
         {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}},
         kLaplacian,
         1,
         128,
         {{8, 38, 68}, {98, 128, 158}, {188, 218, 248}}},
        // Scanline 1 sees 0 - 3 = -3, and -3 / 2 is -1 (not -2).
        {"division truncates toward zero",
         {{0}, {0}, {3}},
         kVerticalDifference,
         2,
         128,
         {{128}, {127}, {127}}},
        // Scanline 0 is brighter than scanline 2: weight row 0 must meet
        // scanline y - 1, so the middle scanline comes out above the offset.
        {"the first weight row meets the earlier scanline in memory",
         {{90}, {50}, {10}},
         kVerticalDifference,
         2,
         128,
         {{148}, {168}, {148}}},
    };
    for (const auto& example : examples) {
        const Bitmap source = MakeBitmapFromRows(example.source);
        const Bitmap result =
            Own(Convolve3x3(source.get(), example.weights, example.divisor, example.offset));
        ASSERT_NE(result, nullptr) << example.what;
        EXPECT_EQ(PixelRows(result.get()), example.expected) << example.what;
    }
}

TEST(Convolve3x3, ResultsAreClampedPerChannel) {
    const Bitmap source = MakeBitmap(3, 1, 24);
    BYTE* line = FreeImage_GetScanLine(source.get(), 0);
    const BYTE pixel[3] = {0, 100, 255};
    for (int x = 0; x < 3; ++x) {
        std::copy(pixel, pixel + 3, line + 3 * x);
    }
    // Doubling plus an offset of -60: 0 -> -60 -> 0, 100 -> 140, 255 -> 450 -> 255.
    const Bitmap result = Own(Convolve3x3(source.get(), {0, 0, 0, 0, 2, 0, 0, 0, 0}, 1, -60));
    EXPECT_EQ(PixelRows(result.get()), (Rows{{0, 140, 255, 0, 140, 255, 0, 140, 255}}));
}

TEST(Convolve3x3, FlatImageKeepsItsValueOrBecomesTheOffset) {
    for (const int bpp : {8, 24}) {
        const Bitmap source = MakeBitmap(5, 4, bpp);
        for (int y = 0; y < 4; ++y) {
            std::fill_n(FreeImage_GetScanLine(source.get(), y), 5 * bpp / 8, BYTE{77});
        }
        const Bitmap kept = Own(Convolve3x3(source.get(), {0, 1, 0, 1, 4, 1, 0, 1, 0}, 8, 0));
        const Bitmap offset = Own(Convolve3x3(source.get(), kLaplacian, 1, 128));
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(ScanlineBytes(kept.get(), y), std::vector<BYTE>(5 * bpp / 8, 77));
            EXPECT_EQ(ScanlineBytes(offset.get(), y), std::vector<BYTE>(5 * bpp / 8, 128));
        }
    }
}

TEST(Convolve3x3, EightBitResultCarriesPaletteAndResolution) {
    const Bitmap source = MakeRandomBitmap(5, 3, 8, 1);
    RGBQUAD* palette = FreeImage_GetPalette(source.get());
    for (int i = 0; i < 256; ++i) {
        palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(255 - i),
                             static_cast<BYTE>(i * 7), static_cast<BYTE>(i ^ 0x5a)};
    }
    FreeImage_SetDotsPerMeterX(source.get(), 11811);
    FreeImage_SetDotsPerMeterY(source.get(), 2835);

    const Bitmap result = Own(Convolve3x3(source.get(), kLaplacian, 1, 128));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(FreeImage_GetImageType(result.get()), FIT_BITMAP);
    EXPECT_EQ(std::memcmp(FreeImage_GetPalette(result.get()), palette, 256 * sizeof(RGBQUAD)), 0);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), 11811u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), 2835u);
}

TEST(Convolve3x3, TwentyFourBitResultHasNoPaletteButKeepsResolution) {
    const Bitmap source = MakeRandomBitmap(4, 4, 24, 2);
    FreeImage_SetDotsPerMeterX(source.get(), 3780);
    FreeImage_SetDotsPerMeterY(source.get(), 7560);
    const Bitmap result = Own(Convolve3x3(source.get(), kLaplacian, 1, 128));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(FreeImage_GetBPP(result.get()), 24u);
    EXPECT_EQ(FreeImage_GetPalette(result.get()), nullptr);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), 3780u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), 7560u);
}

TEST(Convolve3x3, TwentyFourBitScanlinesWithSlack) {
    // 7 pixels of 3 bytes make 21 bytes; the library pads each scanline to 24.
    const Bitmap source = MakeRandomBitmap(7, 5, 24, 3);
    ASSERT_GT(FreeImage_GetPitch(source.get()), 21u);
    // Poison the slack so a reader that strays past the last pixel is caught.
    for (int y = 0; y < 5; ++y) {
        std::fill(FreeImage_GetScanLine(source.get(), y) + 21,
                  FreeImage_GetScanLine(source.get(), y) + FreeImage_GetPitch(source.get()),
                  BYTE{255});
    }
    const KernelWeights weights = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bitmap expected = ReferenceConvolve(source.get(), weights, 45, 0);
    const Bitmap result = Own(Convolve3x3(source.get(), weights, 45, 0));
    ExpectSamePixels(expected.get(), result.get());
}

struct KernelCase {
    KernelWeights weights;
    int divisor;
    int offset;
};

constexpr int kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int kMinInt = std::numeric_limits<int32_t>::min();

// Arbitrary kernels, including negative sums that must truncate toward zero,
// negative divisors and offsets outside the byte range, and divisors that a
// division by multiply and shift must still get exactly right: 1 and -1,
// powers of two, the largest magnitudes, with weights big enough to drive the
// sums near the ends of the int32_t range; and extreme weights and offsets
// whose sums do not fit in 32 bits at all.
constexpr int32_t kBig = 935000;  // 9 * 255 * kBig stays below 2^31
const KernelCase kKernelCases[] = {
    {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0},
    {{0, -1, 0, -1, 9, -1, 0, -1, 0}, 5, 0},
    {{1, 0, 0, 0, 0, 0, 0, 0, -1}, 1, 128},
    {{0, 1, 0, 0, 0, 0, 0, -1, 0}, 2, 128},
    {{-3, 2, -1, 4, -5, 6, -7, 8, -9}, 7, 100},
    {{9, -9, 9, -9, 9, -9, 9, -9, 9}, -4, 64},
    {{2, 0, -2, 1, 0, -1, 3, 0, -3}, 3, -20},
    {{5, 5, 5, 5, 5, 5, 5, 5, 5}, 1, 300},
    {{-1, -1, -1, -1, 8, -1, -1, -1, -1}, -1, 128},
    {{-4, 1, -3, 2, -9, 1, -2, 1, -5}, 3, 200},
    {{-4, 1, -3, 2, -9, 1, -2, 1, -5}, -7, 10},
    {{3, -1, 4, -1, 5, -9, 2, -6, 5}, 16, 128},
    {{-7, -7, -7, -7, -7, -7, -7, -7, -7}, 1024, 1},
    {{kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig}, 1 << 23, 0},
    {{-kBig, -kBig, -kBig, -kBig, kBig, -kBig, -kBig, -kBig, -kBig}, 1 << 22, 255},
    {{kBig, -kBig, kBig, -kBig, kBig, -kBig, kBig, -kBig, kBig}, -33331, 128},
    {{kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig}, 1000000007, 100},
    {{-kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig}, -999999937, 100},
    {{kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig}, 2147483647, 7},
    {{-kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig, -kBig}, -2147483647 - 1, 9},
    {{0, 0, 0, 0, 1, 0, 0, 0, 0}, -2147483647 - 1, 128},
    {{kMaxInt, kMaxInt, kMaxInt, kMaxInt, kMaxInt, kMaxInt, kMaxInt, kMaxInt, kMaxInt}, 1, 0},
    {{kMinInt, 0, kMaxInt, kMinInt, 0, kMaxInt, kMinInt, 0, kMaxInt}, -1, 7},
    {{kMinInt, kMinInt, kMinInt, kMinInt, kMinInt, kMinInt, kMinInt, kMinInt, kMinInt}, kMinInt, 0},
    {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, kMaxInt},
    {{0, 0, 0, 0, -1, 0, 0, 0, 0}, 1, kMinInt},
};

TEST(Convolve3x3, MatchesPerTapReferenceOnRandomImages) {
    const int sizes[][2] = {{1, 1}, {1, 7}, {9, 1}, {2, 2}, {7, 5}, {13, 11}, {31, 3}};
    uint32_t seed = 100;
    for (const int bpp : {8, 24}) {
        for (const auto& size : sizes) {
            const Bitmap source = MakeRandomBitmap(size[0], size[1], bpp, ++seed);
            for (const KernelCase& kernel : kKernelCases) {
                SCOPED_TRACE(testing::Message() << bpp << "-bit " << size[0] << "x" << size[1]
                                                << ", divisor " << kernel.divisor);
                const Bitmap expected =
                    ReferenceConvolve(source.get(), kernel.weights, kernel.divisor, kernel.offset);
                const Bitmap result =
                    Own(Convolve3x3(source.get(), kernel.weights, kernel.divisor, kernel.offset));
                ExpectSamePixels(expected.get(), result.get());
            }
        }
    }
}

}  // namespace
