#include "image_work/save_output.h"

#include <cerrno>
#include <cstdio>

#include "messages/messages.h"
#include "protocol/output.h"

namespace {

// The output file and the first I/O error seen on it (0 while none).
struct OutputStream {
    std::FILE* file;
    int error;
};

// Keeps the first error: `error` is the errno value the failed call left, or
// 0 where it left none (an I/O failure then).
void NoteError(OutputStream* stream, int error) {
    if (stream->error == 0) {
        stream->error = error != 0 ? error : EIO;
    }
}

unsigned DLL_CALLCONV ReadBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const size_t done = std::fread(buffer, size, count, stream->file);
    if (done != count && std::ferror(stream->file)) {
        NoteError(stream, errno);
    }
    return static_cast<unsigned>(done);
}

unsigned DLL_CALLCONV WriteBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const size_t done = std::fwrite(buffer, size, count, stream->file);
    if (done != count) {
        NoteError(stream, errno);
    }
    return static_cast<unsigned>(done);
}

int DLL_CALLCONV SeekBytes(fi_handle handle, long offset, int origin) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const int status = std::fseek(stream->file, offset, origin);
    if (status != 0) {
        NoteError(stream, errno);
    }
    return status;
}

long DLL_CALLCONV TellBytes(fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const long position = std::ftell(stream->file);
    if (position < 0) {
        NoteError(stream, errno);
    }
    return position;
}

}  // namespace

bool EncodeFilteredImage(FIBITMAP* bitmap, std::FILE* file) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(kOutputName);
    if (format == FIF_UNKNOWN) {
        ReportWriteFailure(0);
        return false;
    }
    OutputStream stream{file, 0};
    FreeImageIO io{ReadBytes, WriteBytes, SeekBytes, TellBytes};
    const bool encoded = FreeImage_SaveToHandle(format, bitmap, &io, &stream, 0) == TRUE;
    errno = 0;
    if (std::fflush(file) != 0) {
        NoteError(&stream, errno);
    }
    if (encoded && stream.error == 0) {
        return true;
    }
    ReportWriteFailure(stream.error);
    return false;
}
