// Runs the real kernpix binary in a fresh temporary folder and checks its
// standard output byte for byte, its standard error and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "catalogue_filters.h"
#include "confinement/confinement.h"
#include "end_to_end_fixture.h"
#include "filter/catalogue.h"
#include "freeimage/load_input.h"
#include "handmade_images.h"
#include "supervisor/supervised_run.h"
#include "test_images.h"

namespace {

const char kUsage[] = "Usage : kernpix <input_file> <filter_number>\n";
const char kUnsupported[] = "Unsupported color mode.\n";

TEST_F(EndToEnd, WrongArgumentCountPrintsUsage) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"in.png"}, {"a", "1", "b"}}) {
        const Outcome run = Kernpix(args);
        ExpectOutcome(run, 2, kUsage);
    }
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(EndToEnd, FiltersBothDepthsExactly) {
    for (const int bpp : {8, 24}) {
        const Bitmap source = MakeRandomBitmap(17, 9, bpp, 7u + bpp);
        Save(source.get(), FIF_PNG, "in.png");
        for (const NumberedFilter* filter : CatalogueFilters()) {
            SCOPED_TRACE(testing::Message() << bpp << "-bit, filter " << filter->number);
            const Outcome run = Kernpix({"in.png", std::to_string(filter->number)});
            ExpectOutcome(run, 0, "");
            const Bitmap expected =
                ReferenceConvolve(source.get(), filter->weights, filter->divisor, filter->offset);
            const Bitmap output = LoadOutput();
            ExpectSamePixels(expected.get(), output.get());
        }
        EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.png", "filtered.tif"}));
    }
}

// The rows of the 8-bit greyscale TIFF at `path` as a viewer shows them, top
// row first, read with libtiff rather than FreeImage.
Rows ViewerRows(const fs::path& path) {
    Rows rows;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return rows;
    }
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, orientation = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    // Grey levels stored as they are, rows from the top of the picture down.
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(orientation, ORIENTATION_TOPLEFT);
    std::vector<BYTE> line(TIFFScanlineSize(tiff));
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, line.data(), y, 0) != 1) {
            ADD_FAILURE() << "libtiff cannot read row " << y;
            break;
        }
        rows.emplace_back(line.begin(), line.begin() + width);
    }
    TIFFClose(tiff);
    return rows;
}

// Pictures written by hand with the top row first, as PGM always is and as a
// BMP of negative height is, show the relief filters as a viewer sees them:
// the row below a pixel on screen is the one its scanline y - 1 weights meet.
TEST_F(EndToEnd, ReliefFiltersAsAViewerSeesThem) {
    // Brighter by 10 every row down the screen, by 1 every column to the right.
    const Rows picture = {{0, 1, 2}, {10, 11, 12}, {20, 21, 22}, {30, 31, 32}};
    WriteFile(work_ / "top-first.pgm", TopRowFirstPgm(picture));
    WriteFile(work_ / "top-down.bmp", TopDownBmp(picture));
    const struct {
        int number;
        Rows seen;  // top row first
    } cases[] = {
        // The pixel below-left minus the pixel above-right, plus 128: 20 - 2
        // inside, less where the edges repeat.
        {5, {{137, 136, 137}, {147, 146, 147}, {147, 146, 147}, {137, 136, 137}}},
        // Half of the pixel below minus the pixel above, plus 128: 20 / 2
        // inside, 10 / 2 on the top and bottom rows.
        {6, {{133, 133, 133}, {138, 138, 138}, {138, 138, 138}, {133, 133, 133}}},
    };
    for (const char* input : {"top-first.pgm", "top-down.bmp"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << input << ", filter " << c.number);
            const Outcome run = Kernpix({input, std::to_string(c.number)});
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
            ASSERT_EQ(run.status, 0);
            EXPECT_EQ(ViewerRows(work_ / "filtered.tif"), c.seen);
        }
    }
}

TEST_F(EndToEnd, ReadsTheFilterNumberLeniently) {
    const Bitmap source = MakeRandomBitmap(6, 5, 8, 3);
    Save(source.get(), FIF_PNG, "in.png");
    const std::string past_the_last = std::to_string(CatalogueFilters().size() + 1);
    const struct {
        std::string text;
        int number;  // 0: selects no filter
    } cases[] = {
        {"+3", 3}, {"  2", 2},         {"2abc", 2}, {"abc", 0},
        {"0", 0},  {past_the_last, 0}, {"-1", 0},   {"4294967297", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove(work_ / "filtered.tif");
        const Outcome run = Kernpix({"in.png", c.text});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        if (c.number == 0) {
            EXPECT_EQ(run.status, 2);
            EXPECT_FALSE(fs::exists(work_ / "filtered.tif"));
            continue;
        }
        EXPECT_EQ(run.status, 0);
        const Bitmap expected = Own(ApplyNumberedFilter(source.get(), c.number));
        const Bitmap output = LoadOutput();
        ExpectSamePixels(expected.get(), output.get());
    }
}

// The image is loaded and admitted before the number is judged: an image
// that fails gives its own line and status 1 whatever the number.
TEST_F(EndToEnd, ImageIsJudgedBeforeTheFilterNumber) {
    WriteFile(work_ / "notes.txt", "not an image\n");
    Save(MakeBitmap(5, 3, 32).get(), FIF_BMP, "32bit.bmp");
    const size_t filters = CatalogueFilters().size();
    const struct {
        const char* name;
        std::string number;
        const char* out;
    } cases[] = {
        {"missing.png", std::to_string(filters + 3),
         "\n*** PNG Format\nFreeImage_Load: failed to open file missing.png ***\n"
         "File \"missing.png\" not found.\n"},
        {"notes.txt", "0", ""},
        {"32bit.bmp", std::to_string(filters + 1), kUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectOutcome(Kernpix({c.name, c.number}), 1, c.out);
    }
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"notes.txt", "32bit.bmp"}));
}

TEST_F(EndToEnd, MissingFileWithKnownExtensionPrintsTheLoadFailureLine) {
    const Outcome run = Kernpix({"no such.png", "1"});
    EXPECT_EQ(run.out,
              "\n*** PNG Format\nFreeImage_Load: failed to open file no such.png ***\n"
              "File \"no such.png\" not found.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(EndToEnd, UnidentifiedInputIsRefusedSilently) {
    WriteFile(work_ / "notes.txt", "not an image\n");
    for (const char* path : {"missing.xyz", "notes.txt"}) {
        const Outcome run = Kernpix({path, "1"});
        EXPECT_EQ(run.out, "") << path;
        EXPECT_EQ(run.err, "") << path;
        EXPECT_EQ(run.status, 1) << path;
    }
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"notes.txt"});
}

TEST_F(EndToEnd, DamagedFileReportsTheLibraryMessageThenTheLoadFailureLine) {
    WriteFile(work_ / "damaged.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x'));
    const Outcome run = Kernpix({"damaged.png", "1"});
    EXPECT_EQ(run.out.rfind("\n*** PNG Format\n", 0), 0u) << run.out;
    const std::string tail = " ***\nFile \"damaged.png\" not found.\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"damaged.png"});
}

TEST_F(EndToEnd, RefusesColorModesOtherThanEightAndTwentyFourBits) {
    Save(MakeBitmap(5, 3, 1).get(), FIF_BMP, "1bit.bmp");
    Save(MakeBitmap(5, 3, 4).get(), FIF_BMP, "4bit.bmp");
    const Bitmap rgb565 = Own(
        FreeImage_Allocate(5, 3, 16, FI16_565_RED_MASK, FI16_565_GREEN_MASK, FI16_565_BLUE_MASK));
    Save(rgb565.get(), FIF_BMP, "16bit.bmp");
    Save(MakeBitmap(5, 3, 32).get(), FIF_BMP, "32bit.bmp");
    const Bitmap grey16 = Own(FreeImage_AllocateT(FIT_UINT16, 5, 3, 16));
    Save(grey16.get(), FIF_PNG, "grey16.png");
    const Bitmap floats = Own(FreeImage_AllocateT(FIT_FLOAT, 5, 3, 32));
    Save(floats.get(), FIF_TIFF, "float.tif");

    for (const char* name :
         {"1bit.bmp", "4bit.bmp", "16bit.bmp", "32bit.bmp", "grey16.png", "float.tif"}) {
        const Outcome run = Kernpix({name, "1"});
        EXPECT_EQ(run.out, kUnsupported) << name;
        EXPECT_EQ(run.err, "") << name;
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_FALSE(fs::exists(work_ / "filtered.tif")) << name;
    }
}

TEST_F(EndToEnd, TiffInputIncludingItsOwnOutputLeavesStderrQuiet) {
    const Bitmap source = MakeRandomBitmap(9, 7, 24, 5);
    Save(source.get(), FIF_TIFF, "in.tif");
    Outcome run = Kernpix({"in.tif", "4"});
    ExpectOutcome(run, 0, "");

    // Filtering filtered.tif in place replaces it with the filtered version.
    run = Kernpix({"filtered.tif", "1"});
    ExpectOutcome(run, 0, "");
    const Bitmap once = Own(ApplyNumberedFilter(source.get(), 4));
    const Bitmap twice = Own(ApplyNumberedFilter(once.get(), 1));
    const Bitmap output = LoadOutput();
    ExpectSamePixels(twice.get(), output.get());
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.tif", "filtered.tif"}));
}

TEST_F(EndToEnd, FailedWriteKeepsThePreviousOutput) {
    // Noise does not compress, so the TIFF is far larger than the file size limit.
    Save(MakeRandomBitmap(301, 299, 24, 11).get(), FIF_PNG, "big.png");
    const std::string previous = "the previous filtered.tif\n";
    WriteFile(work_ / "filtered.tif", previous);

    // Whether or not the caller ignores SIGXFSZ, kernpix does: the write fails
    // with EFBIG instead of the signal killing the process.
    for (const char* prefix : {"ulimit -f 64;", "trap '' XFSZ; ulimit -f 64;"}) {
        SCOPED_TRACE(prefix);
        const Outcome run = Kernpix({"big.png", "1"}, prefix);
        ExpectOutcome(run, 1, "Cannot write \"filtered.tif\": File too large.\n");
        EXPECT_EQ(ReadFile(work_ / "filtered.tif"), previous);
        EXPECT_EQ(WorkFiles(), (std::set<std::string>{"big.png", "filtered.tif"}));
    }
}

// Anything but a regular file is refused at once, before anything reads
// it: a named pipe nobody writes (which a blocking open would wait on for
// ever), a device.
TEST_F(EndToEnd, InputThatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((work_ / "p.png").c_str(), 0600), 0);
    for (const std::string input : {"p.png", "/dev/zero", "/dev/null"}) {
        SCOPED_TRACE(input);
        const pid_t pid = StartKernpix({input, "1"});
        ASSERT_GT(pid, 0);
        int raw = 0;
        pid_t ended = 0;
        const auto alarm = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((ended = waitpid(pid, &raw, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < alarm) {
            usleep(10000);
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            ADD_FAILURE() << "still running after 5 s";
            continue;
        }
        ExpectOutcome(Finish(raw), 1,
                      "File \"" + input + "\" not found: it is not a regular file.\n");
    }
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"p.png"});
}

// The rename fails (filtered.tif is a folder with a file in it) or the
// temporary file cannot be created (the working folder was removed): the
// write-failure line with the system's reason, status 1, nothing left.
TEST_F(EndToEnd, ResultThatCannotBePutInPlaceIsReported) {
    Save(MakeRandomBitmap(7, 5, 8, 17).get(), FIF_PNG, "in.png");
    fs::create_directory(work_ / "filtered.tif");
    WriteFile(work_ / "filtered.tif" / "kept.txt", "kept\n");
    Outcome run = Kernpix({"in.png", "1"});
    ExpectOutcome(run, 1, "Cannot write \"filtered.tif\": Is a directory.\n");
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.png", "filtered.tif"}));
    EXPECT_EQ(ReadFile(work_ / "filtered.tif" / "kept.txt"), "kept\n");

    const std::string input = (work_ / "in.png").string();
    run = Kernpix({input, "1"}, "mkdir gone && cd gone && rmdir ../gone &&");
    ExpectOutcome(run, 1, "Cannot write \"filtered.tif\": No such file or directory.\n");
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.png", "filtered.tif"}));
}

// filtered.tif is replaced by a new file, never rewritten in place: the new
// file's permissions come from the umask, a symbolic link of that name is
// replaced (its target keeps its bytes) and a hard link keeps the old file.
TEST_F(EndToEnd, ReplacesFilteredTifByANewFile) {
    Save(MakeRandomBitmap(7, 5, 24, 13).get(), FIF_PNG, "in.png");
    const std::string old_bytes = "the previous filtered.tif\n";
    WriteFile(work_ / "target.txt", old_bytes);
    fs::create_symlink("target.txt", work_ / "filtered.tif");
    Outcome run = Kernpix({"in.png", "1"}, "umask 027;");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::is_symlink(work_ / "filtered.tif"));
    EXPECT_EQ(ReadFile(work_ / "target.txt"), old_bytes);
    EXPECT_EQ(fs::status(work_ / "filtered.tif").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::remove(work_ / "filtered.tif");
    fs::rename(work_ / "target.txt", work_ / "filtered.tif");
    fs::permissions(work_ / "filtered.tif", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(work_ / "filtered.tif", work_ / "linked.txt");
    run = Kernpix({"in.png", "1"}, "umask 022;");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(work_ / "linked.txt"), old_bytes);
    EXPECT_EQ(fs::hard_link_count(work_ / "filtered.tif"), 1u);
    EXPECT_EQ(fs::status(work_ / "filtered.tif").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.png", "filtered.tif", "linked.txt"}));
}

TEST_F(EndToEnd, ResultThatCannotBeAllocatedIsReportedWithoutOutput) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "address space limits do not mix with sanitizer shadow memory";
#endif
    // 100 MB of pixels fit under a 150 MB address-space limit once, not twice.
    Save(MakeBitmap(10000, 10000, 8).get(), FIF_PNG, "large.png");
    const Outcome run = Kernpix({"large.png", "1"}, "ulimit -v 150000;");
    ExpectOutcome(run, 1, "Not enough memory to filter the image.\n");
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"large.png"});
}

// A shell prefix that caps the memory kernpix may take, so that an image
// declared far larger than its file fails to allocate at once.
std::string MemoryCap() {
#ifdef KERNPIX_SANITIZED
    // Sanitizer shadow memory needs a huge address space; cap allocations instead.
    return "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:allocator_may_return_null=1:"
           "max_allocation_size_mb=1024\";";
#else
    return "ulimit -v 1048576;";
#endif
}

// Standard error without the line AddressSanitizer prints for each allocation
// it refuses under MemoryCap (the only stderr output that is not a fault).
std::string ErrorsBesidesRefusedAllocations(const std::string& err) {
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        const size_t end = std::min(err.find('\n', start), err.size() - 1) + 1;
        const std::string line = err.substr(start, end - start);
        if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

// Empty files, folders, truncated files and headers that declare 100000 x
// 100000 pixels over 64 bytes of data: each is a failed load or an
// unidentified input, never a crash, and leaves nothing behind.
TEST_F(EndToEnd, HostileInputsFailWithTheDocumentedLineAndStatus) {
    const Bitmap colour = MakeRandomBitmap(33, 21, 24, 21);
    const Bitmap grey = MakeRandomBitmap(33, 21, 8, 22);
    const struct {
        const char* name;
        FIBITMAP* bitmap;
        FREE_IMAGE_FORMAT format;
    } truncated[] = {
        {"cut.png", colour.get(), FIF_PNG},
        {"cut.jpg", colour.get(), FIF_JPEG},
        {"cut.tif", colour.get(), FIF_TIFF},
        {"cut.gif", grey.get(), FIF_GIF},
    };
    for (const auto& file : truncated) {
        Save(file.bitmap, file.format, file.name);
        fs::resize_file(work_ / file.name, fs::file_size(work_ / file.name) / 2);
    }
    WriteFile(work_ / "empty.png", "");
    WriteFile(work_ / "empty", "");
    fs::create_directory(work_ / "photos");
    fs::create_directory(work_ / "photos.png");
    WriteFile(work_ / "huge.bmp", BmpHeaderOnly(100000, 100000));
    WriteFile(work_ / "huge.pgm", PgmHeaderOnly(100000, 100000));
    const std::set<std::string> inputs = WorkFiles();

    const struct {
        const char* name;
        const char* out;
        int status;
    } cases[] = {
        {"empty.png", "File \"empty.png\" not found.\n", 1},
        {"empty", "", 1},
        {"photos", "File \"photos\" not found: it is not a regular file.\n", 1},
        {"photos.png", "File \"photos.png\" not found: it is not a regular file.\n", 1},
        {"huge.bmp",
         "File \"huge.bmp\" not found: its header declares 100000 x 100000 pixels, more than "
         "its 1.1 KB can hold.\n",
         1},
        {"huge.pgm",
         "File \"huge.pgm\" not found: its header declares 100000 x 100000 pixels, more than "
         "its 85 bytes can hold.\n",
         1},
        {"cut.png",
         "\n*** PNG Format\nRead error: invalid or corrupted PNG file ***\n"
         "File \"cut.png\" not found.\n",
         1},
        {"cut.jpg",
         "\n*** JPEG Format\nPremature end of JPEG file ***\n"
         "\n*** JPEG Format\nInvalid JPEG file structure: missing SOS marker ***\n"
         "File \"cut.jpg\" not found.\n",
         1},
        {"cut.tif",
         "\n*** TIFF Format\nError while opening TIFF: data is invalid ***\n"
         "File \"cut.tif\" not found.\n",
         1},
        {"cut.gif", "\n*** GIF Format\nEOF reading sub-block ***\nFile \"cut.gif\" not found.\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Kernpix({c.name, "1"}, MemoryCap());
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(ErrorsBesidesRefusedAllocations(run.err), "");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(WorkFiles(), inputs);
    }
}

// A DXT1 texture 0xFFFFFFF8 (-8) pixels wide: the library's DDS decoder
// sizes a block buffer from it and throws std::bad_array_new_length, which
// the load takes for a failed one. kernpix itself refuses the texture before
// decoding: DXT textures decode to 32-bit pixels, which it does not filter.
TEST_F(EndToEnd, ExceptionFromTheLibraryIsAFailedLoad) {
    WriteFile(work_ / "texture.dds", DdsFile(0xFFFFFFF8u, 4, true));
    const Outcome run = Kernpix({"texture.dds", "1"});
    ExpectOutcome(run, 1, "Unsupported color mode.\n");
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"texture.dds"});
#ifdef KERNPIX_SANITIZED
    // The library leaks the bitmap it was decoding when the exception leaves
    // it; .ci/valgrind.sh checks this load for invalid accesses instead.
    GTEST_SKIP() << "the library leaks what it was decoding";
#endif
    std::FILE* file = std::fopen((work_ / "texture.dds").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    FreeImage_SetOutputMessage(nullptr);
    EXPECT_EQ(LoadFromStream(file, FIF_DDS, 0), nullptr);
    std::fclose(file);
}

// Files that crash or hang the library's decoders: the run itself never ends
// by a signal and never outlasts its limit; it prints one line, ends with
// status 1 and leaves the previous filtered.tif and nothing else.
// stdio buffers a pipe fully, and the image work runs in a process of its
// own: the library's messages, the program's lines and a crashed decoder's
// line must still come once each and in order.
TEST_F(EndToEnd, OutputIntoAPipeIsTheSameAsIntoAFile) {
    const Bitmap colour = MakeRandomBitmap(33, 21, 24, 23);
    Save(colour.get(), FIF_JPEG, "cut.jpg");
    fs::resize_file(work_ / "cut.jpg", fs::file_size(work_ / "cut.jpg") * 2 / 3);
    Save(colour.get(), FIF_PNG, "fine.png");
    const std::string no_filter = std::to_string(CatalogueFilters().size() + 3);
    std::vector<std::vector<std::string>> runs = {{"cut.jpg", "2"},
                                                  {"missing.png", "1"},
                                                  {"fine.png", no_filter},
                                                  {"fine.png", "4"},
                                                  {"fine.png"}};
#ifndef KERNPIX_SANITIZED  // AddressSanitizer reports the decoder's overflow itself
    WriteFile(work_ / "crashes.psd", CrashingPsd());
    runs.push_back({"crashes.psd", "1"});
#endif
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Outcome into_file = Kernpix(args);
        const Outcome into_pipe = KernpixIntoAPipe(args);
        EXPECT_EQ(into_pipe.out, into_file.out);
        EXPECT_EQ(into_pipe.status, into_file.status);
    }
}

TEST_F(EndToEnd, DecoderThatCrashesOrHangsIsOneClearFailure) {
#ifndef KERNPIX_SANITIZED
    // The library's PSD writer leaks a block, and AddressSanitizer reports
    // the decoder's overflow itself: the PSD is for the plain build.
    const std::string crashes = CrashingPsd();
    ASSERT_FALSE(crashes.empty());
    WriteFile(work_ / "crashes.psd", crashes);
#endif
    WriteFile(work_ / "endless.pct", EndlessPict());
    WriteFile(work_ / "filtered.tif", "the previous filtered.tif\n");
    const std::set<std::string> before = WorkFiles();
    // No header size: the limit before the header holds.
    const long limit = static_cast<long>(kProcessorSecondsBeforeHeader);
    const struct {
        const char* name;
        std::string out;
        int seconds;  // the run's wall-clock time at most
    } cases[] = {
#ifndef KERNPIX_SANITIZED
        {"crashes.psd",
         "File \"crashes.psd\" not found: the image work crashed (Segmentation fault).\n", 10},
#endif
        {"endless.pct",
         "File \"endless.pct\" not found: the image work went past its limit of " +
             std::to_string(limit) + " s of processor time.\n",
         static_cast<int>(2 * limit + 2)},
    };
    const bool confined = ConfinementWorksHere();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string("endless.pct") && !confined) {
            // Unconfined (under an emulator), the run has no limit, as before.
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const Outcome run = Kernpix({c.name, "1"}, "ulimit -t " + std::to_string(4 * limit) + ";");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, 1);
        if (confined) {
            // An emulator reports its guest's crash on stderr itself.
            EXPECT_EQ(run.err, "");
        }
        EXPECT_LE(took, std::chrono::seconds(c.seconds));
        EXPECT_EQ(WorkFiles(), before);
        EXPECT_EQ(ReadFile(work_ / "filtered.tif"), "the previous filtered.tif\n");
    }
}

TEST_F(EndToEnd, PathWithSpacesPercentSignsAndInvalidUtf8IsTakenVerbatim) {
    const std::string name = "my photo 100%s %n \xff\xfe\x80.png";
    const Bitmap source = MakeRandomBitmap(11, 7, 8, 23);
    Save(source.get(), FIF_PNG, name);
    Outcome run = Kernpix({name, "2"});
    ExpectOutcome(run, 0, "");
    const Bitmap expected = Own(ApplyNumberedFilter(source.get(), 2));
    const Bitmap output = LoadOutput();
    ExpectSamePixels(expected.get(), output.get());

    const std::string missing = "no " + name;
    run = Kernpix({missing, "2"});
    ExpectOutcome(run, 1,
                  "\n*** PNG Format\nFreeImage_Load: failed to open file " + missing +
                      " ***\nFile \"" + missing + "\" not found.\n");
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{name, "filtered.tif"}));
}

}  // namespace
