// The visible form of what the image work prints, as a terminal receives
// it: no byte that acts on a terminal gets through, text does, whole.
#include "supervisor/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// `chunks` through one stream's state, then its end.
std::string Shown(const std::vector<std::string>& chunks) {
    TerminalText state = kTerminalTextStart;
    std::string shown;
    for (const std::string& chunk : chunks) {
        ShowControls(&state, chunk.data(), chunk.size(), &shown);
    }
    EndTerminalText(&state, &shown);
    return shown;
}

TEST(ShowControls, ShowsEveryControlAndKeepsText) {
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        std::string shown;
    } cases[] = {
        {"plain text, a tab and lines' ends", {"a\tb\nc\n"}, "a\tb\nc\n"},
        {"a window title (OSC 0)", {"\x1b]0;owned\x07"}, "^[]0;owned^G"},
        {"a cleared screen (CSI 2J)", {"\x1b[2J"}, "^[[2J"},
        {"a clipboard write (OSC 52)", {"\x1b]52;c;aGk=\x1b\\"}, "^[]52;c;aGk=^[\\"},
        {"NUL, a carriage return, the last C0 and DEL",
         {std::string("\0\r\x1f\x7f", 4)},
         "^@^M^_^?"},
        {"raw C1: CSI, OSC, ST",
         {"\x9b"
          "2J\x9d"
          "0;t\x9c"},
         "\\x9b2J\\x9d0;t\\x9c"},
        {"C1 in UTF-8 (U+009B, U+0080, U+009F)", {"\xc2\x9b\xc2\x80\xc2\x9f"}, "\\x9b\\x80\\x9f"},
        {"UTF-8 whose bytes lie in C1's range: \"\xc4\x80.png\"",
         {"\xc4\x80.png \xe2\x80\x9c\xe2\x80\x9d \xf0\x9f\x98\x80"},
         "\xc4\x80.png \xe2\x80\x9c\xe2\x80\x9d \xf0\x9f\x98\x80"},
        {"Latin-1 above C1 and a no-break space in UTF-8", {"\xe9\xc2\xa0"}, "\xe9\xc2\xa0"},
        {"a lead cut off by a control", {"\xc4\x1b"}, "\xc4^["},
        {"a continuation in C1's range after a lead that cannot take it",
         {"\xe0\x80"},
         "\xe0\\x80"},
        {"a sequence cut short: its C1-range continuation shown",
         {"\xe2\x80"
          "A"},
         "\xe2\\x80"
         "A"},
        {"an overlong form is no sequence", {"\xc0\x9b"}, "\xc0\\x9b"},
        {"a surrogate is no sequence", {"\xed\xa0\x80"}, "\xed\xa0\\x80"},
        {"a lead at the stream's end", {"ok\xc4"}, "ok\xc4"},
        {"U+009B cut between two chunks",
         {"x\xc2",
          "\x9b"
          "2J"},
         "x\\x9b2J"},
        {"\"\xc4\x80\" cut between two chunks", {"\xc4", "\x80"}, "\xc4\x80"},
        {"a four-byte sequence over three chunks",
         {"\xf0", "\x9f\x98", "\x80!"},
         "\xf0\x9f\x98\x80!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shown(c.chunks), c.shown) << c.what;
    }
}

// Whatever the bytes, no byte that a terminal takes for a control is left
// outside the forms above.
TEST(ShowControls, LeavesNoControlByteOfAnyValue) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const char bytes[2] = {static_cast<char>(first), static_cast<char>(second)};
            const std::string shown = Shown({std::string(bytes, 2)});
            for (size_t i = 0; i < shown.size(); ++i) {
                const auto byte = static_cast<unsigned char>(shown[i]);
                const bool c0 = byte < 0x20 && byte != '\n' && byte != '\t';
                ASSERT_FALSE(c0 || byte == 0x7f) << first << " " << second;
                // C1 bytes stay only as continuations of a sequence that is no
                // C1 control (C2 80 to C2 9F are).
                if (byte >= 0x80 && byte <= 0x9f) {
                    ASSERT_GT(i, 0u) << first << " " << second;
                    const auto before = static_cast<unsigned char>(shown[i - 1]);
                    ASSERT_TRUE(before >= 0xc3 && before <= 0xf4) << first << " " << second;
                }
            }
        }
    }
}

}  // namespace
