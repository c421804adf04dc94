#include "freeimage/load_input.h"

#include <cstdio>

#include "freeimage/stream_io.h"

namespace {

bool Readable(FREE_IMAGE_FORMAT format) {
    return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}

}  // namespace

FIBITMAP* LoadIdentifiedInput(std::FILE* file, FREE_IMAGE_FORMAT format, int flags,
                              int* read_error) {
    NotedStream stream{file, 0, 0};
    FreeImageIO io = NotedStreamIO();
    FIBITMAP* bitmap = nullptr;
    // Some of the library's decoders let C++ exceptions escape on malformed
    // files (bad_alloc, bad_array_new_length); that is a failed load too.
    try {
        bitmap = FreeImage_LoadFromHandle(format, &io, &stream, flags);
    } catch (...) {
        bitmap = nullptr;
    }
    *read_error = bitmap == nullptr ? stream.read_error : 0;
    return bitmap;
}

FIBITMAP* LoadFromStream(std::FILE* file, FREE_IMAGE_FORMAT format, int flags) {
    int read_error = 0;
    return LoadIdentifiedInput(file, format, flags, &read_error);
}

FREE_IMAGE_FORMAT IdentifyInput(const char* path, std::FILE* file, int* read_error) {
    NotedStream stream{file, 0, 0};
    FreeImageIO io = NotedStreamIO();
    FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, &stream, 0);
    if (format == FIF_UNKNOWN) {
        format = FreeImage_GetFIFFromFilename(path);
    }
    if (read_error != nullptr) {
        *read_error = stream.read_error;
    }
    return Readable(format) ? format : FIF_UNKNOWN;
}
