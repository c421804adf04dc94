// The supervisor's rules over what the image work reports, and the ceiling
// it works out from the file itself: which records count, which limits
// follow, and that nothing the work says lifts a limit past the ceiling.
#include "protocol/work_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "freeimage/library_messages.h"
#include "freeimage/load_input.h"
#include "handmade_images.h"
#include "image_work/image_work.h"
#include "survey/format_ceiling.h"
#include "survey/header_survey.h"
#include "test_images.h"

namespace {

PictureNeed Need(uint64_t memory, uint64_t output, uint64_t processor_ms) {
    return PictureNeed{64, 64, memory, output, processor_ms, nullptr, false};
}

const MachineBounds kBounds =
    BoundsOfThisMachine(uint64_t{8} << 30, kUnlimited, kUnlimited, kUnlimited);

// The most generous ceiling: the machine's bounds themselves.
const WorkLimits kMachine{kBounds.memory_bytes, kBounds.file_bytes, kBounds.processor_seconds};

RecordsSeen Confined(const WorkLimits& ceiling = kMachine) {
    RecordsSeen seen = NothingSeen(ceiling);
    EXPECT_EQ(TakeRecord(WorkRecord{kRecordConfined, {1}}, ceiling, &seen), RecordAction::kNone);
    EXPECT_TRUE(seen.confined);
    return seen;
}

void ExpectLimits(const WorkLimits& limits, const WorkLimits& expected) {
    EXPECT_EQ(limits.memory_bytes, expected.memory_bytes);
    EXPECT_EQ(limits.file_bytes, expected.file_bytes);
    EXPECT_EQ(limits.processor_seconds, expected.processor_seconds);
}

// ---- The records ----------------------------------------------------------

TEST(WorkRecords, OnlyTheFirstRecordSaysWhetherTheWorkIsConfined) {
    RecordsSeen seen = NothingSeen(kMachine);
    // A work whose first record is anything else is taken as unconfined.
    TakeRecord(NeedRecord(Need(1, 1, 1)), kMachine, &seen);
    EXPECT_FALSE(seen.confined);
    // And a later record cannot make it confined (and so limited otherwise).
    TakeRecord(WorkRecord{kRecordConfined, {1}}, kMachine, &seen);
    EXPECT_FALSE(seen.confined);
    EXPECT_EQ(seen.limits.processor_seconds, kUnlimited);
}

TEST(WorkRecords, OnlyTheFirstNeedCountsAndEveryNeedIsAnswered) {
    RecordsSeen seen = Confined();
    ASSERT_EQ(TakeRecord(NeedRecord(Need(uint64_t{300} << 20, 1 << 20, 7000)), kMachine, &seen),
              RecordAction::kApplyAndAnswer);
    const WorkLimits first = seen.limits;
    ExpectLimits(first, {uint64_t{300} << 20, uint64_t{1} << 20, 7});
    // The work's own need after one a decoder forged: answered, with the
    // limits of the first.
    EXPECT_EQ(
        TakeRecord(NeedRecord(Need(uint64_t{4} << 30, uint64_t{1} << 30, 900000)), kMachine, &seen),
        RecordAction::kAnswer);
    ExpectLimits(seen.limits, first);
    // Stages still count.
    TakeRecord(WorkRecord{kRecordStage, {static_cast<uint64_t>(kStageWriting)}}, kMachine, &seen);
    EXPECT_EQ(seen.stage, kStageWriting);
    // Records of no known kind change nothing.
    EXPECT_EQ(TakeRecord(WorkRecord{'x', {~0ull, ~0ull, ~0ull, ~0ull, ~0ull}}, kMachine, &seen),
              RecordAction::kNone);
    ExpectLimits(seen.limits, first);
}

TEST(WorkRecords, ARunSendsAFewRecordsAndNoMore) {
    RecordsSeen seen = Confined();
    const WorkRecord stage{kRecordStage, {static_cast<uint64_t>(kStageReading)}};
    for (unsigned i = 1; i < kMostRecords; ++i) {
        ASSERT_EQ(TakeRecord(stage, kMachine, &seen), RecordAction::kNone) << i;
    }
    EXPECT_EQ(TakeRecord(stage, kMachine, &seen), RecordAction::kTooMany);
    EXPECT_EQ(TakeRecord(NeedRecord(Need(1, 1, 1)), kMachine, &seen), RecordAction::kTooMany);
    EXPECT_FALSE(seen.told_need);
    // A real run's records, well within the cap.
    RecordsSeen run = Confined();
    TakeRecord(stage, kMachine, &run);
    TakeRecord(NeedRecord(Need(1, 1, 1)), kMachine, &run);
    TakeRecord(WorkRecord{kRecordStage, {static_cast<uint64_t>(kStageWriting)}}, kMachine, &run);
    EXPECT_EQ(run.records, 4u);
    EXPECT_LT(4u * 2, kMostRecords);
}

TEST(WorkRecords, NoFigureLiftsALimitAboveTheCeiling) {
    const MachineBounds caller =
        BoundsOfThisMachine(uint64_t{8} << 30, uint64_t{2} << 30, uint64_t{5} << 20, 60);
    const WorkLimits small_png = CeilingForInput(FormatBound{8256, 0.06, 0}, 13900, kBounds);
    for (const WorkLimits& ceiling :
         {kMachine, WorkLimits{caller.memory_bytes, caller.file_bytes, caller.processor_seconds},
          small_png}) {
        const WorkLimits limits = LimitsForNeed(
            PictureNeed{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, nullptr, false}, ceiling, true);
        ExpectLimits(limits, ceiling);
    }
    // 1 s per megapixel that 8 GB can hold, on top of the first seconds.
    EXPECT_EQ(kBounds.processor_seconds, 5u + 8590u);
    EXPECT_EQ(kBounds.memory_bytes, uint64_t{8} << 30);
    EXPECT_EQ(kBounds.file_bytes, kUnlimited);
    // The caller's own limits are the bounds where they are lower.
    EXPECT_EQ(caller.memory_bytes, uint64_t{2} << 30);
    EXPECT_EQ(caller.processor_seconds, 60u);
    // Memory not known: only the caller's.
    EXPECT_EQ(BoundsOfThisMachine(0, kUnlimited, kUnlimited, kUnlimited).memory_bytes, kUnlimited);
}

TEST(WorkRecords, LimitsFollowTheNeedNeverBelowTheFirstOnes) {
    const WorkLimits before = LimitsBeforeHeader(kBounds);
    ExpectLimits(before, {kMemoryBytesBeforeHeader, 0, kProcessorSecondsBeforeHeader});
    const struct {
        const char* what;
        PictureNeed need;
        WorkLimits limits;
    } cases[] = {
        {"small figures",
         Need(1, 1, 1),
         {kMemoryBytesBeforeHeader, 1, kProcessorSecondsBeforeHeader}},
        {"processor time rounded up to whole seconds",
         Need(0, 0, 9001),
         {uint64_t{8} << 30, 64 * 64 * 9 / 2 + (1 << 20), 10}},
        {"no figure but the size: from the pixels",
         PictureNeed{6000, 4000, 0, 0, 0, nullptr, false},
         {uint64_t{8} << 30, uint64_t{6000} * 4000 * 9 / 2 + (1 << 20), 5 + 24}},
        // Zeros are what a decoder taken over before the survey would send
        // to be given everything: they keep the limits before the header.
        {"nothing known",
         PictureNeed{0, 0, 0, 0, 0, nullptr, false},
         {kMemoryBytesBeforeHeader, 0, kProcessorSecondsBeforeHeader}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectLimits(LimitsForNeed(c.need, kMachine, true), c.limits);
    }
    // A caller's `ulimit -t 3` holds from the start.
    EXPECT_EQ(
        LimitsBeforeHeader(BoundsOfThisMachine(0, kUnlimited, kUnlimited, 3)).processor_seconds,
        3u);
    // Nothing known keeps them through the records too, and unconfined keeps
    // the output at none.
    RecordsSeen seen = Confined();
    EXPECT_EQ(TakeRecord(NeedRecord(PictureNeed{0, 0, 0, 0, 0, nullptr, false}), kMachine, &seen),
              RecordAction::kApplyAndAnswer);
    ExpectLimits(seen.limits, before);
    EXPECT_EQ(LimitsForNeed(PictureNeed{0, 0, 0, 0, 0, nullptr, false}, kMachine, false).file_bytes,
              0u);
}

TEST(WorkRecords, UnconfinedOnlyTheFileSizeIsBounded) {
    RecordsSeen seen = NothingSeen(kMachine);
    TakeRecord(WorkRecord{kRecordConfined, {0}}, kMachine, &seen);
    EXPECT_EQ(seen.limits.processor_seconds, kUnlimited);
    EXPECT_EQ(seen.limits.memory_bytes, kUnlimited);
    ASSERT_EQ(TakeRecord(NeedRecord(Need(1 << 20, 1 << 20, 1000)), kMachine, &seen),
              RecordAction::kApplyAndAnswer);
    EXPECT_EQ(seen.limits.processor_seconds, kUnlimited);
    EXPECT_EQ(seen.limits.memory_bytes, kUnlimited);
    EXPECT_EQ(seen.limits.file_bytes, uint64_t{1} << 20);
}

TEST(WorkRecords, RecordsKeepEveryFigure) {
    const WorkRecord record = NeedRecord(PictureNeed{1, ~0ull, 3, 1ull << 40, 5, nullptr, false});
    unsigned char bytes[kRecordSize];
    EncodeRecord(record, bytes);
    const WorkRecord back = DecodeRecord(bytes);
    EXPECT_EQ(back.kind, kRecordNeed);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(back.figures[i], record.figures[i]);
    }
}

// ---- The ceiling ----------------------------------------------------------

std::string Bytes(const char* text, size_t length) {
    return std::string(text, length);
}

TEST(FormatCeiling, FirstBytesChooseTheRows) {
    const struct {
        const char* what;
        std::string first;
        FREE_IMAGE_FORMAT named;
        FormatBound bound;
    } cases[] = {
        {"PNG", Bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), FIF_UNKNOWN, {8256, 0.06, 0}},
        {"GIF", "GIF89a\x0d\0\x09\0", FIF_UNKNOWN, {2731, 0.06, 0}},
        {"JPEG: arithmetic coding has no bound",
         "\xFF\xD8\xFF\xE0",
         FIF_UNKNOWN,
         {0, 0.09 + 0.3e-3 * 896 * 16, 8}},
        {"TIFF, little-endian", Bytes("II*\0\x08\0\0\0", 8), FIF_UNKNOWN, {0, 1, 10}},
        {"TIFF, big-endian", Bytes("MM\0*\0\0\0\x08", 8), FIF_UNKNOWN, {0, 1, 10}},
        {"BigTIFF", Bytes("II+\0\x08\0\0\0", 8), FIF_UNKNOWN, {0, 1, 10}},
        // Its JPEG's scans counted as the survey counts unread ones: 500 for
        // 32 bits.
        {"JNG", "\x8BJNG\r\n\x1a\n", FIF_UNKNOWN, {0, 0.09 + 0.3e-3 * 500 * 4, 8}},
        {"WebP", Bytes("RIFF\x1a\0\0\0WEBPVP8L", 16), FIF_UNKNOWN, {0, 0.09, 4}},
        {"JPEG-2000 codestream", "\xFF\x4F\xFF\x51", FIF_UNKNOWN, {0, 1.5, 20}},
        {"PSD", "8BPS\1", FIF_UNKNOWN, {512, 0.03, 4}},
        {"PCX", "\x0A\x05\x01\x08", FIF_UNKNOWN, {252, 0.3, 4}},
        {"Sun raster", "\x59\xA6\x6A\x95", FIF_UNKNOWN, {256.0 / 3 * 8, 0.3, 4}},
        {"PGM", "P5\n13 9\n255\n", FIF_UNKNOWN, {8, 0.21, 0}},
        {"XPM", "/* XPM */\n", FIF_UNKNOWN, {1, 0.18, 0}},
        {"DDS", "DDS |\0\0\0", FIF_UNKNOWN, {2, 0.3, 4}},
        {"the signature wins over the name", "BM\x36\0", FIF_PNG, {0, 0.3, 4}},
        // No signature: the name's rows with those the library finds by
        // other checks (Targa's run-length, PICT's PackBits at a bit a pixel,
        // a camera's raw file).
        {"a Targa file by its name", Bytes("\0\0\x0A\0\0\0\0\0", 8), FIF_TARGA, {512, 1, 10}},
        {"no signature and no name", "hello, world", FIF_UNKNOWN, {512, 1, 10}},
        {"a RIFF that is not WebP", Bytes("RIFF\x1a\0\0\0WAVE", 12), FIF_UNKNOWN, {512, 1, 10}},
        {"a name the table does not know: no bound", "hello, world", FIF_FAXG3, {0, 1, 10}},
        // The survey's other names of PNM: the ceiling knows the row by the
        // name the library gives the content.
        {"PGM by its name alone: no bound", "hello, world", FIF_PGM, {0, 1, 10}},
        {"fewer bytes than the signature", "\x89PN", FIF_UNKNOWN, {512, 1, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FormatBound bound = BoundForInput(
            reinterpret_cast<const unsigned char*>(c.first.data()), c.first.size(), c.named);
        EXPECT_DOUBLE_EQ(bound.pixels_a_byte, c.bound.pixels_a_byte);
        EXPECT_DOUBLE_EQ(bound.seconds_a_megapixel, c.bound.seconds_a_megapixel);
        EXPECT_DOUBLE_EQ(bound.decoder_bytes_a_pixel, c.bound.decoder_bytes_a_pixel);
    }
}

// Hand-computed: P = pixels a byte x size + 2^20, a bitmap 4 P, memory 2
// bitmaps + decoder x P + size + bitmap / 16 + 64 MiB, output 1.5 bitmaps
// + 1 MiB, seconds 2 + (rate + 0.15) x P / 10^6 rounded up; no bound: the
// machine's memory, P half of it.
TEST(FormatCeiling, FollowsTheSurveysFormulas) {
    const MachineBounds caller =
        BoundsOfThisMachine(uint64_t{8} << 30, uint64_t{2} << 30, uint64_t{5} << 20, 60);
    const struct {
        const char* what;
        FormatBound bound;
        uint64_t size;
        MachineBounds bounds;
        WorkLimits ceiling;
    } cases[] = {
        // P = 8256 x 13900 + 2^20 = 115806976: 463227904 a bitmap.
        {"a 13.9 KB PNG", {8256, 0.06, 0}, 13900, kBounds, {1022530316, 695890432, 27}},
        // P = 3779576: below the limits before the header but for output.
        {"a 1000-byte GIF",
         {2731, 0.06, 0},
         1000,
         kBounds,
         {kMemoryBytesBeforeHeader, 23726032, kProcessorSecondsBeforeHeader}},
        // P = 6168576, one bitmap of working memory.
        {"a 10 KB PSD", {512, 0.03, 4}, 10000, kBounds, {142683920, 38060032, 5}},
        // 4 GiB pixels at 1.15 s a megapixel.
        {"TIFF", {0, 1, 10}, 1000, kBounds, {uint64_t{8} << 30, uint64_t{6} << 30 | 1 << 20, 4942}},
        {"JPEG: the machine's time",
         {0, 0.09 + 0.3e-3 * 896 * 16, 8},
         1000,
         kBounds,
         {uint64_t{8} << 30, uint64_t{6} << 30 | 1 << 20, 8595}},
        {"the caller's limits",
         {8256, 0.06, 0},
         13900,
         caller,
         {1022530316, uint64_t{5} << 20, 27}},
        {"the caller's limits, no bound",
         {0, 1, 10},
         1000,
         caller,
         {uint64_t{2} << 30, uint64_t{5} << 20, 60}},
        {"an empty file",
         {8256, 0.06, 0},
         0,
         kBounds,
         {kMemoryBytesBeforeHeader, 6 * (1 << 20) + (1 << 20), kProcessorSecondsBeforeHeader}},
        {"memory not known",
         {0, 1, 10},
         1000,
         BoundsOfThisMachine(0, kUnlimited, kUnlimited, kUnlimited),
         {kUnlimited, kUnlimited, kUnlimited}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectLimits(CeilingForInput(c.bound, c.size, c.bounds), c.ceiling);
    }
}

// The forged needs of a decoder taken over before the survey, for a 13.9 KB
// PNG: nothing above what a legitimate PNG of that size can need.
TEST(FormatCeiling, HoldsForgedNeedsToWhatTheFileCanHold) {
    const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const WorkLimits ceiling =
        CeilingForInput(BoundForInput(png, sizeof png, FIF_PNG), 13900, kBounds);
    RecordsSeen seen = Confined(ceiling);
    ASSERT_EQ(
        TakeRecord(NeedRecord(PictureNeed{60000, 60000, 0, 0, 0, nullptr, false}), ceiling, &seen),
        RecordAction::kApplyAndAnswer);
    ExpectLimits(seen.limits, ceiling);
    EXPECT_LT(seen.limits.memory_bytes, uint64_t{11} << 27);  // under 1.4 GB, not 24.6 GB
    EXPECT_LT(seen.limits.processor_seconds, 30u);            // not 24,667 s
    // The work's own need then: answered, the limits as they were.
    EXPECT_EQ(TakeRecord(NeedRecord(Need(uint64_t{70} << 20, 1 << 20, 2000)), ceiling, &seen),
              RecordAction::kAnswer);
    ExpectLimits(seen.limits, ceiling);
}

// Surveys `bytes` as a file named `name` and, when a need is sent for it,
// checks that the file's ceiling cuts none of its limits; returns whether
// a need was sent.
bool ExpectNoNeedCut(const char* name, const std::string& bytes) {
    const File file = StreamOf(bytes, "");
    const FREE_IMAGE_FORMAT format = IdentifyInput(name, file.get(), nullptr);
    const PictureNeed need = SurveyInput(file.get(), format, bytes.size());
    if (need.memory_bytes == 0) {
        return false;  // refused, or nothing known: no need is sent
    }
    const WorkLimits ceiling = CeilingForInput(
        BoundForInput(reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size() < kSignatureBytes ? bytes.size() : kSignatureBytes,
                      FreeImage_GetFIFFromFilename(name)),
        bytes.size(), kBounds);
    ExpectLimits(LimitsForNeed(need, ceiling, true), LimitsForNeed(need, kMachine, true));
    return true;
}

// Legitimate pictures, flat ones (the densest codings the library writes)
// and noisy ones, in every format the library writes: the survey's need
// for each gives the same limits within the file's ceiling as within the
// machine's bounds.
TEST(FormatCeiling, CutsNoNeedOfALegitimatePicture) {
    SilenceLibtiffConsole();
    // Only what the library's encoders take: its WebP encoder crashes on an
    // 8-bit bitmap, and a refused save leaks its buffers, as its PSD encoder
    // always does (the PSD sample goes through the real binary in the
    // declared-size test). ICO, JNG and the rest have no pixels-a-byte
    // bound: the machine's memory is theirs.
    const struct {
        FREE_IMAGE_FORMAT format;
        int flags;
        const char* name;
        int only_bpp;  // 0: both depths
        bool bounded;  // the ceiling has a pixels-a-byte bound: try it large
    } formats[] = {
        {FIF_PNG, 0, "in.png", 0, true},
        {FIF_GIF, 0, "in.gif", 8, true},
        {FIF_JPEG, 0, "in.jpg", 0, false},
        {FIF_JPEG, JPEG_PROGRESSIVE, "in.jpg", 0, false},
        {FIF_TIFF, 0, "in.tif", 0, false},
        {FIF_BMP, 0, "in.bmp", 0, false},
        {FIF_BMP, BMP_SAVE_RLE, "in.bmp", 0, false},
        {FIF_TARGA, TARGA_SAVE_RLE, "in.tga", 0, true},
        {FIF_TARGA, 0, "in.tga", 0, true},
        {FIF_PPMRAW, 0, "in.ppm", 24, true},
        {FIF_PGMRAW, 0, "in.pgm", 8, true},
        {FIF_J2K, 0, "in.j2k", 0, false},
        {FIF_JP2, 0, "in.jp2", 0, false},
        {FIF_WEBP, 0, "in.webp", 24, false},
        {FIF_WEBP, WEBP_LOSSLESS, "in.webp", 24, false},
        {FIF_XPM, 0, "in.xpm", 0, true},
    };
    const struct {
        const char* what;
        Bitmap (*make)(int, int, int);
        int width, height;
        bool large;  // only for the formats with a bound, near which it lies
    } pictures[] = {
        {"flat", MakeBitmap, 2000, 1500, false},
        {"flat, small", MakeBitmap, 256, 256, false},
        {"noise",
         [](int width, int height, int bpp) { return MakeRandomBitmap(width, height, bpp, 7); },
         300, 200, false},
        {"flat, large", MakeBitmap, 6000, 4000, true},
    };
    int surveyed = 0;
    for (const auto& picture : pictures) {
        for (const int bpp : {8, 24}) {
            const Bitmap bitmap = picture.make(picture.width, picture.height, bpp);
            for (const auto& f : formats) {
                if ((f.only_bpp != 0 && f.only_bpp != bpp) || (picture.large && !f.bounded)) {
                    continue;
                }
                const std::string bytes = EncodeInMemory(f.format, bitmap.get(), f.flags);
                if (bytes.empty()) {
                    continue;
                }
                SCOPED_TRACE(std::string(f.name) + " " + picture.what + " " + std::to_string(bpp) +
                             "-bit, flags " + std::to_string(f.flags));
                surveyed += ExpectNoNeedCut(f.name, bytes) ? 1 : 0;
            }
        }
    }
    // And formats the library cannot write, made by hand.
    const struct {
        const char* name;
        std::string bytes;
    } handmade[] = {
        {"in.pcx", PcxFile(300, 200)},
        {"in.ras", RasFile(300, 200)},
        {"in.sgi", SgiFile(300, 200)},
    };
    for (const auto& h : handmade) {
        SCOPED_TRACE(h.name);
        EXPECT_TRUE(ExpectNoNeedCut(h.name, h.bytes));
    }
    EXPECT_GT(surveyed, 50);
}

}  // namespace
