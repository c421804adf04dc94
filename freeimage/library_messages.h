#pragma once

#include <FreeImage.h>

// ReportLibraryMessage is the FreeImage output-message callback: it prints
// the library's diagnostic at once with the name of `format`, framed as
// ReportLibraryDiagnostic (messages.h) frames it:
//
//   "\n*** <format name> Format\n<message> ***\n"
//
// A format without a name shows "(null)".
void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message);

// SilenceLibtiffConsole stops libtiff from printing its own warnings and
// errors on standard error. FreeImage still reports TIFF failures through
// ReportLibraryMessage.
void SilenceLibtiffConsole();
