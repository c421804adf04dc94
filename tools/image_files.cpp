#include "image_files.h"

#include <cstdio>

#include "freeimage/load_input.h"
#include "messages/messages.h"

namespace {

// The file at `path`, identified by its content, else by its name, and
// loaded with the library's load `flags`, printing what a run of kernpix
// prints. Returns the bitmap or nullptr.
FIBITMAP* LoadInputImage(const char* path, int flags) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        ReportUnopenedInput(path);
        return nullptr;
    }
    FIBITMAP* bitmap = nullptr;
    int read_error = 0;
    const FREE_IMAGE_FORMAT format = IdentifyInput(path, file, &read_error);
    if (read_error != 0) {
        ReportUnloadedInput(path, read_error);
    } else if (format != FIF_UNKNOWN) {
        bitmap = LoadIdentifiedInput(file, format, flags, &read_error);
        if (bitmap == nullptr) {
            ReportUnloadedInput(path, read_error);
        }
    }
    std::fclose(file);
    return bitmap;
}

}  // namespace

Bitmap ReadImageFile(const char* path, const char* program) {
    Bitmap bitmap = Own(LoadInputImage(path, 0));
    if (!bitmap) {
        std::printf("%s: cannot read %s\n", program, path);
    }
    return bitmap;
}

int WriteImageFile(Bitmap bitmap, const char* path, int flags, const char* program) {
    FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path);
    if (format == FIF_PGM) {
        format = FIF_PGMRAW;
    } else if (format == FIF_PPM) {
        format = FIF_PPMRAW;
    }
    const bool saved = bitmap && format != FIF_UNKNOWN &&
                       FreeImage_Save(format, bitmap.get(), path, flags) == TRUE;
    bitmap.reset();
    if (!saved) {
        std::printf("%s: cannot write %s\n", program, path);
        return 1;
    }
    return 0;
}
