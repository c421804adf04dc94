#include "catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "test_images.h"

namespace {

// The kernels themselves are tied to the README's table and the manual page
// by man_page_test, and every filter is compared with the per-tap reference
// on random pictures through the real program by end_to_end_test and on
// every shape by engine_test. What is left to the catalogue: which numbers
// select a filter, and that each number runs its own kernel.

TEST(FilterCatalogue, NumbersOutsideOneToSixSelectNothing) {
    const Bitmap source = MakeRandomBitmap(3, 3, 8, 9);
    for (const int number : {0, 7, -1, -6, 100, INT_MAX, INT_MIN}) {
        EXPECT_EQ(FindNumberedFilter(number), nullptr) << number;
        EXPECT_EQ(ApplyNumberedFilter(source.get(), number), nullptr) << number;
    }
}

TEST(FilterCatalogue, FlatImageKeepsItsValueUnderSmoothingAndBecomesMidGreyOtherwise) {
    for (const int bpp : {8, 24}) {
        const Bitmap source = MakeBitmap(5, 3, bpp);
        for (int y = 0; y < 3; ++y) {
            std::fill_n(FreeImage_GetScanLine(source.get(), y), 5 * bpp / 8, BYTE{201});
        }
        for (int number = 1; number <= 6; ++number) {
            const Bitmap result = Own(ApplyNumberedFilter(source.get(), number));
            ASSERT_NE(result, nullptr);
            const BYTE want = number <= 3 ? 201 : 128;
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(ScanlineBytes(result.get(), y), std::vector<BYTE>(5 * bpp / 8, want))
                    << "filter " << number << ", " << bpp << "-bit";
            }
        }
    }
}

// Each number's result worked out by hand (scanline 0 first, neighbours past
// the edge read from the edge pixel), so that a number running another
// filter's kernel is caught.
TEST(FilterCatalogue, WorkedExamples) {
    const Bitmap ramp = MakeBitmapFromRows({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}});
    const Bitmap column = MakeBitmapFromRows({{0}, {0}, {3}});
    struct Example {
        FIBITMAP* source;
        int number;
        Rows expected;
    };
    const Example examples[] = {
        {ramp.get(), 1, {{23, 30, 36}, {43, 50, 56}, {63, 70, 76}}},
        // (up + down + left + right + 4 x centre) / 8: 120/8, 190/8, 260/8, ...
        {ramp.get(), 2, {{15, 23, 32}, {41, 50, 58}, {67, 76, 85}}},
        {ramp.get(), 3, {{2, 14, 26}, {38, 50, 62}, {74, 86, 98}}},
        {ramp.get(), 4, {{8, 38, 68}, {98, 128, 158}, {188, 218, 248}}},
        // scanline y-1 at x-1 minus scanline y+1 at x+1, plus 128: 10 - 50 + 128, ...
        {ramp.get(), 5, {{88, 78, 88}, {58, 48, 58}, {88, 78, 88}}},
        {column.get(), 6, {{128}, {127}, {127}}},
    };
    for (const Example& example : examples) {
        const Bitmap result = Own(ApplyNumberedFilter(example.source, example.number));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(PixelRows(result.get()), example.expected) << "filter " << example.number;
    }
}

}  // namespace
