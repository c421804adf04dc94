// Linked into a copy of kernpix for the sandbox recipe's test, as the
// program's own fwrite: the first block written to the output file goes out
// (flushed, so that the file visibly holds bytes), and then the save sleeps
// for good. A time limit or a signal sent once the output holds bytes thus
// always finds kernpix in the middle of writing its TIFF, however fast the
// machine saves the picture. Everything else is the real program.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using WriteFunction = size_t (*)(const void*, size_t, size_t, std::FILE*);

// The C library's fwrite, looked up before main, while the process is not
// yet confined.
WriteFunction library_fwrite = nullptr;

__attribute__((constructor)) void FindLibraryFwrite() {
    library_fwrite = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "fwrite"));
}

}  // namespace

// fwrite(3), except that a write to a stream other than standard input,
// output and error never returns once its bytes are in the file. Sleeping
// uses no processor time, so the image work's processor-time limit never
// ends the stall; only a signal or the wall-clock backstop does.
extern "C" size_t fwrite(const void* buffer, size_t size, size_t count, std::FILE* stream) {
    if (library_fwrite == nullptr) {
        return 0;
    }
    const size_t done = library_fwrite(buffer, size, count, stream);
    if (done > 0 && fileno(stream) > 2 && std::fflush(stream) == 0) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(100));
        }
    }
    return done;
}
