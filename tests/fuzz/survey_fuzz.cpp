// Fuzz target for the header survey (survey/header_survey.h), which reads
// untrusted bytes in the confined image work before any decoder: every
// input is surveyed as the format the library names it, as kernpix does,
// and as the format its last byte picks among all the library reads, so
// that each format's reader meets every other's bytes. The library's own
// header-only load, whose loaders the confinement is there for (some never
// end on such bytes), is played by a small bitmap of a size and depth taken
// from the input's first bytes (the library has no public header-only
// allocation); the survey's own readers give the large sizes. The survey must
// never read out of bounds or overflow, must leave the stream where it
// stood, and must give either a refusal or figures that cover at least
// the picture it sizes.
#include <FreeImage.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_stream.h"
#include "survey/header_survey.h"

namespace {

void Quiet(FREE_IMAGE_FORMAT, const char*) {}

// A bitmap of up to 256 x 256 pixels of a width, height and depth that the
// stream's first bytes give.
FIBITMAP* FuzzedHeader(std::FILE* input, FREE_IMAGE_FORMAT) {
    unsigned char bytes[3] = {};
    std::rewind(input);
    if (std::fread(bytes, 1, sizeof bytes, input) != sizeof bytes) {
        return nullptr;
    }
    const int depths[] = {1, 4, 8, 16, 24, 32};
    return FreeImage_Allocate(bytes[0] + 1, bytes[1] + 1, depths[bytes[2] % 6]);
}

void SurveyAs(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format) {
    std::FILE* file = OpenFuzzBytes(data, size);
    if (file == nullptr) {
        return;
    }
    const PictureNeed need = SurveyInputWith(file, format, size, FuzzedHeader);
    if (std::ftell(file) != 0) {
        std::abort();  // the stream was not put back
    }
    std::fclose(file);
    const bool sized = need.refusal == nullptr && !need.unsupported_color_mode &&
                       need.width != 0 && need.height != 0;
    // At least a byte a pixel for the picture and its copy, and a byte a
    // pixel of output, as far as the figures go (they stop at 2^62).
    const double pixels = static_cast<double>(need.width) * static_cast<double>(need.height);
    const double most = 4611686018427387904.0;
    if (sized && (static_cast<double>(need.memory_bytes) < std::min(2 * pixels, most) ||
                  static_cast<double>(need.output_bytes) < std::min(pixels, most) ||
                  need.processor_ms < 2000)) {
        std::abort();  // figures below the picture they size
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        FreeImage_SetOutputMessage(Quiet);
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;  // fmemopen needs a buffer of at least one byte
    }
    FIMEMORY* memory = FreeImage_OpenMemory(const_cast<uint8_t*>(data), static_cast<DWORD>(size));
    const FREE_IMAGE_FORMAT named = FreeImage_GetFileTypeFromMemory(memory, 0);
    FreeImage_CloseMemory(memory);
    if (named != FIF_UNKNOWN) {
        SurveyAs(data, size, named);
    }
    const int formats = FreeImage_GetFIFCount();
    SurveyAs(data, size, static_cast<FREE_IMAGE_FORMAT>(data[size - 1] % formats));
    return 0;
}
