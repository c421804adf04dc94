#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>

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

// SurveyInput reads the header of `input` (open at its start, identified as
// `format`, `file_size` bytes long), leaves the stream where it was and
// says what the picture needs, or why it is refused. Touches no name in the
// file system: it runs in the confined image work. The figures and the
// reasons are described beside the table of formats in picture_need.cpp.
PictureNeed SurveyInput(std::FILE* input, FREE_IMAGE_FORMAT format, uint64_t file_size);

// The header-only load SurveyInput asks of the library for the formats it
// has one for: a bitmap without pixels that gives the size and the mode,
// or null; the stream may be left anywhere.
using HeaderLoad = FIBITMAP* (*)(std::FILE* input, FREE_IMAGE_FORMAT format);
FIBITMAP* LoadLibraryHeader(std::FILE* input, FREE_IMAGE_FORMAT format);

// SurveyInputWith is SurveyInput with `load` in the library's place, so that
// the survey's own readers can be tried alone (the fuzz target) on bytes
// that would hang one of the library's loaders.
PictureNeed SurveyInputWith(std::FILE* input, FREE_IMAGE_FORMAT format, uint64_t file_size,
                            HeaderLoad load);

// DescribeBytes writes `bytes` as a short figure for a person ("812 KB",
// "12.3 GB", decimal units) into `text` of `size` characters.
void DescribeBytes(uint64_t bytes, char* text, size_t size);
