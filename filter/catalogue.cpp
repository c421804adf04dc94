#include "filter/catalogue.h"

namespace {

// Weights in the engine's order: scanline y-1, scanline y, scanline y+1, each
// left to right (pixels x-1, x, x+1). FreeImage keeps scanline 0 at the bottom
// of the picture, so the first three weights meet the row below the pixel on
// screen and the last three the row above: each kernel here reads upside down
// compared with the picture. Filter 5 is the pixel below-left minus the pixel
// above-right, filter 6 half of the pixel below minus the pixel above.
constexpr NumberedFilter kFilters[] = {
    // clang-format off
    {1, { 1,  1,  1,    1,  1,  1,    1,  1,  1}, 9,   0, "box blur"},
    {2, { 0,  1,  0,    1,  4,  1,    0,  1,  0}, 8,   0, "centre-weighted smoothing"},
    {3, { 0, -1,  0,   -1,  9, -1,    0, -1,  0}, 5,   0, "sharpening"},
    {4, {-1, -1, -1,   -1,  8, -1,   -1, -1, -1}, 1, 128, "edge detection"},
    {5, { 1,  0,  0,    0,  0,  0,    0,  0, -1}, 1, 128, "diagonal relief"},
    {6, { 0,  1,  0,    0,  0,  0,    0, -1,  0}, 2, 128, "vertical relief"},
    // clang-format on
};

}  // namespace

const NumberedFilter* FindNumberedFilter(int32_t number) {
    for (const NumberedFilter& filter : kFilters) {
        if (filter.number == number) {
            return &filter;
        }
    }
    return nullptr;
}

FIBITMAP* ApplyNumberedFilter(FIBITMAP* source, int32_t number) {
    const NumberedFilter* filter = FindNumberedFilter(number);
    if (filter == nullptr) {
        return nullptr;
    }
    return Convolve3x3(source, filter->weights, filter->divisor, filter->offset);
}
