#include "freeimage/library_messages.h"

#include <tiffio.h>

#include "messages/messages.h"

void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
    ReportLibraryDiagnostic(FreeImage_GetFormatFromFIF(format), message);
}

void SilenceLibtiffConsole() {
    // libtiff's default handlers print to stderr; on Debian every TIFF read
    // prints dozens of "unknown tag" lines that mean nothing to the user.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}
