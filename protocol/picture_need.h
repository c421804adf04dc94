#pragma once

#include <cstdint>

// What decoding, filtering and encoding one input will need, worked out from
// its header and its size before a pixel is decoded, so that the process
// doing the image work can be held to it.

// When the header declares no size (bytes that are not the format's, which
// the library's load refuses at once), every figure is 0: the supervisor
// keeps the bounds it set before the header.
struct PictureNeed {
    uint64_t width;          // as the header declares it; 0 when it says nothing
    uint64_t height;
    uint64_t memory_bytes;   // the most the image work may hold at once
    uint64_t output_bytes;   // the largest "filtered.tif" this picture can give
    uint64_t processor_ms;   // the processor time decoding, filtering and encoding may take
    const char* refusal;     // why the input is refused before decoding, or null
    // The header shows pixels that the filter refuses anyway (1-bit, 16-bit,
    // floating point, with alpha...): the run ends as it would after
    // decoding, with "Unsupported color mode.", without decoding.
    bool unsupported_color_mode;
};
