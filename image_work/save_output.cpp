#include "image_work/save_output.h"

#include <cerrno>
#include <cstdio>

#include "freeimage/stream_io.h"
#include "protocol/output.h"

bool EncodeFilteredImage(FIBITMAP* bitmap, std::FILE* file, int* error) {
    *error = 0;
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(kOutputName);
    if (format == FIF_UNKNOWN) {
        return false;
    }
    NotedStream stream{file, 0, 0};
    FreeImageIO io = NotedStreamIO();
    const bool encoded = FreeImage_SaveToHandle(format, bitmap, &io, &stream, 0) == TRUE;
    errno = 0;
    if (std::fflush(file) != 0) {
        NoteStreamError(&stream, errno);
    }
    *error = stream.error;
    return encoded && stream.error == 0;
}
