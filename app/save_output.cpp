#include "save_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "interrupt_cleanup.h"

namespace {

const char kOutputName[] = "filtered.tif";

// The temporary file and the first I/O error seen on it (0 while none).
struct OutputStream {
    std::FILE* file;
    int error;
};

void NoteError(OutputStream* stream) {
    if (stream->error == 0) {
        stream->error = errno != 0 ? errno : EIO;
    }
}

unsigned DLL_CALLCONV ReadBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const size_t done = std::fread(buffer, size, count, stream->file);
    if (done != count && std::ferror(stream->file)) {
        NoteError(stream);
    }
    return static_cast<unsigned>(done);
}

unsigned DLL_CALLCONV WriteBytes(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const size_t done = std::fwrite(buffer, size, count, stream->file);
    if (done != count) {
        NoteError(stream);
    }
    return static_cast<unsigned>(done);
}

int DLL_CALLCONV SeekBytes(fi_handle handle, long offset, int origin) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const int status = std::fseek(stream->file, offset, origin);
    if (status != 0) {
        NoteError(stream);
    }
    return status;
}

long DLL_CALLCONV TellBytes(fi_handle handle) {
    auto* stream = static_cast<OutputStream*>(handle);
    errno = 0;
    const long position = std::ftell(stream->file);
    if (position < 0) {
        NoteError(stream);
    }
    return position;
}

// Opens a new, uniquely named file beside the output for reading and writing;
// the exclusive mode refuses to reuse a name that already exists.
std::FILE* OpenTemporaryFile(std::string* name, int* error) {
    std::random_device seed;
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(generator()));
        *name = std::string(kOutputName) + suffix;
        errno = 0;
        BeginTemporaryFileStep(name->c_str());
        std::FILE* file = std::fopen(name->c_str(), "w+bx");
        const int open_error = errno;
        EndTemporaryFileStep(file != nullptr);
        errno = open_error;
        if (file != nullptr) {
            return file;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    *error = errno != 0 ? errno : EEXIST;
    return nullptr;
}

void ReportWriteFailure(int error) {
    if (error != 0) {
        std::printf("Cannot write \"%s\": %s.\n", kOutputName, std::strerror(error));
    } else {
        std::printf("Cannot write \"%s\": the image library could not encode the image.\n",
                    kOutputName);
    }
}

}  // namespace

bool SaveFilteredImage(FIBITMAP* bitmap) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(kOutputName);
    if (format == FIF_UNKNOWN) {
        return false;
    }

    std::string temporary_name;
    OutputStream stream{nullptr, 0};
    stream.file = OpenTemporaryFile(&temporary_name, &stream.error);
    if (stream.file == nullptr) {
        ReportWriteFailure(stream.error);
        return false;
    }

    FreeImageIO io{ReadBytes, WriteBytes, SeekBytes, TellBytes};
    const bool encoded = FreeImage_SaveToHandle(format, bitmap, &io, &stream, 0) == TRUE;

    errno = 0;
    if (std::fflush(stream.file) != 0) {
        NoteError(&stream);
    }
    errno = 0;
    if (std::fclose(stream.file) != 0) {
        NoteError(&stream);
    }
    if (encoded && stream.error == 0) {
        errno = 0;
        BeginTemporaryFileStep(temporary_name.c_str());
        const bool renamed = std::rename(temporary_name.c_str(), kOutputName) == 0;
        const int rename_error = errno;
        EndTemporaryFileStep(!renamed);
        if (renamed) {
            return true;
        }
        errno = rename_error;
        NoteError(&stream);
    }
    BeginTemporaryFileStep(temporary_name.c_str());
    std::remove(temporary_name.c_str());
    EndTemporaryFileStep(false);
    ReportWriteFailure(stream.error);
    return false;
}
