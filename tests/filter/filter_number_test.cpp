#include "filter/filter_number.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadFilterNumber, FollowsTheDecimalReadingRules) {
    const struct {
        const char* text;
        int32_t number;
    } cases[] = {
        {"3", 3},
        {"+3", 3},
        {"-1", -1},
        {"  2", 2},
        {"\t\n 2", 2},
        {"2abc", 2},
        {"  +5x7", 5},
        {"007", 7},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"x3", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        // Values that do not fit in 32 bits select nothing instead of wrapping.
        {"2147483648", 0},
        {"-2147483649", 0},
        {"4294967297", 0},
        {"99999999999999999999999999", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadFilterNumber(c.text), c.number) << '"' << c.text << '"';
    }
}

}  // namespace
