#pragma once

#include <FreeImage.h>

// ReportLibraryMessage is the FreeImage output-message callback: it writes
// the library's diagnostic to standard output at once, framed as
//
//   "\n*** <format name> Format\n<message> ***\n"
//
// The message is written as plain text (a '%' in it stays a '%'); a format
// without a name shows "(null)".
void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message);

// SilenceLibtiffConsole stops libtiff from printing its own warnings and
// errors on standard error. FreeImage still reports TIFF failures through
// ReportLibraryMessage.
void SilenceLibtiffConsole();
