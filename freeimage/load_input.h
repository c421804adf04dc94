#pragma once

#include <FreeImage.h>

#include <cstdio>

// IdentifyInput names the format of the input `file` (read from where it
// stands, which is left as it was) by its content, else by the name `path`.
// Returns FIF_UNKNOWN when neither gives a format the library can read.
FREE_IMAGE_FORMAT IdentifyInput(const char* path, std::FILE* file);

// LoadIdentifiedInput loads `file` from where it stands as `format` with the
// library's load `flags`. Returns the bitmap, which the caller releases with
// FreeImage_Unload, or nullptr after printing `File "<path>" not found.`
FIBITMAP* LoadIdentifiedInput(const char* path, std::FILE* file, FREE_IMAGE_FORMAT format,
                              int flags);

// LoadFromStream loads `file` from where it stands as `format` with the
// library's load `flags`, printing nothing of its own. Returns the bitmap,
// which the caller releases with FreeImage_Unload, or nullptr when the load
// fails (an exception escaping the library's decoder included).
FIBITMAP* LoadFromStream(std::FILE* file, FREE_IMAGE_FORMAT format, int flags);
