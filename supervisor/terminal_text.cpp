#include "supervisor/terminal_text.h"

namespace {

// The length of the UTF-8 sequence `lead` begins (2 to 4), or 0 for a byte
// that begins none (ASCII, a continuation byte, C0, C1, F5 to FF).
size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

// The leads whose second byte is narrowed, so that overlong forms,
// surrogates and code points past U+10FFFF are no sequence.
struct NarrowedLead {
    unsigned char lead, lowest, highest;
};
constexpr NarrowedLead kNarrowedLeads[] = {
    {0xE0, 0xA0, 0xBF}, {0xED, 0x80, 0x9F}, {0xF0, 0x90, 0xBF}, {0xF4, 0x80, 0x8F}};

// Whether `byte` may follow `held` bytes of a sequence led by `lead`.
bool Continues(unsigned char lead, size_t held, unsigned char byte) {
    if (byte < 0x80 || byte > 0xBF) {
        return false;
    }
    for (const NarrowedLead& narrowed : kNarrowedLeads) {
        if (held == 1 && lead == narrowed.lead) {
            return byte >= narrowed.lowest && byte <= narrowed.highest;
        }
    }
    return true;
}

void AppendC1(unsigned char byte, std::string* shown) {
    static const char kDigits[] = "0123456789abcdef";
    const char text[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
    shown->append(text, sizeof text);
}

// One byte outside any sequence.
void ShowSingle(unsigned char byte, std::string* shown) {
    if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F) || byte >= 0xA0) {
        shown->push_back(static_cast<char>(byte));
    } else if (byte < 0x20) {
        const char caret[2] = {'^', static_cast<char>(byte + 0x40)};
        shown->append(caret, sizeof caret);
    } else if (byte == 0x7F) {
        shown->append("^?");
    } else {
        AppendC1(byte, shown);
    }
}

}  // namespace

void ShowControls(TerminalText* state, const char* bytes, size_t length, std::string* shown) {
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (state->held > 0) {
            if (Continues(state->pending[0], state->held, byte)) {
                state->pending[state->held++] = byte;
                if (state->held == state->expected) {
                    if (state->pending[0] == 0xC2 && state->pending[1] <= 0x9F) {
                        AppendC1(state->pending[1], shown);  // U+0080 to U+009F
                    } else {
                        shown->append(reinterpret_cast<const char*>(state->pending), state->held);
                    }
                    state->held = 0;
                }
                continue;
            }
            // Cut short: the lead bytes are no sequence, and no control.
            EndTerminalText(state, shown);
        }
        const size_t expected = SequenceLength(byte);
        if (expected > 0) {
            state->pending[0] = byte;
            state->held = 1;
            state->expected = expected;
        } else {
            ShowSingle(byte, shown);
        }
    }
}

void EndTerminalText(TerminalText* state, std::string* shown) {
    // The lead is no control; a continuation byte held after it is one of
    // C1's when it stands alone.
    for (size_t i = 0; i < state->held; ++i) {
        if (i == 0) {
            shown->push_back(static_cast<char>(state->pending[0]));
        } else {
            ShowSingle(state->pending[i], shown);
        }
    }
    *state = kTerminalTextStart;
}
