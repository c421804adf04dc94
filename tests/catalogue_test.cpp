#include "catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <vector>

#include "test_images.h"

namespace {

TEST(FilterCatalogue, HoldsTheSixKernels) {
    struct Row {
        int number;
        KernelWeights weights;
        int divisor;
        int offset;
    };
    const Row table[] = {
        {1, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0},
        {2, {0, 1, 0, 1, 4, 1, 0, 1, 0}, 8, 0},
        {3, {0, -1, 0, -1, 9, -1, 0, -1, 0}, 5, 0},
        {4, {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 128},
        {5, {1, 0, 0, 0, 0, 0, 0, 0, -1}, 1, 128},
        {6, {0, 1, 0, 0, 0, 0, 0, -1, 0}, 2, 128},
    };
    for (const Row& row : table) {
        const NumberedFilter* filter = FindNumberedFilter(row.number);
        ASSERT_NE(filter, nullptr) << row.number;
        EXPECT_EQ(filter->weights, row.weights) << row.number;
        EXPECT_EQ(filter->divisor, row.divisor) << row.number;
        EXPECT_EQ(filter->offset, row.offset) << row.number;
    }
}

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
        {ramp.get(), 3, {{2, 14, 26}, {38, 50, 62}, {74, 86, 98}}},
        {ramp.get(), 4, {{8, 38, 68}, {98, 128, 158}, {188, 218, 248}}},
        {column.get(), 6, {{128}, {127}, {127}}},
    };
    for (const Example& example : examples) {
        const Bitmap result = Own(ApplyNumberedFilter(example.source, example.number));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(PixelRows(result.get()), example.expected) << "filter " << example.number;
    }
}

TEST(FilterCatalogue, EveryFilterMatchesThePerTapReference) {
    for (const int bpp : {8, 24}) {
        const Bitmap source = MakeRandomBitmap(11, 7, bpp, 40u + bpp);
        for (int number = 1; number <= 6; ++number) {
            const NumberedFilter* filter = FindNumberedFilter(number);
            const Bitmap expected =
                ReferenceConvolve(source.get(), filter->weights, filter->divisor, filter->offset);
            const Bitmap result = Own(ApplyNumberedFilter(source.get(), number));
            SCOPED_TRACE(testing::Message() << "filter " << number << ", " << bpp << "-bit");
            ExpectSamePixels(expected.get(), result.get());
        }
    }
}

}  // namespace
