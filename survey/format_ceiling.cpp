#include "survey/format_ceiling.h"

#include <cmath>

#include "survey/format_table.h"
#include "system/checked_math.h"

namespace {

bool Matches(std::string_view signature, const unsigned char* first, size_t length) {
    if (signature.empty() || signature.size() > length) {
        return false;
    }
    for (size_t i = 0; i < signature.size(); ++i) {
        const char expected = signature[i];
        if (expected != '?' && static_cast<unsigned char>(expected) != first[i]) {
            return false;
        }
    }
    return true;
}

bool MatchesAny(const FormatRow& row, const unsigned char* first, size_t length) {
    for (const std::string_view signature : row.signatures) {
        if (Matches(signature, first, length)) {
            return true;
        }
    }
    return false;
}

// `bound` widened to take the figures of `row` in as well.
void TakeInFigures(const FormatRow& row, bool* any, FormatBound* bound) {
    const FormatBound figures{CeilingPixelsAByte(row), CeilingSecondsAMegapixel(row),
                              CeilingDecoderBytesAPixel(row)};
    if (!*any) {
        *bound = figures;
        *any = true;
        return;
    }
    bound->pixels_a_byte = bound->pixels_a_byte == 0 || figures.pixels_a_byte == 0
                               ? 0
                               : std::fmax(bound->pixels_a_byte, figures.pixels_a_byte);
    bound->seconds_a_megapixel =
        std::fmax(bound->seconds_a_megapixel, figures.seconds_a_megapixel);
    bound->decoder_bytes_a_pixel =
        std::fmax(bound->decoder_bytes_a_pixel, figures.decoder_bytes_a_pixel);
}

// `row` and what else the library may make of its bytes.
void TakeIn(const FormatRow& row, bool* any, FormatBound* bound) {
    TakeInFigures(row, any, bound);
    const FormatRow* also = FindFormatRow(row.also_read_as);
    if (also != nullptr) {
        TakeInFigures(*also, any, bound);
    }
}

// A figure in whole units, rounded up; kUnlimited from 2^63 on.
uint64_t Figure(double value) {
    if (!(value < 9223372036854775808.0)) {
        return kUnlimited;
    }
    return value <= 0 ? 0 : static_cast<uint64_t>(std::ceil(value));
}

double Amount(uint64_t figure) {
    return figure == kUnlimited ? HUGE_VAL : static_cast<double>(figure);
}

uint64_t Between(uint64_t least, uint64_t value, uint64_t most) {
    return Most(Least(value, most), least);
}

}  // namespace

FormatBound BoundForInput(const unsigned char* first, size_t length, FREE_IMAGE_FORMAT named) {
    FormatBound bound{0, 0, 0};
    bool any = false;
    for (size_t i = 0; i < kFormatRowCount; ++i) {
        if (MatchesAny(kFormatRows[i], first, length)) {
            TakeIn(kFormatRows[i], &any, &bound);
        }
    }
    if (any) {
        return bound;
    }
    bool named_has_row = named == FIF_UNKNOWN;
    for (size_t i = 0; i < kFormatRowCount; ++i) {
        const FormatRow& row = kFormatRows[i];
        if (row.format == named) {
            named_has_row = true;
        }
        if (row.format == named || row.found_by == FoundBy::kOtherChecks) {
            TakeIn(row, &any, &bound);
        }
    }
    if (!named_has_row) {
        // A format the table does not know: no bound, the slowest rate.
        TakeIn(kUnknownFormatRow, &any, &bound);
    }
    return bound;
}

WorkLimits CeilingForInput(const FormatBound& bound, uint64_t file_bytes,
                           const MachineBounds& bounds) {
    constexpr double kMebibyte = 1 << 20;
    // Headers, palettes and pictures of a fixed size.
    constexpr double kPixelsBeyondTheData = 1 << 20;
    const double size = static_cast<double>(file_bytes);
    double pixels = 0, bitmap = 0, memory = 0;
    if (bound.pixels_a_byte > 0) {
        pixels = bound.pixels_a_byte * size + kPixelsBeyondTheData;
        bitmap = 4 * pixels;
        memory =
            2 * bitmap + bound.decoder_bytes_a_pixel * pixels + size + bitmap / 16 + 64 * kMebibyte;
    } else {
        // As many pixels as the memory holds twice at a byte each.
        memory = Amount(bounds.memory_bytes);
        pixels = memory / 2;
        bitmap = memory / 2;
    }
    const double output = 1.5 * bitmap + kMebibyte;
    const double seconds = 2 + (bound.seconds_a_megapixel + 0.15) * pixels / 1e6;
    const WorkLimits before = LimitsBeforeHeader(bounds);
    return WorkLimits{Between(before.memory_bytes, Figure(memory), bounds.memory_bytes),
                      Between(before.file_bytes, Figure(output), bounds.file_bytes),
                      Between(before.processor_seconds, Figure(seconds), bounds.processor_seconds)};
}
