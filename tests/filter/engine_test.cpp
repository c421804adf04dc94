#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue_filters.h"
#include "engine_targets.h"
#include "filter/catalogue.h"
#include "filter/convolve.h"
#include "filter/convolve_vector.h"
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

// The result has the source's depth and resolution, and at 8 bits its
// palette (one unlike any the library makes, so that a palette left uncopied
// is caught); at 24 bits it has none.
TEST(Convolve3x3, ResultKeepsDepthPaletteAndResolution) {
    const struct {
        int bpp;
        int width;
        int height;
        unsigned dots_per_meter_x;
        unsigned dots_per_meter_y;
        bool palette;
    } cases[] = {
        {8, 5, 3, 11811, 2835, true},
        {24, 4, 4, 3780, 7560, false},
    };
    uint32_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << "-bit");
        const Bitmap source = MakeRandomBitmap(c.width, c.height, c.bpp, ++seed);
        RGBQUAD* palette = FreeImage_GetPalette(source.get());
        ASSERT_EQ(palette != nullptr, c.palette);
        for (int i = 0; palette != nullptr && i < 256; ++i) {
            palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(255 - i),
                                 static_cast<BYTE>(i * 7), static_cast<BYTE>(i ^ 0x5a)};
        }
        FreeImage_SetDotsPerMeterX(source.get(), c.dots_per_meter_x);
        FreeImage_SetDotsPerMeterY(source.get(), c.dots_per_meter_y);

        const Bitmap result = Own(Convolve3x3(source.get(), kLaplacian, 1, 128));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(FreeImage_GetImageType(result.get()), FIT_BITMAP);
        EXPECT_EQ(FreeImage_GetBPP(result.get()), static_cast<unsigned>(c.bpp));
        const RGBQUAD* carried = FreeImage_GetPalette(result.get());
        ASSERT_EQ(carried != nullptr, c.palette);
        if (c.palette) {
            EXPECT_EQ(std::memcmp(carried, palette, 256 * sizeof(RGBQUAD)), 0);
        }
        EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), c.dots_per_meter_x);
        EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), c.dots_per_meter_y);
    }
}

// `bitmap` as a bitmap that has its header but no pixels.
Bitmap HeaderOnly(FIBITMAP* bitmap) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(FIF_BMP, bitmap, memory, 0);
    FreeImage_SeekMemory(memory, 0, SEEK_SET);
    Bitmap header = Own(FreeImage_LoadFromMemory(FIF_BMP, memory, FIF_LOAD_NOPIXELS));
    FreeImage_CloseMemory(memory);
    return header;
}

// Only 8- and 24-bit standard bitmaps hold one byte per channel: every other
// layout would be read as if it had three bytes a pixel, past its scanlines.
TEST(Convolve3x3, RefusesEveryBitmapButEightAndTwentyFourBits) {
    const struct {
        const char* what;
        Bitmap source;
    } cases[] = {
        {"1 bit", MakeBitmap(7, 5, 1)},
        {"4 bits", MakeBitmap(7, 5, 4)},
        {"16 bits (5-6-5)", Own(FreeImage_Allocate(7, 5, 16, FI16_565_RED_MASK, FI16_565_GREEN_MASK,
                                                   FI16_565_BLUE_MASK))},
        {"32 bits", MakeBitmap(7, 5, 32)},
        {"16-bit grey", Own(FreeImage_AllocateT(FIT_UINT16, 7, 5, 16))},
        {"48-bit colour", Own(FreeImage_AllocateT(FIT_RGB16, 7, 5, 48))},
        {"32-bit float", Own(FreeImage_AllocateT(FIT_FLOAT, 7, 5, 32))},
        {"24 bits, header only", HeaderOnly(MakeBitmap(7, 5, 24).get())},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.source, nullptr) << c.what;
        EXPECT_EQ(Own(Convolve3x3(c.source.get(), kLaplacian, 1, 128)), nullptr) << c.what;
    }
    for (const int bpp : {8, 24}) {
        EXPECT_NE(Own(Convolve3x3(MakeBitmap(7, 5, bpp).get(), kLaplacian, 1, 128)), nullptr)
            << bpp << " bits";
    }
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

// The engine's tests that run once on every instruction set the engine is
// built for and this processor has (test names end in the target's name),
// the fallback with the scalar loop included.
struct EngineOnEveryTarget : testing::TestWithParam<int64_t> {
    void SetUp() override {
        ForceEngineTarget(GetParam());
        ASSERT_STREQ(VectorTargetName(), EngineTargetName(GetParam()));
    }
    void TearDown() override {
        ForceEngineTarget(0);
    }
};

INSTANTIATE_TEST_SUITE_P(Targets, EngineOnEveryTarget, testing::ValuesIn(EngineTargets()),
                         [](const testing::TestParamInfo<int64_t>& info) {
                             return std::string(EngineTargetName(info.param));
                         });

// Whatever path a kernel and width take, the bytes are the reference's, and
// the result's scanline slack keeps the zeros the library allocated.
void ExpectReferenceResult(FIBITMAP* source, const KernelWeights& weights, int32_t divisor,
                           int32_t offset) {
    const Bitmap expected = ReferenceConvolve(source, weights, divisor, offset);
    const Bitmap result = Own(Convolve3x3(source, weights, divisor, offset));
    ExpectSamePixels(expected.get(), result.get());
    const unsigned row_bytes = FreeImage_GetLine(result.get());
    for (unsigned y = 0; y < FreeImage_GetHeight(result.get()); ++y) {
        const BYTE* line = FreeImage_GetScanLine(result.get(), static_cast<int>(y));
        for (unsigned i = row_bytes; i < FreeImage_GetPitch(result.get()); ++i) {
            ASSERT_EQ(line[i], 0) << "slack byte " << i << " of scanline " << y << " written";
        }
    }
}

// Scanline widths around every vector size (16 and 32 bytes, 8-output
// groups; at 8 bits, 16 and 32 are exactly one block) and a wide one; heights
// that clamp both neighbours, one, or none.
const int kWidths[] = {1, 2, 3, 5, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1499};
const int kHeights[] = {1, 2, 3, 29};

// A source of random bytes with `slack` bytes after each scanline's pixels,
// set to 0xA5 so that a reader straying past the pixels is noticed. The
// bitmap's pixels live in `storage`.
Bitmap MakeSlackSource(std::vector<BYTE>* storage, int width, int height, int bpp, int slack,
                       uint32_t seed) {
    const int row_bytes = width * bpp / 8;
    const int pitch = row_bytes + slack;
    storage->assign(static_cast<size_t>(pitch) * height, BYTE{0xA5});
    std::mt19937 generator(seed);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < row_bytes; ++i) {
            (*storage)[static_cast<size_t>(y) * pitch + i] = static_cast<BYTE>(generator());
        }
    }
    return Own(FreeImage_ConvertFromRawBitsEx(FALSE, storage->data(), FIT_BITMAP, width, height,
                                              pitch, bpp, 0, 0, 0, FALSE));
}

TEST_P(EngineOnEveryTarget, EveryNumberedFilterOnEveryShapeWithSlackInBothPitches) {
    uint32_t seed = 500;
    for (const int bpp : {8, 24}) {
        for (const int width : kWidths) {
            for (const int height : kHeights) {
                // The library's own pitch (rounded up to 4 bytes), then one
                // with 13 bytes of slack.
                const Bitmap library = MakeRandomBitmap(width, height, bpp, ++seed);
                std::vector<BYTE> storage;
                const Bitmap slack = MakeSlackSource(&storage, width, height, bpp, 13, ++seed);
                for (const NumberedFilter* filter : CatalogueFilters()) {
                    SCOPED_TRACE(testing::Message() << bpp << "-bit " << width << "x" << height
                                                    << ", filter " << filter->number);
                    for (FIBITMAP* source : {library.get(), slack.get()}) {
                        ExpectReferenceResult(source, filter->weights, filter->divisor,
                                              filter->offset);
                    }
                }
            }
        }
    }
}

TEST_P(EngineOnEveryTarget, ArbitraryKernelsOnRandomImages) {
    const int sizes[][2] = {{1, 1},   {1, 7},  {9, 1},  {2, 2},  {7, 5},
                            {13, 11}, {31, 3}, {17, 4}, {40, 3}, {70, 6}};
    uint32_t seed = 100;
    for (const int bpp : {8, 24}) {
        for (const auto& size : sizes) {
            const Bitmap source = MakeRandomBitmap(size[0], size[1], bpp, ++seed);
            for (const KernelCase& kernel : kKernelCases) {
                SCOPED_TRACE(testing::Message() << bpp << "-bit " << size[0] << "x" << size[1]
                                                << ", divisor " << kernel.divisor);
                ExpectReferenceResult(source.get(), kernel.weights, kernel.divisor, kernel.offset);
            }
        }
    }
}

// Random kernels at the edges of what the vector lanes take: weight
// magnitudes adding up to exactly 127 (the largest sums, +-32385, that 16-bit
// lanes hold) or to 128 (the scalar loop's), all on one tap or spread,
// with divisors and offsets of every size and sign.
std::vector<KernelCase> EdgeKernels(uint32_t seed) {
    std::mt19937 generator(seed);
    const int32_t divisors[] = {1,     -1,    2,          -3,      7,           127,
                                255,   -1000, 32385,      32386,   -32767,      32768,
                                32769, 65536, 1000000007, kMaxInt, kMinInt + 1, kMinInt};
    const int32_t offsets[] = {0,     128,    -128,   255,     32767,  -32768,
                               32768, -32769, 100000, kMaxInt, kMinInt};
    std::vector<KernelCase> kernels;
    for (int round = 0; round < 40; ++round) {
        const int total = 127 + round % 2;
        KernelCase kernel{{0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0};
        // The first rounds put the whole weight on one tap in turn.
        if (round < 18) {
            kernel.weights[round / 2] = round % 4 < 2 ? total : -total;
        } else {
            for (int left = total; left > 0;) {
                const int amount = 1 + static_cast<int>(generator() % static_cast<unsigned>(left));
                kernel.weights[generator() % 9] += generator() % 2 ? amount : -amount;
                left -= amount;
            }
            // Opposite signs on one tap cancel: top the first tap up so the
            // magnitudes add up to `total` again.
            int magnitudes = 0;
            for (const int32_t w : kernel.weights) {
                magnitudes += w < 0 ? -w : w;
            }
            kernel.weights[0] += kernel.weights[0] < 0 ? magnitudes - total : total - magnitudes;
        }
        kernel.divisor = divisors[generator() % std::size(divisors)];
        kernel.offset = offsets[generator() % std::size(offsets)];
        kernels.push_back(kernel);
    }
    return kernels;
}

// Random bytes, but mostly 0 and 255, so that the sums reach their extremes.
Bitmap MakeExtremeBitmap(int width, int height, int bpp, uint32_t seed) {
    Bitmap bitmap = MakeRandomBitmap(width, height, bpp, seed);
    std::mt19937 generator(seed);
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), y);
        for (unsigned i = 0; i < FreeImage_GetLine(bitmap.get()); ++i) {
            const unsigned pick = generator() % 8;
            line[i] = pick < 3 ? 0 : pick < 6 ? 255 : line[i];
        }
    }
    return bitmap;
}

TEST_P(EngineOnEveryTarget, KernelsAtTheEdgesOfTheVectorRange) {
    uint32_t seed = 900;
    for (const int bpp : {8, 24}) {
        for (const int width : {1, 5, 16, 17, 33, 65, 301}) {
            for (const int height : {1, 3, 9}) {
                const Bitmap source = MakeExtremeBitmap(width, height, bpp, ++seed);
                for (const KernelCase& kernel : EdgeKernels(++seed)) {
                    SCOPED_TRACE(testing::Message()
                                 << bpp << "-bit " << width << "x" << height << ", weights "
                                 << testing::PrintToString(kernel.weights) << ", divisor "
                                 << kernel.divisor << ", offset " << kernel.offset);
                    ExpectReferenceResult(source.get(), kernel.weights, kernel.divisor,
                                          kernel.offset);
                }
            }
        }
    }
}

// Source pixels in a mapping whose neighbouring pages are inaccessible: the
// last scanline's last byte lies just before one (`at_end`), or the first
// scanline's first byte just after one. Scanlines have no slack, so reading
// one byte too many (or too few) at the edge of the image faults.
struct GuardedPixels {
    BYTE* mapping;
    size_t size;
    BYTE* bits;
};

GuardedPixels MapGuardedPixels(size_t bytes, bool at_end) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (bytes + page - 1) / page;
    const size_t size = (pages + 2) * page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return GuardedPixels{nullptr, 0, nullptr};
    }
    BYTE* start = static_cast<BYTE*>(mapping);
    mprotect(start, page, PROT_NONE);
    mprotect(start + (pages + 1) * page, page, PROT_NONE);
    BYTE* bits = at_end ? start + (pages + 1) * page - bytes : start + page;
    return GuardedPixels{start, size, bits};
}

TEST_P(EngineOnEveryTarget, ReadsNoByteOutsideTheSourcePixels) {
    std::mt19937 generator(77);
    for (const int bpp : {8, 24}) {
        for (const int width : kWidths) {
            for (const int height : {1, 2, 5}) {
                for (const bool at_end : {true, false}) {
                    const int row_bytes = width * bpp / 8;
                    const size_t bytes = static_cast<size_t>(row_bytes) * height;
                    const GuardedPixels pixels = MapGuardedPixels(bytes, at_end);
                    ASSERT_NE(pixels.mapping, nullptr);
                    for (size_t i = 0; i < bytes; ++i) {
                        pixels.bits[i] = static_cast<BYTE>(generator());
                    }
                    const Bitmap source =
                        Own(FreeImage_ConvertFromRawBitsEx(FALSE, pixels.bits, FIT_BITMAP, width,
                                                           height, row_bytes, bpp, 0, 0, 0, FALSE));
                    SCOPED_TRACE(testing::Message() << bpp << "-bit " << width << "x" << height
                                                    << (at_end ? ", guard after the last byte"
                                                               : ", guard before the first"));
                    ASSERT_EQ(FreeImage_GetPitch(source.get()), static_cast<unsigned>(row_bytes));
                    ExpectReferenceResult(source.get(), kLaplacian, 1, 128);
                    munmap(pixels.mapping, pixels.size);
                }
            }
        }
    }
}

TEST(VectorEngine, TakesEveryNumberedFilter) {
    for (const NumberedFilter* filter : CatalogueFilters()) {
        VectorKernel kernel;
        EXPECT_TRUE(PrepareVectorKernel(filter->weights, filter->divisor, filter->offset, &kernel))
            << "filter " << filter->number;
    }
}

#if defined(__x86_64__) || defined(__i386__)

// The feature flags that Linux lists in /proc/cpuinfo (its "flags" line, the
// first processor's), or none when it lists none. The kernel reads CPUID
// itself, and lists avx and avx2 only when it saves the YMM registers.
std::set<std::string> ListedProcessorFlags() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0 && line.find(':') != std::string::npos) {
            std::istringstream words(line.substr(line.find(':') + 1));
            return {std::istream_iterator<std::string>(words),
                    std::istream_iterator<std::string>()};
        }
    }
    return {};
}

// What each x86 target that the engine is built for needs, by the rules of
// Highway 1.0.3, in the names that /proc/cpuinfo gives the features (pni is
// SSE3, abm LZCNT), best target first.
const struct {
    const char* target;
    std::vector<std::string> flags;
} kX86TargetNeeds[] = {
    {"AVX2",
     {"sse", "sse2", "pni", "ssse3", "sse4_1", "sse4_2", "pclmulqdq", "aes", "avx", "avx2", "bmi1",
      "bmi2", "fma", "f16c", "abm"}},
    {"SSE4", {"sse", "sse2", "pni", "ssse3", "sse4_1", "sse4_2", "pclmulqdq", "aes"}},
    {"SSSE3", {"sse", "sse2", "pni", "ssse3"}},
};

#endif

// The engine's choice against a reading of the processor that is not its
// own: on x86 the flags that Linux lists, which decide both the target chosen
// and the targets that the tests above run on.
TEST(VectorEngine, PicksTheBestTargetThisProcessorHas) {
    std::printf("vector target: %s\n", VectorTargetName());
    // KERNPIX_EXPECTED_TARGET names the target a given (emulated) processor
    // must get, for the CI runs under qemu, where /proc/cpuinfo is the host's.
    if (const char* expected = std::getenv("KERNPIX_EXPECTED_TARGET")) {
        EXPECT_STREQ(VectorTargetName(), expected);
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    const std::set<std::string> flags = ListedProcessorFlags();
    if (flags.empty()) {
        GTEST_SKIP() << "/proc/cpuinfo lists no feature flags";
    }
    std::set<std::string> runnable;
    for (const int64_t target : EngineTargets()) {
        runnable.insert(EngineTargetName(target));
    }
    std::string best;
    for (const auto& needs : kX86TargetNeeds) {
        const bool listed =
            std::all_of(needs.flags.begin(), needs.flags.end(),
                        [&](const std::string& flag) { return flags.count(flag) != 0; });
        EXPECT_EQ(runnable.count(needs.target) != 0, listed)
            << needs.target
            << (listed ? ": /proc/cpuinfo lists every flag it needs"
                       : ": a flag it needs is missing");
        if (listed && best.empty()) {
            best = needs.target;
        }
    }
    EXPECT_EQ(VectorTargetName(), best.empty() ? FallbackTargetName() : best);
#elif defined(__aarch64__)
    // Every arm64 processor has NEON, the only target built there.
    EXPECT_STREQ(VectorTargetName(), "NEON");
#else
    EXPECT_STREQ(VectorTargetName(), FallbackTargetName());
#endif
}

}  // namespace
