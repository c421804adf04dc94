#include "freeimage/load_input.h"

#include <cstdio>

#include "messages/messages.h"

namespace {

unsigned DLL_CALLCONV ReadBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}

unsigned DLL_CALLCONV WriteBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    return static_cast<unsigned>(std::fwrite(buffer, size, count, static_cast<std::FILE*>(handle)));
}

int DLL_CALLCONV SeekBytes(fi_handle handle, long offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}

long DLL_CALLCONV TellBytes(fi_handle handle) {
    return std::ftell(static_cast<std::FILE*>(handle));
}

bool Readable(FREE_IMAGE_FORMAT format) {
    return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}

// The library's reading procedures over a stdio stream, as it uses for a
// file it opens itself.
FreeImageIO StdioInput() {
    return FreeImageIO{ReadBytes, WriteBytes, SeekBytes, TellBytes};
}

}  // namespace

FIBITMAP* LoadFromStream(std::FILE* file, FREE_IMAGE_FORMAT format, int flags) {
    FreeImageIO io = StdioInput();
    // Some of the library's decoders let C++ exceptions escape on malformed
    // files (bad_alloc, bad_array_new_length); that is a failed load too.
    try {
        return FreeImage_LoadFromHandle(format, &io, file, flags);
    } catch (...) {
        return nullptr;
    }
}

FREE_IMAGE_FORMAT IdentifyInput(const char* path, std::FILE* file) {
    FreeImageIO io = StdioInput();
    FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, file, 0);
    if (format == FIF_UNKNOWN) {
        format = FreeImage_GetFIFFromFilename(path);
    }
    return Readable(format) ? format : FIF_UNKNOWN;
}

FIBITMAP* LoadIdentifiedInput(const char* path, std::FILE* file, FREE_IMAGE_FORMAT format,
                              int flags) {
    FIBITMAP* bitmap = LoadFromStream(file, format, flags);
    if (bitmap == nullptr) {
        ReportLoadFailure(path, nullptr);
    }
    return bitmap;
}
