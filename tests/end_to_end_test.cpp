// Runs the real kernpix binary in a fresh temporary folder and checks its
// standard output byte for byte, its standard error and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "library_messages.h"
#include "test_images.h"

namespace {

namespace fs = std::filesystem;

const char kUsage[] = "Usage : kernpix <input_file> <filter_number>\n";
const char kUnsupported[] = "Unsupported color mode.\n";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        SilenceLibtiffConsole();
        std::string pattern = (fs::temp_directory_path() / "kernpix-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    // Runs kernpix with `args` in the work folder; `shell_prefix` is run by
    // the same shell first (for limits such as ulimit).
    Outcome Kernpix(const std::vector<std::string>& args, const std::string& shell_prefix = "") {
        std::string command = "cd " + Quote(work_.string()) + " && " + shell_prefix + " exec " +
                              Quote(KERNPIX_BINARY);
        for (const std::string& arg : args) {
            command += " " + Quote(arg);
        }
        command += " >" + Quote((root_ / "stdout").string()) + " 2>" +
                   Quote((root_ / "stderr").string()) + " </dev/null";
        const int raw = std::system(command.c_str());
        const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return Outcome{status, ReadFile(root_ / "stdout"), ReadFile(root_ / "stderr")};
    }

    void Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& name) {
        ASSERT_TRUE(FreeImage_Save(format, bitmap, (work_ / name).c_str(), 0)) << name;
    }

    std::set<std::string> WorkFiles() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    Bitmap LoadOutput() {
        return Own(FreeImage_Load(FIF_TIFF, (work_ / "filtered.tif").c_str(), 0));
    }

    fs::path root_;
    fs::path work_;
};

TEST_F(EndToEnd, WrongArgumentCountPrintsUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"in.png"}, {"a", "1", "b"}}) {
        const Outcome run = Kernpix(args);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 2);
    }
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(EndToEnd, FiltersBothDepthsExactly) {
    for (const int bpp : {8, 24}) {
        const Bitmap source = MakeRandomBitmap(17, 9, bpp, 7u + bpp);
        Save(source.get(), FIF_PNG, "in.png");
        for (int number = 1; number <= 6; ++number) {
            SCOPED_TRACE(testing::Message() << bpp << "-bit, filter " << number);
            const Outcome run = Kernpix({"in.png", std::to_string(number)});
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 0);
            const NumberedFilter* filter = FindNumberedFilter(number);
            const Bitmap expected =
                ReferenceConvolve(source.get(), filter->weights, filter->divisor, filter->offset);
            const Bitmap output = LoadOutput();
            ExpectSamePixels(expected.get(), output.get());
        }
        EXPECT_EQ(WorkFiles(), (std::set<std::string>{"in.png", "filtered.tif"}));
    }
}

TEST_F(EndToEnd, ReadsTheFilterNumberLeniently) {
    const Bitmap source = MakeRandomBitmap(6, 5, 8, 3);
    Save(source.get(), FIF_PNG, "in.png");
    const struct {
        const char* text;
        int number;  // 0: selects no filter
    } cases[] = {
        {"+3", 3}, {"  2", 2}, {"2abc", 2}, {"abc", 0},
        {"0", 0},  {"7", 0},   {"-1", 0},   {"4294967297", 0},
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
    const Bitmap rgb565 = Own(FreeImage_Allocate(5, 3, 16, FI16_565_RED_MASK,
                                                 FI16_565_GREEN_MASK, FI16_565_BLUE_MASK));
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
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    // Filtering filtered.tif in place replaces it with the filtered version.
    run = Kernpix({"filtered.tif", "1"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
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

    const Outcome run = Kernpix({"big.png", "1"}, "trap '' XFSZ; ulimit -f 64;");
    EXPECT_EQ(run.out, "Cannot write \"filtered.tif\": File too large.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFile(work_ / "filtered.tif"), previous);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"big.png", "filtered.tif"}));
}

TEST_F(EndToEnd, ResultThatCannotBeAllocatedIsReportedWithoutOutput) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "address space limits do not mix with sanitizer shadow memory";
#endif
    // 100 MB of pixels fit under a 150 MB address-space limit once, not twice.
    Save(MakeBitmap(10000, 10000, 8).get(), FIF_PNG, "large.png");
    const Outcome run = Kernpix({"large.png", "1"}, "ulimit -v 150000;");
    EXPECT_EQ(run.out, "Not enough memory to filter the image.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"large.png"});
}

}  // namespace
