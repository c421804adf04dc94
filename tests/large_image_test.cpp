// Filters an 8-bit image of 50000 x 45000 pixels (2.25 GB) with the real
// binary: scanline offsets pass 2^31 bytes, so any 32-bit index arithmetic in
// the engine or the front end would show in the last scanlines. Needs about
// 5 GB of memory and 2.3 GB of disk; labelled "large" in CTest and left out of
// the default run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "banded_image.h"
#include "catalogue.h"
#include "end_to_end_fixture.h"
#include "test_images.h"

namespace {

constexpr int kWidth = 50000;
constexpr int kHeight = 45000;
static_assert(int64_t{kWidth} * (kHeight - kBandScanlines) > (int64_t{1} << 31),
              "the last band must lie beyond 2^31 bytes");

// Writes the banded picture as a binary PGM, whose first row is the last
// scanline: FreeImage keeps scanline 0 at the bottom of the picture.
void WritePicture(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
    const std::vector<char> zeros(kWidth, 0);
    std::vector<char> row(kWidth);
    for (int y = kHeight - 1; y >= 0; --y) {
        if (!InBand(y, kHeight)) {
            out.write(zeros.data(), kWidth);
            continue;
        }
        for (int x = 0; x < kWidth; ++x) {
            row[x] = static_cast<char>(BandPatternByte(x, y));
        }
        out.write(row.data(), kWidth);
    }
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
    ExpectBandsMatchReference(output.get(), filter->weights, filter->divisor, filter->offset);
    for (int y = kBandScanlines + 2; y < kHeight - kBandScanlines - 2; ++y) {
        const BYTE* line = FreeImage_GetScanLine(output.get(), y);
        ASSERT_TRUE(std::all_of(line, line + kWidth, [](BYTE b) { return b == 128; }))
            << "scanline " << y;
    }
}

}  // namespace
