// Filters an 8-bit image of 50000 x 45000 pixels (2.25 GB) with the real
// binary: scanline offsets pass 2^31 bytes, so any 32-bit index arithmetic in
// the engine or the front end would show in the last scanlines. Needs about
// 5 GB of memory and 2.3 GB of disk; labelled "large" in CTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "end_to_end_fixture.h"
#include "test_images.h"

namespace {

constexpr int kWidth = 50000;
constexpr int kHeight = 45000;
constexpr int kBand = 8;  // patterned scanlines at each end; the rest are 0
static_assert(int64_t{kWidth} * (kHeight - kBand) > (int64_t{1} << 31),
              "the last band must lie beyond 2^31 bytes");

bool InBand(int y) {
    return y < kBand || y >= kHeight - kBand;
}

BYTE PatternByte(int x, int y) {
    return static_cast<BYTE>(x * 7 + y * 13 + ((x * (y + 1)) >> 3));
}

// Writes the picture as a binary PGM, whose first row is the last scanline
// in the library's bottom-up memory order.
void WritePicture(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
    const std::vector<char> zeros(kWidth, 0);
    std::vector<char> row(kWidth);
    for (int y = kHeight - 1; y >= 0; --y) {
        if (!InBand(y)) {
            out.write(zeros.data(), kWidth);
            continue;
        }
        for (int x = 0; x < kWidth; ++x) {
            row[x] = static_cast<char>(PatternByte(x, y));
        }
        out.write(row.data(), kWidth);
    }
}

// Scanlines first .. first + count - 1 of the picture as a bitmap of their own.
Bitmap Crop(int first, int count) {
    Bitmap crop = MakeBitmap(kWidth, count, 8);
    for (int i = 0; i < count; ++i) {
        const int y = first + i;
        BYTE* line = FreeImage_GetScanLine(crop.get(), i);
        for (int x = 0; x < kWidth; ++x) {
            line[x] = InBand(y) ? PatternByte(x, y) : 0;
        }
    }
    return crop;
}

TEST_F(EndToEnd, EightBitImageBeyondTwoGigabytesIsFilteredToItsLastScanline) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "needs more memory than the sanitizers' shadow allows";
#endif
    WritePicture(work_ / "large.pgm");
    const int number = 4;  // edge detection: zero areas become 128
    const Outcome run = Kernpix({"large.pgm", std::to_string(number)});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"large.pgm", "filtered.tif"}));
    fs::remove(work_ / "large.pgm");

    const Bitmap output = LoadOutput();
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(FreeImage_GetWidth(output.get()), unsigned{kWidth});
    ASSERT_EQ(FreeImage_GetHeight(output.get()), unsigned{kHeight});
    ASSERT_EQ(FreeImage_GetBPP(output.get()), 8u);
    const NumberedFilter* filter = FindNumberedFilter(number);

    // Each band with two zero scanlines beside it: the crop's clamped edge then
    // reads the same zeros as the whole picture does.
    for (const int first : {0, kHeight - kBand - 2}) {
        SCOPED_TRACE(testing::Message() << "scanlines from " << first);
        const Bitmap crop = Crop(first, kBand + 2);
        const Bitmap expected =
            ReferenceConvolve(crop.get(), filter->weights, filter->divisor, filter->offset);
        for (int i = 0; i < kBand + 2; ++i) {
            ASSERT_EQ(ScanlineBytes(expected.get(), i), ScanlineBytes(output.get(), first + i))
                << "scanline " << first + i;
        }
    }
    for (int y = kBand + 2; y < kHeight - kBand - 2; ++y) {
        const BYTE* line = FreeImage_GetScanLine(output.get(), y);
        ASSERT_TRUE(std::all_of(line, line + kWidth, [](BYTE b) { return b == 128; }))
            << "scanline " << y;
    }
}

}  // namespace
