// Filters an 8-bit image of 50000 x 45000 pixels (2.25 GB) with the real
// binary: scanline offsets pass 2^31 bytes, so any 32-bit index arithmetic in
// the engine or the front end would show in the last scanlines. Needs about
// 5 GB of memory and 2.3 GB of disk; on a machine without that much memory
// available, kernpix must refuse it before decoding with the figures. Also a
// 32768 x 32768 TIFF whose tiles share one block (3.4 GB). Labelled "large"
// in CTest and left out of the default run.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "banded_image.h"
#include "bomb_files.h"
#include "end_to_end_fixture.h"
#include "filter/catalogue.h"
#include "freeimage/load_input.h"
#include "survey/header_survey.h"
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

// The memory the machine has available now (MemAvailable), in bytes; 0 when
// it cannot be read.
uint64_t MemoryAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:") {
            return kilobytes * 1024;
        }
    }
    return 0;
}

// What kernpix's header survey says `path` needs.
PictureNeed NeedOf(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const FREE_IMAGE_FORMAT format = IdentifyInput(path.c_str(), file, nullptr);
    const PictureNeed need = SurveyInput(file, format, fs::file_size(path));
    std::fclose(file);
    return need;
}

TEST_F(EndToEnd, EightBitImageBeyondTwoGigabytesIsFilteredToItsLastScanline) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "needs more memory than the sanitizers' shadow allows";
#endif
    WritePicture(work_ / "large.pgm");
    const int number = 4;  // edge detection: zero areas become 128
    const PictureNeed need = NeedOf(work_ / "large.pgm");
    ASSERT_EQ(need.refusal, nullptr);
    const uint64_t available = MemoryAvailable();
    if (available != 0 && need.memory_bytes > available) {
        // Refused before decoding, with what it needs and what there is.
        char figure[32];
        DescribeBytes(need.memory_bytes, figure, sizeof figure);
        const Outcome run = Kernpix({"large.pgm", std::to_string(number)});
        const std::string start = std::string("File \"large.pgm\" not found: the picture needs ") +
                                  figure + " of memory, more than the ";
        const std::string end = " available.\n";
        ASSERT_GE(run.out.size(), start.size() + end.size()) << run.out;
        EXPECT_EQ(run.out.substr(0, start.size()), start);
        EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(WorkFiles(), std::set<std::string>{"large.pgm"});
        return;
    }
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

// A 32768 x 32768 TIFF of 131 KB whose 16384 tiles all point at one
// deflate-compressed flat tile: no ratio of pixels to bytes can hold such a
// file, and kernpix filters it where it fits (3.4 GB).
TEST_F(EndToEnd, TiffWhoseTilesShareOneBlockIsFiltered) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "needs more memory than the sanitizers' shadow allows";
#endif
    WriteFile(work_ / "tiles.tif", SharedTileTiff(32768));
    const PictureNeed need = NeedOf(work_ / "tiles.tif");
    ASSERT_EQ(need.refusal, nullptr);
    const uint64_t available = MemoryAvailable();
    if (available != 0 && need.memory_bytes > available) {
        GTEST_SKIP() << "needs " << need.memory_bytes << " bytes of memory";
    }
    const Outcome run = Kernpix({"tiles.tif", "1"});
    ExpectOutcome(run, 0, "");
    TIFF* tiff = TIFFOpen((work_ / "filtered.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFClose(tiff);
    EXPECT_EQ(width, 32768u);
    EXPECT_EQ(height, 32768u);
}

}  // namespace
