#pragma once

// The relay of what the image work prints: the bytes of its standard output
// and error, taken from their pipes, held for the caller's own standard
// output and error and written there only when poll(2) says the descriptor
// takes bytes, at most PIPE_BUF at a time, which a pipe then takes whole
// without blocking: a caller that does not read cannot stop the watch and
// its deadlines. Bytes for one descriptor after another wait in the order
// they came (so that `2>&1` keeps it). At most kMostPrinted bytes over both
// streams are relayed (four times that are held once shown for a
// terminal); past them kPrintedTooMuch takes the rest's place. On a
// terminal every control byte is shown instead of acting (terminal_text.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "supervisor/terminal_text.h"

// Bytes that wait for one descriptor, and how many of them are written.
struct Segment {
    int descriptor;
    std::string bytes;
    size_t written;
};

// What has been relayed, and what waits to be written.
struct Relay {
    uint64_t printed;
    bool line_open;          // the last byte relayed was not a line's end
    bool written_line_open;  // nor the last one written to standard output
    bool terminal[2];        // standard output, standard error is one
    TerminalText text[2];    // where each stream's visible form stands
    std::deque<Segment> waiting;
};

// StartRelay is a relay with nothing relayed yet, that shows controls on
// whichever of this process's standard output and error is a terminal.
Relay StartRelay();

// RelayBytes takes `length` bytes the work printed for `descriptor`
// (STDOUT_FILENO or STDERR_FILENO), within kMostPrinted bytes over both
// streams; the first byte past it is replaced by kPrintedTooMuch on
// standard output, on a line of its own, and every later byte is dropped.
void RelayBytes(Relay* relay, int descriptor, const char* bytes, size_t length);

// EndStream marks the end of the stream for `descriptor`: a UTF-8 sequence
// it left unfinished is held as it stands.
void EndStream(Relay* relay, int descriptor);

// WriteWaiting writes the next part of what waits, once poll has said that
// its descriptor (relay->waiting.front().descriptor) takes bytes; the
// relay must hold some. A descriptor that fails otherwise than for a moment
// (EINTR, EAGAIN) loses the rest of its bytes, as a plain write would.
void WriteWaiting(Relay* relay);
