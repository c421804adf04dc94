// Runs the sample picture generator and checks that its scene gives every
// filter something to show: a sample on which a filter changes next to
// nothing would make the gallery and the demo useless.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filter/catalogue.h"
#include "test_images.h"

namespace {

namespace fs = std::filesystem;

// Draws a sample of the given depth and size and loads it back.
Bitmap GenerateSample(int bpp, int width, int height) {
    std::string folder = (fs::temp_directory_path() / "kernpix-sample-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return Own(nullptr);
    }
    const std::string file = folder + "/sample.png";
    const std::string command = std::string(KERNPIX_SAMPLE_GENERATOR) + " " + file + " " +
                                std::to_string(bpp) + " " + std::to_string(width) + " " +
                                std::to_string(height);
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;
    Bitmap bitmap = Own(FreeImage_Load(FIF_PNG, file.c_str(), 0));
    fs::remove_all(folder);
    return bitmap;
}

// The share of channel bytes of `filtered` that lie at least `margin` away
// from the matching byte of `reference`, or from `level` when it is 0 or more.
double ShareAway(FIBITMAP* reference, FIBITMAP* filtered, int level, int margin) {
    long away = 0, total = 0;
    for (int y = 0; y < static_cast<int>(FreeImage_GetHeight(filtered)); ++y) {
        const std::vector<BYTE> in = ScanlineBytes(reference, y);
        const std::vector<BYTE> out = ScanlineBytes(filtered, y);
        for (size_t i = 0; i < out.size(); ++i) {
            const int base = level >= 0 ? level : in[i];
            away += std::abs(out[i] - base) >= margin;
            ++total;
        }
    }
    return static_cast<double>(away) / total;
}

TEST(SampleImage, HasTheAskedSizeAndDepthAndAGreyRampForEightBits) {
    const struct {
        int bpp, width, height;
    } cases[] = {{24, 1, 1}, {8, 1, 1}, {24, 161, 101}, {8, 161, 101}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpp << "-bit " << c.width << "x" << c.height);
        const Bitmap sample = GenerateSample(c.bpp, c.width, c.height);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(sample.get()), static_cast<unsigned>(c.width));
        EXPECT_EQ(FreeImage_GetHeight(sample.get()), static_cast<unsigned>(c.height));
        EXPECT_EQ(FreeImage_GetBPP(sample.get()), static_cast<unsigned>(c.bpp));
        if (c.bpp == 8) {
            EXPECT_EQ(FreeImage_GetColorType(sample.get()), FIC_MINISBLACK);
        }
    }
}

TEST(SampleImage, EveryFilterVisiblyChangesTheScene) {
    // Smoothing and sharpening are seen where they move bytes away from the
    // input; edges and relief where they move them away from mid-grey.
    const struct {
        int number;
        int level;  // -1: compare with the input
        double least_share;
    } cases[] = {
        {1, -1, 0.15}, {2, -1, 0.10}, {3, -1, 0.10}, {4, 128, 0.20}, {5, 128, 0.15}, {6, 128, 0.08},
    };
    for (const int bpp : {24, 8}) {
        const Bitmap sample = GenerateSample(bpp, 321, 201);
        ASSERT_NE(sample, nullptr);
        for (const auto& c : cases) {
            const Bitmap filtered = Own(ApplyNumberedFilter(sample.get(), c.number));
            ASSERT_NE(filtered, nullptr);
            const double share = ShareAway(sample.get(), filtered.get(), c.level, 16);
            EXPECT_GE(share, c.least_share) << "filter " << c.number << ", " << bpp << "-bit";
        }
    }
}

}  // namespace
