#pragma once

#include <FreeImage.h>

#include <cstdio>

// Encoding the result into the output file, in the image work. The file
// itself, made, committed and thrown away by the supervisor, is
// output_file.h's; the write-failure line both processes print is
// messages.h's.

// EncodeFilteredImage writes `bitmap` through `file` in the library's TIFF
// format with its default flags and flushes it. Returns true when every byte
// was written; otherwise false with `error` the errno value of the first
// failure, or 0 where the library could not encode the image (as
// ReportWriteFailure reads it). Prints nothing. Touches no name in the file
// system: it runs in the confined image work.
bool EncodeFilteredImage(FIBITMAP* bitmap, std::FILE* file, int* error);
