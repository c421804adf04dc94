#pragma once

#include <FreeImage.h>

#include <cstdint>

#include "filter/convolve.h"

// One numbered filter: the engine's weights, divisor and offset.
struct NumberedFilter {
    int32_t number;
    KernelWeights weights;
    int32_t divisor;
    int32_t offset;
    const char* effect;
};

// The filter that `number` selects, or nullptr when it selects none (any
// number outside 1 to 6).
const NumberedFilter* FindNumberedFilter(int32_t number);

// ApplyNumberedFilter runs filter `number` (1 to 6) over `source`, an
// admitted FIT_BITMAP of 8 or 24 bits per pixel. Returns the new bitmap that
// the caller releases with FreeImage_Unload; nullptr when the number selects
// no filter (no work done, nothing printed) or the result cannot be allocated.
FIBITMAP* ApplyNumberedFilter(FIBITMAP* source, int32_t number);
