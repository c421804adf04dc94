#include "filter/constant_division.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// C++'s own truncating division, taken in 64 bits so that it is defined for
// every pair the tests use.
int64_t Truncated(int32_t sum, int32_t divisor) {
    return int64_t{sum} / int64_t{divisor};
}

// Divisors where a multiply-and-shift scheme tends to go wrong: 1 and -1,
// powers of two and their neighbours, odd primes, the largest magnitudes.
const int32_t kDivisors[] = {
    1,        -1,     2,       -2,       3,       -3,         5,
    7,        -7,     9,       10,       16,      -16,        17,
    127,      128,    255,     641,      1000,    65535,      65536,
    65537,    -65537, 1 << 23, 999999,   1 << 30, -(1 << 30), (1 << 30) + 1,
    kMax - 1, kMax,   -kMax,   kMin + 1, kMin,
};

// Sums that sit on, just before and just after multiples of the divisor,
// zero and the ends of the int32_t range.
std::vector<int32_t> BoundarySums(int32_t divisor) {
    std::vector<int32_t> sums = {0, 1, -1, 2, -2, kMax, kMax - 1, kMin + 1, kMin + 2};
    if (divisor != -1) {
        sums.push_back(kMin);  // kMin / -1 is the one quotient C++ leaves undefined
    }
    const int64_t magnitude = divisor < 0 ? -int64_t{divisor} : int64_t{divisor};
    for (const int64_t multiple : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{1000}}) {
        for (const int64_t side : {int64_t{1}, int64_t{-1}}) {
            for (const int64_t nudge : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
                const int64_t sum = side * multiple * magnitude + nudge;
                if (sum >= kMin && sum <= kMax) {
                    sums.push_back(static_cast<int32_t>(sum));
                }
            }
        }
    }
    return sums;
}

TEST(ConstantDivision, MatchesTruncatingDivisionAtBoundaries) {
    for (const int32_t divisor : kDivisors) {
        const ConstantDivisor prepared = PrepareConstantDivisor(divisor);
        for (const int32_t sum : BoundarySums(divisor)) {
            ASSERT_EQ(DivideTruncating(sum, prepared), Truncated(sum, divisor))
                << sum << " / " << divisor;
        }
    }
}

TEST(ConstantDivision, MatchesTruncatingDivisionAcrossTheWholeRange) {
    // A prime stride visits sums spread over all of int32_t, positive and
    // negative, with every residue class of the small divisors represented.
    constexpr int64_t kStride = 65521;
    for (const int32_t divisor : kDivisors) {
        const ConstantDivisor prepared = PrepareConstantDivisor(divisor);
        for (int64_t sum = kMin + 1; sum <= kMax; sum += kStride) {
            const auto value = static_cast<int32_t>(sum);
            ASSERT_EQ(DivideTruncating(value, prepared), Truncated(value, divisor))
                << value << " / " << divisor;
        }
    }
}

TEST(ConstantDivision, RandomDivisorsAndSums) {
    std::mt19937 generator(20240601);
    std::uniform_int_distribution<int32_t> any(kMin, kMax);
    for (int round = 0; round < 2000; ++round) {
        int32_t divisor = any(generator);
        // Spread the divisors over every magnitude, not only huge ones.
        divisor >>= static_cast<int>(generator() % 31);
        if (divisor == 0) {
            continue;
        }
        const ConstantDivisor prepared = PrepareConstantDivisor(divisor);
        for (int i = 0; i < 500; ++i) {
            const int32_t sum = any(generator);
            if (sum == kMin && divisor == -1) {
                continue;
            }
            ASSERT_EQ(DivideTruncating(sum, prepared), Truncated(sum, divisor))
                << sum << " / " << divisor;
        }
    }
}

TEST(ConstantDivision, EverySumOfNineWeightedBytes) {
    // Nine taps of bytes with weights up to 16 in magnitude reach at most
    // 9 * 16 * 255 either side of zero: check each such sum for every divisor
    // up to 4096 in magnitude and for the unusual ones above.
    constexpr int32_t kReach = 9 * 16 * 255;
    std::vector<int32_t> divisors(std::begin(kDivisors), std::end(kDivisors));
    for (int32_t d = 1; d <= 4096; ++d) {
        divisors.push_back(d);
        divisors.push_back(-d);
    }
    for (const int32_t divisor : divisors) {
        const ConstantDivisor prepared = PrepareConstantDivisor(divisor);
        for (int32_t sum = -kReach; sum <= kReach; ++sum) {
            if (DivideTruncating(sum, prepared) != sum / divisor) {
                FAIL() << sum << " / " << divisor << " gave " << DivideTruncating(sum, prepared)
                       << " instead of " << sum / divisor;
            }
        }
    }
}

}  // namespace
