// Fuzz target for the TIFF strip and tile check (survey/tiff_layout.h), which
// follows untrusted offsets and counts through the file: it must never
// read out of bounds or overflow, and must leave the stream where it stood.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_stream.h"
#include "survey/tiff_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = OpenFuzzBytes(data, size);
    if (file == nullptr) {
        return 0;
    }
    TiffLayout layout{};
    CheckTiffLayout(file, size, &layout);
    const long at = std::ftell(file);
    std::fclose(file);
    if (at != 0) {
        std::abort();
    }
    return 0;
}
