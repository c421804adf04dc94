// Differential fuzz target: the engine and the catalogue against the plain
// per-tap reference, on bitmaps of any small size and both depths, with any
// weights, divisor, offset and filter number, on every instruction set the
// engine is built for and this processor runs (its scalar loop included). A
// difference aborts the run.
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue_filters.h"
#include "convolve_case.h"
#include "engine_targets.h"
#include "filter/catalogue.h"
#include "filter/convolve.h"
#include "test_images.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "convolve_fuzz: %s\n", what.c_str());
    std::abort();
}

// The source bitmap, every byte of it (slack after each scanline included)
// taken from the case's pixel bytes in turn.
Bitmap MakeSource(const ConvolveCase& value) {
    Bitmap source = MakeBitmap(value.width, value.height, value.bpp);
    if (!source) {
        Fail("cannot allocate the source");
    }
    const unsigned pitch = FreeImage_GetPitch(source.get());
    BYTE* bits = FreeImage_GetBits(source.get());
    const size_t total = size_t{pitch} * static_cast<size_t>(value.height);
    for (size_t i = 0; i < total && !value.pixels.empty(); ++i) {
        bits[i] = value.pixels[i % value.pixels.size()];
    }
    return source;
}

// Aborts unless `actual` has the size, depth, pixel bytes, palette and
// resolution that filtering `source` into `expected` should give.
void CheckSame(FIBITMAP* source, FIBITMAP* expected, FIBITMAP* actual) {
    const std::string difference = PixelDifference(expected, actual);
    if (!difference.empty()) {
        Fail("result differs from the reference: " + difference);
    }
    if (FreeImage_GetImageType(actual) != FIT_BITMAP) {
        Fail("result is not a standard bitmap");
    }
    if (FreeImage_GetBPP(source) == 8 &&
        std::memcmp(FreeImage_GetPalette(source), FreeImage_GetPalette(actual),
                    256 * sizeof(RGBQUAD)) != 0) {
        Fail("palette not kept");
    }
    if (FreeImage_GetDotsPerMeterX(actual) != FreeImage_GetDotsPerMeterX(source) ||
        FreeImage_GetDotsPerMeterY(actual) != FreeImage_GetDotsPerMeterY(source)) {
        Fail("resolution not kept");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ConvolveCase value = ParseConvolveCase(data, size);
    const Bitmap source = MakeSource(value);
    FreeImage_SetDotsPerMeterX(source.get(), 2835u + static_cast<unsigned>(value.width));
    FreeImage_SetDotsPerMeterY(source.get(), 3937u + static_cast<unsigned>(value.height));

    const int32_t divisor = value.divisor != 0 ? value.divisor : 1;
    const Bitmap expected = ReferenceConvolve(source.get(), value.weights, divisor, value.offset);
    static const std::vector<int64_t> targets = EngineTargets();
    for (const int64_t target : targets) {
        ForceEngineTarget(target);
        const Bitmap actual = Own(Convolve3x3(source.get(), value.weights, divisor, value.offset));
        const std::string difference = PixelDifference(expected.get(), actual.get());
        if (!difference.empty()) {
            Fail(std::string("result differs from the reference on ") + EngineTargetName(target) +
                 ": " + difference);
        }
    }
    ForceEngineTarget(0);
    // The processor's own choice, and everything else a result must carry.
    const Bitmap actual = Own(Convolve3x3(source.get(), value.weights, divisor, value.offset));
    CheckSame(source.get(), expected.get(), actual.get());

    const NumberedFilter* filter = FindNumberedFilter(value.number);
    static const auto filters = static_cast<int32_t>(CatalogueFilters().size());
    const bool in_range = value.number >= 1 && value.number <= filters;
    if ((filter != nullptr) != in_range || (filter != nullptr && filter->number != value.number)) {
        Fail("filter number selects the wrong filter");
    }
    const Bitmap numbered = Own(ApplyNumberedFilter(source.get(), value.number));
    if (filter == nullptr) {
        if (numbered) {
            Fail("a number outside the catalogue produced a result");
        }
        return 0;
    }
    const Bitmap numbered_expected =
        ReferenceConvolve(source.get(), filter->weights, filter->divisor, filter->offset);
    CheckSame(source.get(), numbered_expected.get(), numbered.get());
    return 0;
}
