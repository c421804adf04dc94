// The checked arithmetic (system/checked_math.h) at its edges: the largest
// figures, zero, the products of two 32-bit fields (2^32 x 2^32 wraps to 0
// in 64 bits, the very product a header's width and height can make), and
// the doubles that are no figure at all.
#include "system/checked_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t k2To32 = uint64_t{1} << 32;

TEST(CheckedMath, SumsAndProductsAtTheirEdges) {
    const struct {
        uint64_t a, b;
        bool sum_fits;
        uint64_t sum;  // the saturated sum
        bool product_fits;
        uint64_t product;  // the saturated product
    } cases[] = {
        {0, 0, true, 0, true, 0},
        {0, kMax, true, kMax, true, 0},
        {kMax, 0, true, kMax, true, 0},
        {1, kMax, false, kMax, true, kMax},
        {kMax, 1, false, kMax, true, kMax},
        {kMax, kMax, false, kMax, false, kMax},
        {kMax - 1, 1, true, kMax, true, kMax - 1},
        {k2To32, k2To32, true, k2To32 * 2, false, kMax},
        {k2To32 - 1, k2To32 + 1, true, k2To32 * 2, true, kMax},  // 2^64 - 1 exactly
        {k2To32, k2To32 - 1, true, 2 * k2To32 - 1, true, (k2To32 - 1) << 32},
        {kMax / 2 + 1, 2, true, kMax / 2 + 3, false, kMax},
        {kMax / 2, 2, true, kMax / 2 + 2, true, kMax - 1},
        {kMax / 2 + 1, kMax / 2 + 1, false, kMax, false, kMax},
        {kMax / 2, kMax / 2 + 1, true, kMax, false, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
        EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum);
        EXPECT_EQ(SaturatingMultiply(c.a, c.b), c.product);
        uint64_t sum = 12345;
        EXPECT_EQ(CheckedAdd(c.a, c.b, &sum), c.sum_fits);
        EXPECT_EQ(sum, c.sum_fits ? c.sum : 12345u);  // unchanged where it does not fit
        uint64_t product = 12345;
        EXPECT_EQ(CheckedMultiply(c.a, c.b, &product), c.product_fits);
        EXPECT_EQ(product, c.product_fits ? c.product : 12345u);
    }
}

TEST(CheckedMath, LeastAndMost) {
    const struct {
        uint64_t a, b, least, most;
    } cases[] = {
        {0, 0, 0, 0},
        {0, kMax, 0, kMax},
        {kMax, 0, 0, kMax},
        {kMax, kMax, kMax, kMax},
        {kMax - 1, kMax, kMax - 1, kMax},
        {7, 3, 3, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
        EXPECT_EQ(Least(c.a, c.b), c.least);
        EXPECT_EQ(Most(c.a, c.b), c.most);
    }
}

TEST(CheckedMath, FiguresFromDoubles) {
    constexpr uint64_t k2To62 = uint64_t{1} << 62;
    const struct {
        const char* what;
        double value;
        uint64_t figure;
    } cases[] = {
        {"zero", 0.0, 0},
        {"negative zero", -0.0, 0},
        {"a negative figure", -1.0, 0},
        {"the most negative", -std::numeric_limits<double>::max(), 0},
        {"minus infinity", -std::numeric_limits<double>::infinity(), 0},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
        {"a fraction below one", 0.75, 0},
        {"a fraction", 2.5, 2},
        {"2^32 x 2^32", 4294967296.0 * 4294967296.0, k2To62},
        {"just below 2^62", std::nextafter(4611686018427387904.0, 0.0),
         static_cast<uint64_t>(std::nextafter(4611686018427387904.0, 0.0))},
        {"2^62", 4611686018427387904.0, k2To62},
        {"the largest double", std::numeric_limits<double>::max(), k2To62},
        {"infinity", std::numeric_limits<double>::infinity(), k2To62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FigureFromDouble(c.value), c.figure);
    }
    // Room left to add to the largest result without wrapping.
    EXPECT_LT(FigureFromDouble(std::numeric_limits<double>::max()), kMostFigure / 2);
}

}  // namespace
