#include "constant_division.h"

ConstantDivisor PrepareConstantDivisor(int32_t divisor) {
    const uint64_t magnitude = divisor < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{divisor})
                                           : static_cast<uint64_t>(divisor);
    // l: the smallest power of two that is at least |divisor|.
    uint32_t l = 0;
    while ((uint64_t{1} << l) < magnitude) {
        ++l;
    }
    const uint32_t shift = 31 + l;
    const uint64_t multiplier = ((uint64_t{1} << shift) + magnitude - 1) / magnitude;
    return ConstantDivisor{multiplier, shift, divisor < 0 ? ~uint32_t{0} : 0};
}
