// Fuzz target for the JPEG marker walk (survey/jpeg_header.h), which steps
// over untrusted segments and entropy-coded data: it must never read out of
// bounds, must read each byte at most once, must leave the stream where it
// stood, and its counts must hold together.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_stream.h"
#include "survey/jpeg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = OpenFuzzBytes(data, size);
    if (file == nullptr) {
        return 0;
    }
    JpegLayout layout{};
    const bool read = ReadJpegLayout(file, &layout);
    const long at = std::ftell(file);
    std::fclose(file);
    if (at != 0 || layout.bytes_read > size || layout.scan_bytes > size ||
        (read && layout.components > 255) ||
        layout.scan_components > 255 * layout.scans) {
        std::abort();
    }
    return 0;
}
