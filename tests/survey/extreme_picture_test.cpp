// Legitimate pictures far larger than their files, which kernpix must still
// filter where they fit in memory: deflate at its best, lossless WebP whose
// pixels cost no bits, arithmetic-coded JPEG, a progressive JPEG of many
// scans, GIF and Sun raster at their codings' densest. Each takes up to 3 GB for a few seconds; CTest runs them one at a
// time.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bomb_files.h"
#include "end_to_end_fixture.h"
#include "filter/catalogue.h"
#include "handmade_images.h"
#include "scan_script_jpeg.h"
#include "survey/header_survey.h"
#include "test_images.h"

namespace {


// What filter `number` makes of the inside of a flat picture of `level`
// (`bits` 8 or 24): the middle pixel of a small flat picture's result.
std::vector<BYTE> FlatResult(unsigned bits, BYTE level, int number) {
    const Bitmap flat = MakeBitmap(9, 9, bits);
    for (int y = 0; y < 9; ++y) {
        BYTE* line = FreeImage_GetScanLine(flat.get(), y);
        std::fill(line, line + 9 * bits / 8, level);
    }
    const Bitmap result = Own(ApplyNumberedFilter(flat.get(), number));
    const BYTE* middle = FreeImage_GetScanLine(result.get(), 4) + 4 * bits / 8;
    return std::vector<BYTE>(middle, middle + bits / 8);
}

// Checks that `path` is a TIFF of `width` x `height` pixels of `bits` whose
// middle row holds `pixel` everywhere but at its two ends.
void ExpectFlatTiff(const fs::path& path, uint32_t width, uint32_t height, unsigned bits,
                    const std::vector<BYTE>& pixel) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    uint32_t got_width = 0, got_height = 0;
    uint16_t samples = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &got_width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &got_height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(got_width, width);
    EXPECT_EQ(got_height, height);
    EXPECT_EQ(samples * 8u, bits);
    std::vector<BYTE> row(TIFFScanlineSize(tiff));
    // LZW strips are read from their start: read the rows up to the middle.
    for (uint32_t y = 0; y <= height / 2; ++y) {
        ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1) << y;
    }
    TIFFClose(tiff);
    const size_t step = bits / 8;
    for (size_t x = 1; x + 1 < width; ++x) {
        ASSERT_TRUE(std::equal(pixel.begin(), pixel.end(), row.begin() + x * step)) << x;
    }
}

TEST_F(EndToEnd, PicturesFarLargerThanTheirFilesAreStillFiltered) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "address space limits do not mix with sanitizer shadow memory";
#endif
    const struct {
        const char* name;
        std::string bytes;
        uint32_t side;
        unsigned bits;
        BYTE level;
    } pictures[] = {
        // About 937 KB: deflate's 1032:1 less the rows' filter bytes.
        {"deflate.png", FlatPng(30000, 30000), 30000, 8, 0x60},
        // 34 bytes.
        {"lossless.webp", FlatLosslessWebP(16384, 16384), 16384, 24, 0x60},
        // 125 bytes.
        {"arithmetic.jpg", WriteScanScriptJpeg({16000, 16000, 1, 1, true, true, 0}), 16000, 8,
         0x80},
    };
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.name);
        ASSERT_FALSE(picture.bytes.empty());
        WriteFile(work_ / picture.name, picture.bytes);
        const Outcome run = Kernpix({picture.name, "1"}, kFourGigabyteCap);
        ExpectOutcome(run, 0, "");
        EXPECT_EQ(WorkFiles(), (std::set<std::string>{picture.name, "filtered.tif"}));
        ExpectFlatTiff(work_ / "filtered.tif", picture.side, picture.side, picture.bits,
                       FlatResult(picture.bits, picture.level, 1));
        fs::remove(work_ / picture.name);
        fs::remove(work_ / "filtered.tif");
    }
}

// 883 scans, about as many as a valid script can have for one component:
// kernpix counts them from the markers and filters the picture as the
// library decodes it.
TEST_F(EndToEnd, ProgressiveJpegOfManyScansIsFilteredAsTheLibraryDecodesIt) {
    const std::string bytes = WriteScanScriptJpeg({1024, 768, 3, 883, false, false, 0});
    ASSERT_FALSE(bytes.empty());
    WriteFile(work_ / "scans.jpg", bytes);
    const Outcome run = Kernpix({"scans.jpg", "2"}, kFourGigabyteCap);
    ExpectOutcome(run, 0, "");
    const Bitmap decoded = Own(FreeImage_Load(FIF_JPEG, (work_ / "scans.jpg").c_str(), 0));
    ASSERT_NE(decoded, nullptr);
    const Bitmap expected = Own(ApplyNumberedFilter(decoded.get(), 2));
    const Bitmap output = LoadOutput();
    ASSERT_NE(output, nullptr);
    ExpectSamePixels(expected.get(), output.get());
}

// Legitimate pictures at the densest their coding allows, and one whose
// header lies past the first bytes: the survey sizes them, lets them
// through, and they come out as the library decodes them.
TEST_F(EndToEnd, PicturesAtTheirCodingsDensestAreFilteredAsTheLibraryDecodesThem) {
    const struct {
        const char* name;
        std::string bytes;
        uint32_t width;
        uint32_t height;
        double density;  // pixels a byte it holds more than, or 0
    } pictures[] = {
        // 4091 pixels in each 12-bit code once the table is full: 97.6 KB
        // for 256 megapixels, 2623 a byte (a bound of 2560 refused it).
        {"densest.gif", DensestGif(16000, 16000), 16000, 16000, 2600},
        // 256 pixels in 3 bytes: 394 KB for 33.5 megapixels, 85.16 a byte
        // with the header and colour map (a bound of 85 refused it).
        {"densest.ras", DensestRas(8192, 4096), 8192, 4096, 85.1},
        // A 5000-byte box before the header box.
        {"boxed.jp2", Jp2WithBoxFirst("free", 5000), 32, 32, 0},
        {"described.jp2", Jp2WithBoxFirst("xml ", 5000), 32, 32, 0},
    };
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.name);
        ASSERT_FALSE(picture.bytes.empty());
        EXPECT_GT(double(picture.width) * picture.height / picture.bytes.size(), picture.density);
        WriteFile(work_ / picture.name, picture.bytes);
        const FREE_IMAGE_FORMAT format = FreeImage_GetFileType((work_ / picture.name).c_str(), 0);
        std::FILE* input = std::fopen((work_ / picture.name).c_str(), "rb");
        ASSERT_NE(input, nullptr);
        const PictureNeed need = SurveyInput(input, format, picture.bytes.size());
        std::fclose(input);
        EXPECT_EQ(need.refusal, nullptr) << need.refusal;
        EXPECT_EQ(need.width, picture.width);
        EXPECT_EQ(need.height, picture.height);

        const Outcome run = Kernpix({picture.name, "1"}, kFourGigabyteCap);
        ExpectOutcome(run, 0, "");
        const Bitmap decoded = Own(FreeImage_Load(format, (work_ / picture.name).c_str(), 0));
        ASSERT_NE(decoded, nullptr);
        const Bitmap expected = Own(ApplyNumberedFilter(decoded.get(), 1));
        const Bitmap output = LoadOutput();
        ASSERT_NE(output, nullptr);
        ExpectSamePixels(expected.get(), output.get());
        fs::remove(work_ / picture.name);
        fs::remove(work_ / "filtered.tif");
    }
}


}  // namespace
