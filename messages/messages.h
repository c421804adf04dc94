#pragma once

#include <cstdint>
#include <string>

#include "protocol/output.h"
#include "protocol/work_records.h"

// Every line kernpix prints for its user, in one place: a new message goes
// here, beside the ones it resembles. The lines go to standard output,
// except the confinement's own, which goes to standard error. The reasons
// some lines carry may come from elsewhere as data (the header survey's
// refusals, survey/header_survey.h); the line that prints them is here.
//
// The texts are part of the program's interface: scripts and the
// end-to-end tests compare them byte for byte.

// ---- The command line -------------------------------------------------------

// ReportUsage prints `Usage : kernpix <input_file> <filter_number>`.
void ReportUsage();

// ---- The input ----------------------------------------------------------------

// ReportLoadFailure prints `File "<path>" not found.`, or with a `reason`
// `File "<path>" not found: <reason>.`
void ReportLoadFailure(const char* path, const char* reason);

// ReportUnloadedInput prints what a failed load of `path` prints: `File
// "<path>" not found.`, or where a read of the input failed (`read_error`,
// an errno value; 0: none) `File "<path>" not found: it cannot be read
// (<strerror(read_error)>).`
void ReportUnloadedInput(const char* path, int read_error);

// ReportUnopenedInput prints what a load prints for an input that cannot be
// opened: for a name that gives a readable format, the library's own message
// ("FreeImage_Load: failed to open file <path>", through its message
// callback) and `File "<path>" not found.`; for any other name, nothing.
void ReportUnopenedInput(const char* path);

// ReportIrregularInput prints `File "<path>" not found: it is not a regular
// file.`: a named pipe, a device, a directory or a socket, refused before
// anything reads it.
void ReportIrregularInput(const char* path);

// ReportLibraryDiagnostic prints a message of the image library at once
// (flushed, also to a file or a pipe), framed as
//
//   "\n*** <format name> Format\n<message> ***\n"
//
// The message is written as plain text (a '%' in it stays a '%'); a null
// `format_name` shows "(null)", a null `message` nothing.
void ReportLibraryDiagnostic(const char* format_name, const char* message);

// ---- The filter ---------------------------------------------------------------

// ReportUnsupportedColorMode prints `Unsupported color mode.`: the picture's
// pixels are not the 8- or 24-bit ones the filter takes.
void ReportUnsupportedColorMode();

// ReportNotEnoughMemoryToFilter prints `Not enough memory to filter the
// image.`: the engine could not allocate the filtered copy.
void ReportNotEnoughMemoryToFilter();

// ---- The output ---------------------------------------------------------------

// ReportWriteFailure prints `Cannot write "filtered.tif": <reason>.`, the
// reason being strerror(error), or that the library could not encode the
// image when `error` is 0.
void ReportWriteFailure(int error);

// ---- The supervisor -------------------------------------------------------------

// ReportUnstartedWork prints `Cannot start the image work: <reason>.`, the
// reason being strerror(error) of the failed pipe or fork.
void ReportUnstartedWork(int error);

// ReportWorkEnd says how an image work that did not end well ended (`end`),
// on the load-failure line for `path`, with a reason that names the image
// work, such as "the image work was stopped for a forbidden system call".
void ReportWorkEnd(const char* path, const WorkEnd& end);

// ReportUnfitOutput prints `Cannot write "filtered.tif": the image work
// handed back <what>.`: a file larger than its limit of `most_bytes`
// bytes, a file with holes, or a file that is not a TIFF (`fault`).
void ReportUnfitOutput(OutputFault fault, uint64_t most_bytes);

// The line the supervisor prints once the image work has printed more than
// it may (kMostPrinted, 64 KB); whatever follows is dropped.
extern const char kPrintedTooMuch[];

// ReportPrintedTooMuch appends kPrintedTooMuch to `relayed`, the bytes
// waiting to be written to standard output, so that it lands in order among
// the bytes relayed there.
void ReportPrintedTooMuch(std::string* relayed);

// The line the supervisor prints when what the image work printed could not
// be passed on because its standard output or error was not read (a pipe
// nobody reads) by the time the work had ended and its output been drained;
// the bytes still held are dropped.
extern const char kUnreadOutput[];

// ReportUnreadOutput prints kUnreadOutput through stdio, after everything
// relayed, on a line of its own (after a line's end when `line_open`, the
// last byte written to standard output having ended no line).
void ReportUnreadOutput(bool line_open);

// ---- The confinement ----------------------------------------------------------

// ReportUnconfinable writes `kernpix: the image work cannot be confined:
// <why>` and a line's end to standard error. Async-signal-safe (write(2)
// and strlen only): it runs in the forked child, just before it aborts.
void ReportUnconfinable(const char* why);
