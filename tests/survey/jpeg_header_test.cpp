// The JPEG marker walk (survey/jpeg_header.h) on files the library and libjpeg
// write here, on cut and hand-made ones, against what the library itself
// reads of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "freeimage/load_input.h"
#include "scan_script_jpeg.h"
#include "survey/header_survey.h"
#include "survey/jpeg_header.h"
#include "synthetic_bitmaps.h"
#include "test_images.h"

namespace {

// The library's JPEG of a noise picture of the given size and depth.
std::string LibraryJpeg(int width, int height, int bpp, int flags) {
    return EncodeInMemory(FIF_JPEG, MakeRandomBitmap(width, height, bpp, 7).get(), flags);
}

// The walk over `bytes`, which must succeed and leave the stream where it stood.
JpegLayout Walk(const std::string& bytes) {
    File file = StreamOf(bytes);
    JpegLayout layout{};
    EXPECT_TRUE(ReadJpegLayout(file.get(), &layout));
    EXPECT_EQ(std::ftell(file.get()), 5);
    // One read at most of every byte (segments past a block are sought over).
    EXPECT_LE(layout.bytes_read, bytes.size());
    return layout;
}

// The size, components and scans a full decode by the library finds.
struct Decoded {
    unsigned width, height, bpp;
};
Decoded LibraryDecode(const std::string& bytes) {
    File file = StreamOf(bytes);
    FIBITMAP* bitmap = LoadFromStream(file.get(), FIF_JPEG, 0);
    Decoded decoded{0, 0, 0};
    if (bitmap != nullptr) {
        decoded = {FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap), FreeImage_GetBPP(bitmap)};
        FreeImage_Unload(bitmap);
    }
    return decoded;
}

void ExpectSameAsLibrary(const JpegLayout& layout, const std::string& bytes) {
    const Decoded decoded = LibraryDecode(bytes);
    EXPECT_EQ(layout.width, decoded.width);
    EXPECT_EQ(layout.height, decoded.height);
    EXPECT_EQ(layout.components * 8, decoded.bpp);
}

TEST(JpegLayout, FilesTheLibraryWrites) {
    struct Case {
        const char* name;
        int width, height, bpp, flags;
        JpegCoding coding;
        uint64_t scans;  // libjpeg's own scripts: 6 scans for grey, 10 for colour
    } const cases[] = {
        {"grey baseline", 37, 23, 8, JPEG_DEFAULT, kJpegBaseline, 1},
        {"colour baseline", 61, 45, 24, JPEG_QUALITYSUPERB, kJpegBaseline, 1},
        {"grey progressive", 37, 23, 8, JPEG_PROGRESSIVE, kJpegProgressive, 6},
        {"colour progressive", 61, 45, 24, JPEG_PROGRESSIVE, kJpegProgressive, 10},
        {"colour 4:4:4", 17, 9, 24, JPEG_SUBSAMPLING_444, kJpegBaseline, 1},
        {"colour 4:1:1", 35, 9, 24, JPEG_SUBSAMPLING_411, kJpegBaseline, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = LibraryJpeg(c.width, c.height, c.bpp, c.flags);
        ASSERT_FALSE(bytes.empty());
        const JpegLayout layout = Walk(bytes);
        EXPECT_EQ(layout.width, unsigned(c.width));
        EXPECT_EQ(layout.height, unsigned(c.height));
        EXPECT_EQ(layout.components, unsigned(c.bpp / 8));
        EXPECT_EQ(layout.precision, 8u);
        EXPECT_EQ(layout.coding, c.coding);
        EXPECT_FALSE(layout.arithmetic);
        EXPECT_EQ(layout.scans, c.scans);
        EXPECT_TRUE(layout.complete);
        ExpectSameAsLibrary(layout, bytes);
    }
}

TEST(JpegLayout, CoefficientBufferOfAProgressiveFile) {
    // 61 x 45 in 4:2:0: 4 x 3 MCUs of 16 x 16, so 8 x 6 luma blocks and 4 x 3
    // of each chroma, 128 bytes a block.
    const JpegLayout layout = Walk(LibraryJpeg(61, 45, 24, JPEG_PROGRESSIVE));
    EXPECT_EQ(layout.largest_h, 2u);
    EXPECT_EQ(layout.largest_v, 2u);
    EXPECT_EQ(layout.blocks_per_mcu, 6u);
    EXPECT_EQ(layout.coefficient_bytes, (48u + 12 + 12) * 128);
    EXPECT_EQ(Walk(LibraryJpeg(61, 45, 24, JPEG_DEFAULT)).coefficient_bytes, 0u);
}

// Scan scripts and codings the library's saver does not offer, written
// through libjpeg: every one of them decodes, and the walk counts the scans
// the script holds.
TEST(JpegLayout, ScanScriptsAndArithmeticCoding) {
    struct Case {
        int width, height, components, scans;
        bool arithmetic;
        int restart_interval;
        uint8_t frame_marker;
    } const cases[] = {
        {40, 24, 3, 1, true, 0, 0xC9},    // arithmetic, sequential
        {40, 24, 3, 20, true, 0, 0xCA},   // arithmetic, progressive
        {40, 24, 3, 4, false, 0, 0xC2},   // the shortest progressive script of 3 components
        {40, 24, 3, 883, false, 0, 0xC2},
        {40, 24, 3, MostScriptedScans(3), false, 0, 0xC2},
        {33, 17, 1, MostScriptedScans(1), false, 0, 0xC2},
        // A restart marker after every MCU, inside the entropy-coded data.
        {64, 48, 3, 1, false, 1, 0xC0},
        {64, 48, 3, 30, false, 1, 0xC2},
        {64, 48, 1, 1, true, 1, 0xC9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.components << " components, " << c.scans
                                        << " scans, restarts " << c.restart_interval);
        const std::string bytes = WriteScanScriptJpeg(
            {c.width, c.height, c.components, c.scans, c.arithmetic, false, c.restart_interval});
        ASSERT_FALSE(bytes.empty());
        const JpegLayout layout = Walk(bytes);
        EXPECT_EQ(layout.frame_marker, c.frame_marker);
        EXPECT_EQ(layout.arithmetic, c.arithmetic);
        EXPECT_EQ(layout.coding, c.scans > 1 ? kJpegProgressive
                                 : c.arithmetic ? kJpegExtended : kJpegBaseline);
        EXPECT_EQ(layout.scans, uint64_t(c.scans));
        EXPECT_TRUE(layout.complete);
        ExpectSameAsLibrary(layout, bytes);
    }
}

TEST(JpegLayout, ScanComponentsAddUp) {
    // Colour progressive: one interleaved DC scan of 3 components, every
    // other scan of one.
    const JpegLayout layout = Walk(WriteScanScriptJpeg({40, 24, 3, 883, false, false, 0}));
    EXPECT_EQ(layout.scan_components, 883u + 2);
    EXPECT_EQ(Walk(LibraryJpeg(61, 45, 24, JPEG_DEFAULT)).scan_components, 3u);
}

TEST(JpegLayout, CutShortFileCountsTheScansItHolds) {
    const std::string whole = LibraryJpeg(61, 45, 24, JPEG_PROGRESSIVE);
    const std::string cut = whole.substr(0, whole.size() * 2 / 3);
    File file = StreamOf(cut);
    JpegLayout layout{};
    ASSERT_TRUE(ReadJpegLayout(file.get(), &layout));
    EXPECT_EQ(std::ftell(file.get()), 5);
    EXPECT_FALSE(layout.complete);
    EXPECT_GE(layout.scans, 1u);
    EXPECT_LT(layout.scans, 10u);
    EXPECT_EQ(layout.width, 61u);
}

// A hand-made file: SOI, a progressive frame of 65535 x 65535 in one
// component, then `scans` scans of one data byte each, then EOI.
std::string ManyTinyScans(int scans) {
    std::string bytes = "\xFF\xD8";
    bytes += std::string("\xFF\xC2\x00\x0B\x08\xFF\xFF\xFF\xFF\x01\x01\x11\x00", 13);
    for (int i = 0; i < scans; ++i) {
        bytes += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00\x55", 11);
        bytes += i % 2 == 0 ? std::string("\xFF\x00", 2) : std::string("\xFF\xD3", 2);
    }
    return bytes + "\xFF\xD9";
}

// The fillers around the markers: SOI, fill bytes before a marker, a
// comment holding 0xFF bytes, stray bytes between segments, a frame of 32 x
// 16 in 4:2:0, a scan whose data stuffs an 0xFF, then EOI.
std::string MarkersAroundTheSegments() {
    std::string bytes = "\xFF\xD8\xFF\xFF\xFF";
    bytes += std::string("\xFE\x00\x06\xFF\xDA\xFF\xD9", 7);
    bytes += "xy";
    bytes += std::string("\xFF\xC0\x00\x11\x08\x00\x10\x00\x20\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
    bytes += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00\x12\x34\xFF\x00\xFF\xFF\xD9", 21);
    return bytes;
}

// Hand-made and extreme files: the walk reads each one's frame and counts
// its scans in one read, none of the fillers taken for a marker or a scan.
TEST(JpegLayout, HandMadeAndExtremeFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t most_bytes;  // the file's size at most
        uint32_t width, height, components;
        bool arithmetic;
        uint64_t scans, scan_components;
        uint32_t blocks_per_mcu;
    } const cases[] = {
        // The flat 16000 x 16000 picture arithmetic coding holds in about
        // 125 bytes: a legitimate file far larger than any ratio to its
        // bytes allows.
        {"a tiny arithmetic file of a huge picture",
         WriteScanScriptJpeg({16000, 16000, 1, 1, true, true, 0}), 199, 16000, 16000, 1, true, 1,
         1, 1},
        {"100000 scans of a byte each", ManyTinyScans(100000), SIZE_MAX, 65535, 65535, 1, false,
         100000, 100000, 1},
        {"fill bytes, a comment holding 0xFF and stray bytes", MarkersAroundTheSegments(),
         SIZE_MAX, 32, 16, 3, false, 1, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        EXPECT_LE(c.bytes.size(), c.most_bytes);
        const JpegLayout layout = Walk(c.bytes);
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
        EXPECT_EQ(layout.components, c.components);
        EXPECT_EQ(layout.arithmetic, c.arithmetic);
        EXPECT_EQ(layout.scans, c.scans);
        EXPECT_EQ(layout.scan_components, c.scan_components);
        EXPECT_EQ(layout.blocks_per_mcu, c.blocks_per_mcu);
        EXPECT_TRUE(layout.complete);
    }
}

TEST(JpegLayout, RefusesWhatIsNoJpegWithAFrame) {
    const std::string no_frame = std::string("\xFF\xD8\xFF\xFE\x00\x04hi\xFF\xD9", 10);
    const std::string short_frame = std::string("\xFF\xD8\xFF\xC0\x00\x08\x08\x00\x10\x00\x10\x03", 12);
    for (const std::string& bytes :
         {std::string(), std::string("\x89PNG\r\n\x1A\n", 8), std::string("\xFF\xD8", 2), no_frame,
          short_frame}) {
        File file = StreamOf(bytes);
        JpegLayout layout{};
        EXPECT_FALSE(ReadJpegLayout(file.get(), &layout)) << bytes.size() << " bytes";
        EXPECT_EQ(std::ftell(file.get()), 5);
    }
}

}  // namespace

namespace {

// `bytes` with the frame's height and width set to `side`.
std::string WithSide(std::string bytes, uint16_t side) {
    for (size_t at = 2; at + 9 < bytes.size(); ++at) {
        const unsigned char marker = static_cast<unsigned char>(bytes[at + 1]);
        if (bytes[at] == '\xff' && marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
            marker != 0xC8 && marker != 0xCC) {
            for (const size_t field : {at + 5, at + 7}) {
                bytes[field] = static_cast<char>(side >> 8);
                bytes[field + 1] = static_cast<char>(side & 0xFF);
            }
            break;
        }
    }
    return bytes;
}

// The survey of `bytes` as a JPEG.
PictureNeed SurveyJpeg(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    const PictureNeed need = SurveyInput(file, FIF_JPEG, bytes.size());
    std::fclose(file);
    return need;
}

TEST(JpegLayout, SegmentsKeptAndCodedBytesAreCounted) {
    const std::string plain = LibraryJpeg(61, 45, 24, JPEG_DEFAULT);
    std::string comments;
    for (int i = 0; i < 7; ++i) {
        comments += std::string("\xff\xfe\x00\x04hi", 6);
    }
    const JpegLayout layout = Walk(plain.substr(0, 2) + comments + plain.substr(2));
    EXPECT_EQ(layout.saved_segments, Walk(plain).saved_segments + 7);
    // The one scan's data lies between its header and EOI.
    EXPECT_GT(layout.scan_bytes, 0u);
    EXPECT_LT(layout.scan_bytes, plain.size());
}

// Scans past the first 14 a component are paid for by at least 15 bits for
// every 32767 blocks of a component: every valid Huffman-coded script meets
// that, the flattest ones included; arithmetic-coded scans that cost
// nothing in bytes over a huge picture do not.
TEST(JpegLayout, ScansBeyondWhatTheirBytesCarryAreRefused) {
    struct Case {
        const char* name;
        ScanScriptJpeg jpeg;
        uint16_t side;  // the frame's size rewritten, or 0
        const char* refusal;
    } const cases[] = {
        // At and just past 32767 blocks in the smallest component.
        {"grey, 704 scans, flat", {1456, 1456, 1, MostScriptedScans(1), false, true, 0}, 0,
         nullptr},
        {"colour, 883 scans, flat", {2912, 2912, 3, 883, false, true, 0}, 0, nullptr},
        {"colour, libjpeg's script, arithmetic, flat", {2912, 2912, 3, 10, true, true, 0}, 0,
         nullptr},
        {"colour, 883 scans", {1024, 768, 3, 883, false, false, 0}, 0, nullptr},
        {"grey, 100 arithmetic scans of 16000 x 16000",
         {64, 64, 1, 100, true, true, 0},
         16000,
         "it has 100 scans, more than its 300 bytes of coded data can carry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = WriteScanScriptJpeg(c.jpeg);
        ASSERT_FALSE(bytes.empty());
        if (c.side != 0) {
            bytes = WithSide(bytes, c.side);
        }
        const PictureNeed need = SurveyJpeg(bytes);
        if (c.refusal == nullptr) {
            EXPECT_EQ(need.refusal, nullptr) << need.refusal;
            EXPECT_EQ(need.width, uint64_t(c.jpeg.width));
        } else {
            ASSERT_NE(need.refusal, nullptr);
            EXPECT_STREQ(need.refusal, c.refusal);
        }
    }
}

}  // namespace
