#include "library_messages.h"

#include <tiffio.h>

#include <cstdio>

void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
    const char* name = FreeImage_GetFormatFromFIF(format);
    std::fputs("\n*** ", stdout);
    std::printf("%s Format\n", name != nullptr ? name : "(null)");
    std::fputs(message != nullptr ? message : "", stdout);
    std::fputs(" ***\n", stdout);
    // At once, also to a file or a pipe: a crash right after must not lose it.
    std::fflush(stdout);
}

void SilenceLibtiffConsole() {
    // libtiff's default handlers print to stderr; on Debian every TIFF read
    // prints dozens of "unknown tag" lines that mean nothing to the user.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}
