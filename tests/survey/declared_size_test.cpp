// What kernpix makes of a picture's declared size before it decodes it: small
// files that declare huge pictures are refused at once with one line, status
// 1 and nothing left behind; the pictures the library writes, in every
// format it reads, still come out as the library decodes them.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "bomb_files.h"
#include "end_to_end_fixture.h"
#include "filter/catalogue.h"
#include "handmade_images.h"
#include "image_work/image_work.h"
#include "protocol/exit_status.h"
#include "survey/header_survey.h"
#include "test_images.h"

namespace {


// Each bomb the survey itself refuses, with the line it prints.
const std::map<std::string, std::string> kRefusals = {
    {"deflate.png", "its header declares 100000 x 100000 pixels, more than its 66 bytes can hold"},
    {"lzw.gif", "its header declares 65535 x 65535 pixels, more than its 35 bytes can hold"},
    {"icon.ico", "its header declares 60000 x 60000 pixels, more than its 1.1 KB can hold"},
    {"comments.jpg", "it has 5001 APP and COM segments, more than the 4096 a picture can use"},
    {"frames.webp", "it has more than 16384 frames"},
    {"text.png", "its text chunks can inflate to more than 256 MB"},
    {"baseline.jpg", "its header declares 65500 x 65500 pixels, more than its 778 bytes can hold"},
    {"progressive.jpg",
     "its header declares 65500 x 65500 pixels, more than its 696 bytes can hold"},
    {"raw.bmp", "its header declares 100000 x 100000 pixels, more than its 1.1 KB can hold"},
    {"planes.pcx", "its header declares 65408 x 65535 pixels, more than its 8.3 KB can hold"},
    {"tall.ras", "the library cannot read a Sun raster of 65536 rows or more"},
    {"rows.ras", "the library cannot read a Sun raster of 65536 rows or more"},
    {"square.ras", "its header declares 40000 x 40000 pixels, more than its 47 bytes can hold"},
    {"runs.tga", "its header declares 65535 x 65535 pixels, more than its 22 bytes can hold"},
    {"grey.pgm", "its header declares 40000 x 40000 pixels, more than its 83 bytes can hold"},
    {"colour.ppm", "its header declares 40000 x 40000 pixels, more than its 83 bytes can hold"},
    {"layers.psd", "its header declares 30000 x 30000 pixels, more than its 104 bytes can hold"},
    {"planes.iff", "its header declares 65535 x 65535 pixels, more than its 52 bytes can hold"},
    {"frame.pct", "its header declares 32000 x 32000 pixels, more than its 584 bytes can hold"},
    {"verbatim.sgi",
     "its header declares 65535 x 65535 pixels, more than its 572 bytes can hold"},
    {"runs.cut", "its header declares 65535 x 65535 pixels, more than its 11 bytes can hold"},
    {"text.xpm", "its header declares 60000 x 60000 pixels, more than its 73 bytes can hold"},
    {"missing.tif", "a strip of the picture is too short for its pixels"},
};

// The bombs whose mode the filter refuses anyway, told by their headers.
const std::set<std::string> kUnsupportedModes = {
    "bits.pbm", "radiance.hdr", "texture.dds", "floats.exr", "bits.wbmp", "bits.xbm",
};

// The bombs refused for the memory they need where the machine has less
// available, with that need as their refusal names it and in bytes.
struct MemoryNeed {
    const char* text;
    uint64_t bytes;
};
const std::map<std::string, MemoryNeed> kMemoryNeeds = {
    {"stream.j2k", {"76\\.3 GB", 76300000000}},
    {"boxes.jp2", {"76\\.3 GB", 76300000000}},
    {"runs.sgi", {"35\\.5 GB", 35500000000}},
};

// The memory this machine has available now (MemAvailable), in bytes.
uint64_t MemoryAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
        uint64_t kilobytes = 0;
        meminfo >> kilobytes;
        if (name == "MemAvailable:") {
            return kilobytes * 1024;
        }
        meminfo.ignore(256, '\n');
    }
    return 0;
}

// The bombs that only their memory need refuses (formats whose files may
// legitimately be far smaller than their pictures), with the memory
// available that each needs more than.
const std::map<std::string, uint64_t> kMemoryRefusals = {
    {"stream.j2k", 8000000000},
    {"boxes.jp2", 8000000000},
    {"runs.sgi", 8000000000},
    {"lossy.webp", 2000000000},
};

TEST(DeclaredSize, EveryBombIsRefusedOneWayOrAnother) {
    for (const BombFile& file : BombFiles()) {
        const int ways = kRefusals.count(file.name) + kUnsupportedModes.count(file.name) +
                         kMemoryRefusals.count(file.name);
        EXPECT_EQ(ways, 1) << file.name;
    }
}

TEST_F(EndToEnd, SmallFilesDeclaringHugePicturesEndAtOnceWithOneLine) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "address space limits do not mix with sanitizer shadow memory";
#endif
    for (const BombFile& file : BombFiles()) {
        SCOPED_TRACE(file.name + ": " + file.about);
        WriteFile(work_ / file.name, file.bytes);
        const auto started = std::chrono::steady_clock::now();
        const Outcome run = Kernpix({file.name, "1"}, kFourGigabyteCap);
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(WorkFiles(), std::set<std::string>{file.name});
        const auto refusal = kRefusals.find(file.name);
        if (refusal != kRefusals.end()) {
            EXPECT_EQ(run.out, "File \"" + file.name + "\" not found: " + refusal->second + ".\n");
        } else if (kUnsupportedModes.count(file.name) != 0) {
            EXPECT_EQ(run.out, "Unsupported color mode.\n");
        } else if (kMemoryNeeds.count(file.name) != 0 &&
                   kMemoryNeeds.at(file.name).bytes > MemoryAvailable()) {
            // Refused by the memory this machine has available, which varies.
            const std::regex line("File \"" + file.name + "\" not found: the picture needs " +
                                  std::string(kMemoryNeeds.at(file.name).text) +
                                  " of memory, more than the [0-9.]+ [KMGT]?B available\\.\n");
            EXPECT_TRUE(std::regex_match(run.out, line)) << run.out;
        } else {
            // Fits in the memory available: the decoder, under the test's
            // cap, fails at once on what is missing.
            const std::string last = "File \"" + file.name + "\" not found";
            EXPECT_NE(run.out.find(last), std::string::npos) << run.out;
        }
        fs::remove(work_ / file.name);
    }
}

// The image work itself, in this process: with the memory available
// given, a picture that needs more is refused before decoding with the
// figures, which the survey works out from the header.
TEST(DeclaredSize, PictureNeedingMoreThanTheMemoryAvailableIsRefusedWithTheFigures) {
    const struct {
        const char* name;
        const char* line;
    } expected[] = {
        {"stream.j2k", "the picture needs 76.3 GB of memory, more than the 8.0 GB available"},
        {"boxes.jp2", "the picture needs 76.3 GB of memory, more than the 8.0 GB available"},
        {"runs.sgi", "the picture needs 35.5 GB of memory, more than the 8.0 GB available"},
        {"lossy.webp", "the picture needs 2.8 GB of memory, more than the 2.0 GB available"},
    };
    std::map<std::string, std::string> bytes;
    for (const BombFile& file : BombFiles()) {
        bytes[file.name] = file.bytes;
    }
    for (const auto& c : expected) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bytes.count(c.name), 1u);
        std::FILE* input = std::tmpfile();
        ASSERT_NE(input, nullptr);
        std::fwrite(bytes[c.name].data(), 1, bytes[c.name].size(), input);
        std::rewind(input);
        const WorkReports reports{nullptr, nullptr, nullptr, kMemoryRefusals.at(c.name)};
        testing::internal::CaptureStdout();
        const int status = FilterImageFile(c.name, input, "1", nullptr, 0, reports);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        std::fclose(input);
        EXPECT_EQ(status, kExitImageFailed);
        EXPECT_EQ(out, std::string("File \"") + c.name + "\" not found: " + c.line + ".\n");
    }
}

// The figures the survey gives a picture that fits: at least the picture
// and its filtered copy, an output at least as large as the raw pixels,
// processor time that grows with the size; and the stream where it was.
TEST(DeclaredSize, SurveyOfALegitimatePictureCoversItsBitmapsAndLeavesTheStream) {
    for (const unsigned bits : {8u, 24u}) {
        SCOPED_TRACE(bits);
        const Bitmap picture = MakeRandomBitmap(301, 207, bits, 5);
        FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
        ASSERT_TRUE(FreeImage_SaveToMemory(FIF_PNG, picture.get(), memory, 0));
        BYTE* data = nullptr;
        DWORD size = 0;
        FreeImage_AcquireMemory(memory, &data, &size);
        std::FILE* input = std::tmpfile();
        ASSERT_NE(input, nullptr);
        std::fwrite(data, 1, size, input);
        FreeImage_CloseMemory(memory);
        ASSERT_EQ(std::fseek(input, 0, SEEK_SET), 0);
        const PictureNeed need = SurveyInput(input, FIF_PNG, size);
        EXPECT_EQ(std::ftell(input), 0);
        std::fclose(input);
        EXPECT_EQ(need.refusal, nullptr);
        EXPECT_FALSE(need.unsupported_color_mode);
        EXPECT_EQ(need.width, 301u);
        EXPECT_EQ(need.height, 207u);
        const uint64_t pitch = (301 * bits / 8 + 3) / 4 * 4;
        EXPECT_GE(need.memory_bytes, 2 * pitch * 207);
        EXPECT_GE(need.output_bytes, uint64_t{301} * 207 * bits / 8);
        EXPECT_GE(need.processor_ms, 2000u);
    }
}

// Every sample the library writes (or tools/ writes by hand), in every format
// it reads, gives what the library's own load and the catalogue's filter
// give: the same pixels, or the same refusal of its mode.
TEST_F(EndToEnd, EveryFormatSampleComesOutAsTheLibraryDecodesIt) {
    const std::string seeds = (root_ / "seeds").string();
    // The library leaks a little while writing some formats, which a
    // sanitizer build's leak check would count against the generator.
    ASSERT_EQ(std::system(("ASAN_OPTIONS=detect_leaks=0 " + Quote(KERNPIX_FORMAT_SEEDS) + " " +
                           Quote(seeds) + " >/dev/null")
                              .c_str()),
              0);
    int filtered = 0;
    for (const auto& entry : fs::directory_iterator(seeds)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        FreeImage_SetOutputMessage(nullptr);
        const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(entry.path().c_str(), 0);
        const Bitmap library = Own(FreeImage_Load(format, entry.path().c_str(), 0));
        const Outcome run = Kernpix({entry.path().string(), "3"}, kFourGigabyteCap);
        if (!library) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.out.find("File \"" + entry.path().string() + "\" not found."),
                      std::string::npos);
            continue;
        }
        const unsigned bpp = FreeImage_GetBPP(library.get());
        if (FreeImage_GetImageType(library.get()) != FIT_BITMAP || (bpp != 8 && bpp != 24)) {
            ExpectOutcome(run, 1, "Unsupported color mode.\n");
            continue;
        }
        ExpectOutcome(run, 0, "");
        const Bitmap expected = Own(ApplyNumberedFilter(library.get(), 3));
        const Bitmap output = LoadOutput();
        ASSERT_NE(output, nullptr);
        ExpectSamePixels(expected.get(), output.get());
        fs::remove(work_ / "filtered.tif");
        ++filtered;
    }
    EXPECT_GE(filtered, 20);
}

}  // namespace

namespace {

// The peak resident memory of this process since `ResetPeak`, from the
// kernel's high-water mark (VmHWM), in bytes.
uint64_t StatusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, name.size(), name) == 0) {
            return std::stoull(line.substr(name.size())) * 1024;
        }
    }
    return 0;
}
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5\n";
    return static_cast<bool>(clear.flush());
}

// The survey's memory figure is never below what the library, the filter
// and the encoder then take for the same bytes: each picture decoded,
// filtered and written in this process, the peak of its resident memory
// over what it held before.
TEST(DeclaredSize, MemoryFigureCoversWhatDecodingFilteringAndWritingTake) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "sanitizer shadow memory counts in the resident memory";
#endif
    const Bitmap noise = MakeRandomBitmap(2000, 1500, 24, 9);
    const Bitmap grey = MakeRandomBitmap(2000, 1500, 8, 10);
    const struct {
        const char* name;
        FREE_IMAGE_FORMAT format;
        std::string bytes;
    } pictures[] = {
        {"densest.gif", FIF_GIF, DensestGif(6000, 6000)},
        {"densest.ras", FIF_RAS, DensestRas(4096, 4096)},
        {"noise.png", FIF_PNG, EncodeInMemory(FIF_PNG, noise.get(), 0)},
        {"progressive.jpg", FIF_JPEG, EncodeInMemory(FIF_JPEG, noise.get(), JPEG_PROGRESSIVE)},
        {"grey.jpg", FIF_JPEG, EncodeInMemory(FIF_JPEG, grey.get(), JPEG_DEFAULT)},
        {"noise.tif", FIF_TIFF, EncodeInMemory(FIF_TIFF, noise.get(), TIFF_LZW)},
        {"noise.webp", FIF_WEBP, EncodeInMemory(FIF_WEBP, noise.get(), WEBP_LOSSLESS)},
        {"noise.jp2", FIF_JP2, EncodeInMemory(FIF_JP2, grey.get(), 0)},
        {"noise.bmp", FIF_BMP, EncodeInMemory(FIF_BMP, noise.get(), 0)},
    };
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.name);
        ASSERT_FALSE(picture.bytes.empty());
        std::FILE* input = std::tmpfile();
        ASSERT_NE(input, nullptr);
        std::fwrite(picture.bytes.data(), 1, picture.bytes.size(), input);
        std::rewind(input);
        const PictureNeed need = SurveyInput(input, picture.format, picture.bytes.size());
        std::fclose(input);
        ASSERT_EQ(need.refusal, nullptr);

        malloc_trim(0);  // memory freed before is given back, not reused unseen
        ASSERT_TRUE(ResetPeak());
        const uint64_t before = StatusField("VmRSS:");
        FIMEMORY* memory = FreeImage_OpenMemory(
            reinterpret_cast<BYTE*>(const_cast<char*>(picture.bytes.data())),
            static_cast<DWORD>(picture.bytes.size()));
        const Bitmap decoded = Own(FreeImage_LoadFromMemory(picture.format, memory, 0));
        FreeImage_CloseMemory(memory);
        ASSERT_NE(decoded, nullptr);
        const Bitmap filtered = Own(ApplyNumberedFilter(decoded.get(), 1));
        ASSERT_NE(filtered, nullptr);
        FIMEMORY* output = FreeImage_OpenMemory(nullptr, 0);
        EXPECT_TRUE(FreeImage_SaveToMemory(FIF_TIFF, filtered.get(), output, TIFF_LZW));
        FreeImage_CloseMemory(output);
        const uint64_t peak = StatusField("VmHWM:");
        ASSERT_GT(before, 0u);
        EXPECT_GE(need.memory_bytes, peak - std::min(peak, before))
            << "peak " << peak << " before " << before;
    }
}

}  // namespace

namespace {

// The survey of `bytes` as `format`.
PictureNeed SurveyBytes(const std::string& bytes, FREE_IMAGE_FORMAT format) {
    std::FILE* input = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), input);
    std::rewind(input);
    const PictureNeed need = SurveyInput(input, format, bytes.size());
    EXPECT_EQ(std::ftell(input), 0);
    std::fclose(input);
    return need;
}

std::string Big(uint64_t value, int bytes) {
    std::string out;
    PutBig(&out, value, bytes);
    return out;
}

// An IFF ILBM of 16 x 16 pixels whose bitmap header follows a chunk of
// `before` bytes.
std::string IffAfterChunk(size_t before) {
    std::string body = "ILBMANNO" + Big(before, 4) + std::string(before + before % 2, 'a');
    body += "BMHD" + Big(20, 4) + Big(16, 2) + Big(16, 2) + std::string(16, '\0');
    body += "BODY" + Big(4, 4) + std::string("\x81\x00\x81\x00", 4);
    return "FORM" + Big(body.size(), 4) + body;
}

// The size lies where the container puts it, past the first 4 KB and after
// boxes of every length form.
TEST(DeclaredSize, HeadersPastTheFirstBytesAreFoundByWalkingTheContainer) {
    const std::string jp2 = Jp2WithBoxFirst("free", 10);
    ASSERT_FALSE(jp2.empty());
    const size_t jp2h = jp2.find("jp2h") - 4;
    // A box with a 64-bit length, and one of 8000 bytes, before the header box.
    const std::string wide =
        jp2.substr(0, jp2h) + Big(1, 4) + "free" + Big(16 + 3000, 8) + std::string(3000, 0) +
        jp2.substr(jp2h);
    const struct {
        const char* name;
        std::string bytes;
        FREE_IMAGE_FORMAT format;
        uint64_t side;
    } cases[] = {
        {"JP2, a 5000-byte xml box first", Jp2WithBoxFirst("xml ", 5000), FIF_JP2, 32},
        {"JP2, a box of 64-bit length first", wide, FIF_JP2, 32},
        {"IFF, a 6001-byte chunk first", IffAfterChunk(6001), FIF_IFF, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureNeed need = SurveyBytes(c.bytes, c.format);
        EXPECT_EQ(need.refusal, nullptr) << need.refusal;
        EXPECT_EQ(need.width, c.side);
        EXPECT_EQ(need.height, c.side);
    }
}

}  // namespace
