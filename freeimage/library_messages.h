#pragma once

#include <FreeImage.h>

// ReportLibraryMessage is the FreeImage output-message callback: it prints
// the library's diagnostic at once with the name of `format`, framed as
// ReportLibraryDiagnostic (messages.h) frames it:
//
//   "\n*** <format name> Format\n<message> ***\n"
//
// A format without a name shows "(null)". Prints nothing while messages
// are held back.
void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message);

// HoldBackLibraryMessages(true) makes ReportLibraryMessage print nothing
// until HoldBackLibraryMessages(false): for a load whose messages the real
// load gives again (the survey's header-only load), without replacing the
// callback that main installed.
void HoldBackLibraryMessages(bool hold);

// SilenceLibtiffConsole stops libtiff from printing its own warnings and
// errors on standard error. FreeImage still reports TIFF failures through
// ReportLibraryMessage.
void SilenceLibtiffConsole();
