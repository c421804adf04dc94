#pragma once

#include <FreeImage.h>

// LoadInputImage identifies the format of the file at `path` by its content,
// else by its name, and loads it with the library's load `flags`.
// Returns the bitmap, which the caller releases with FreeImage_Unload, or
// nullptr: silently when no readable format is found, and after printing
// `File "<path>" not found.` when the load itself fails.
FIBITMAP* LoadInputImage(const char* path, int flags);
