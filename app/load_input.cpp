#include "load_input.h"

#include <cstdio>

FIBITMAP* LoadInputImage(const char* path, int flags) {
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
    if (format == FIF_UNKNOWN) {
        format = FreeImage_GetFIFFromFilename(path);
    }
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
        return nullptr;
    }
    FIBITMAP* bitmap = nullptr;
    // Some of the library's decoders let C++ exceptions escape on malformed
    // files (bad_alloc, bad_array_new_length); that is a failed load too.
    try {
        bitmap = FreeImage_Load(format, path, flags);
    } catch (...) {
        bitmap = nullptr;
    }
    if (bitmap == nullptr) {
        std::printf("%s%s%s\n", "File \"", path, "\" not found.");
    }
    return bitmap;
}
