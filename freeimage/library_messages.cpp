#include "freeimage/library_messages.h"

#include <tiffio.h>

#include "messages/messages.h"

namespace {

// Set while a load whose messages another load gives again is running.
bool held_back = false;

}  // namespace

void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
    if (held_back) {
        return;
    }
    ReportLibraryDiagnostic(FreeImage_GetFormatFromFIF(format), message);
}

void HoldBackLibraryMessages(bool hold) {
    held_back = hold;
}

void SilenceLibtiffConsole() {
    // libtiff's default handlers print to stderr; on Debian every TIFF read
    // prints dozens of "unknown tag" lines that mean nothing to the user.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}
