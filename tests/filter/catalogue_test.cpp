#include "filter/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "catalogue_filters.h"
#include "test_images.h"

namespace {

// The kernels themselves are tied to the README's table and the manual page
// by man_page_test, and every filter is compared with the per-tap reference
// on random pictures through the real program by end_to_end_test and on
// every shape by engine_test. What is left to the catalogue: which numbers
// select a filter, and that each number runs its own kernel.

// Every number from 1 to N (the count of numbers that select a filter) runs
// a kernel of its own: on one noisy picture no two give the same result. A
// gap in the numbers shows as a number in that range that gives none, two
// rows under one number or a row found under the wrong one as two equal
// results. (The numbers around the range are NumbersOutsideTheTable's.)
TEST(FilterCatalogue, EachNumberFromOneRunsAKernelOfItsOwn) {
    const Bitmap source = MakeRandomBitmap(16, 16, 24, 11);
    const int32_t count = static_cast<int32_t>(CatalogueFilters().size());
    ASSERT_GT(count, 0);
    std::vector<Bitmap> results;
    for (int32_t number = 1; number <= count; ++number) {
        results.push_back(Own(ApplyNumberedFilter(source.get(), number)));
        ASSERT_NE(results.back(), nullptr) << "number " << number << " selects no filter";
        for (int32_t other = 1; other < number; ++other) {
            EXPECT_NE(PixelDifference(results[other - 1].get(), results.back().get()), "")
                << "numbers " << other << " and " << number << " give the same result";
        }
    }
}

TEST(FilterCatalogue, NumbersOutsideTheTableSelectNothing) {
    const Bitmap source = MakeRandomBitmap(3, 3, 8, 9);
    for (const int32_t number : NumbersOutsideTheCatalogue()) {
        EXPECT_EQ(FindNumberedFilter(number), nullptr) << number;
        EXPECT_EQ(ApplyNumberedFilter(source.get(), number), nullptr) << number;
    }
}

// A kernel whose weights add up to zero shows differences around mid grey: a
// flat image becomes 128. Any other smooths: a flat image keeps its value.
TEST(FilterCatalogue, FlatImageKeepsItsValueUnderSmoothingAndBecomesMidGreyOtherwise) {
    for (const int bpp : {8, 24}) {
        const Bitmap source = MakeBitmap(5, 3, bpp);
        for (int y = 0; y < 3; ++y) {
            std::fill_n(FreeImage_GetScanLine(source.get(), y), 5 * bpp / 8, BYTE{201});
        }
        for (const NumberedFilter* filter : CatalogueFilters()) {
            const Bitmap result = Own(ApplyNumberedFilter(source.get(), filter->number));
            ASSERT_NE(result, nullptr);
            const int64_t sum =
                std::accumulate(filter->weights.begin(), filter->weights.end(), int64_t{0});
            const BYTE want = sum == 0 ? 128 : 201;
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(ScanlineBytes(result.get(), y), std::vector<BYTE>(5 * bpp / 8, want))
                    << "filter " << filter->number << ", " << bpp << "-bit";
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
