#pragma once

#include <cstddef>
#include <string>

// What the image work prints, made harmless for a terminal: every control
// byte is shown instead of acting, so that no escape sequence from a crafted
// file can retitle the window, write the clipboard, clear the screen or hide
// text. C0 controls (but the line's end and the tab) and DEL are shown in
// caret form (ESC as "^[", DEL as "^?"); C1 controls, raw or encoded in UTF-8
// (C2 80 to C2 9F), as "\x9b". Any other UTF-8 text passes whole, and so do
// bytes that are not valid UTF-8 but no control either.

// Where a stream was left between two chunks: the lead bytes of a UTF-8
// sequence whose continuation bytes have not come yet.
struct TerminalText {
    unsigned char pending[4];
    size_t held;      // bytes in `pending`
    size_t expected;  // the length of the sequence they begin
};

constexpr TerminalText kTerminalTextStart{{0, 0, 0, 0}, 0, 0};

// ShowControls appends to `shown` the visible form of `length` bytes of a
// stream, `state` carrying over from the stream's previous chunk; the lead of
// a sequence cut at the chunk's end is kept for the next one.
void ShowControls(TerminalText* state, const char* bytes, size_t length, std::string* shown);

// EndTerminalText appends what `state` still holds (the start of a sequence
// that will never be finished: its lead as it is, a continuation byte in C1's
// range shown as a control) and starts it afresh.
void EndTerminalText(TerminalText* state, std::string* shown);
