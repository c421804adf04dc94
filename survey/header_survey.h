#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>

#include "protocol/picture_need.h"

// The header survey: what one input will need (protocol/picture_need.h),
// from its header and its size, before a pixel is decoded.

// SurveyInput reads the header of `input` (open at its start, identified as
// `format`, `file_size` bytes long), leaves the stream where it was and
// says what the picture needs, or why it is refused. Touches no name in the
// file system: it runs in the confined image work. The figures are
// described in header_survey.cpp, each format's beside the format table
// (survey/format_table.cpp), which also chooses the readers of its header.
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
