#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "protocol/work_records.h"

// The most that the image work can be given for one input, worked out by the
// supervisor from facts it checks itself: the file's size, its first bytes
// (the format by its signature) and the machine's bounds. Whatever the work
// reports afterwards can only choose limits within this ceiling, so that a
// decoder taken over while the library identifies the file or reads its
// header (before kernpix's own survey has said anything) cannot lift them.
//
// The figures follow the header survey's own (header_survey.cpp), from the
// same table of formats (survey/format_table.h): for P
// pixels, with 32-bit bitmaps (the widest a decoder builds for a picture the
// filter takes) of 4 P bytes,
//
//   memory  = 2 bitmaps + the decoder's bytes a pixel x P + the file
//             + a bitmap / 16 + 64 MiB
//   output  = 1.5 x a bitmap + 1 MiB
//   time    = 2 s + (the format's seconds a megapixel + 0.15) x P / 10^6
//
// where P is the format's densest legitimate coding (pixels a byte, over
// every coding and bit depth it has) times the file's size, plus 2^20
// pixels (headers, palettes, and pictures of a fixed size such as Koala's
// and Photo CD's). A format whose coding has no such bound (TIFF strips and
// tiles sharing one block, arithmetic-coded JPEG, JPEG-2000's empty packets,
// lossless WebP, BMP run-length deltas, SGI rows sharing data, a format not
// in the table) gets the machine's memory, and P the pixels that memory can
// hold twice at a byte each, for its time. Each figure lies between the
// limits before the header and the machine's bounds.

// The figures of the rows that apply, the most generous of each.
struct FormatBound {
    double pixels_a_byte;  // 0: no bound
    double seconds_a_megapixel;
    double decoder_bytes_a_pixel;
};

// How many first bytes the supervisor reads: enough for every signature.
constexpr size_t kSignatureBytes = 16;

// BoundForInput: the rows of the format table (survey/format_table.h) one
// of whose signatures the `length` first bytes `first` match; when none
// does, the row of `named` (the format the library picks by the file's
// name, FIF_UNKNOWN when none) together with the rows the library finds by
// other checks of the content. A format without a row gets no bound. Each
// row brings what else the library may make of the same bytes.
FormatBound BoundForInput(const unsigned char* first, size_t length, FREE_IMAGE_FORMAT named);

// CeilingForInput: the most the image work may be given for a file of
// `file_bytes` bytes whose format gives `bound`, within `bounds` and never
// below the limits before the header.
WorkLimits CeilingForInput(const FormatBound& bound, uint64_t file_bytes,
                           const MachineBounds& bounds);
