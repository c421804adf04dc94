#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filter/convolve.h"
#include "freeimage/owned_bitmap.h"
#include "synthetic_bitmaps.h"

// Pixel bytes row by row, scanline 0 (the first in memory) first.
using Rows = std::vector<std::vector<int>>;

// An 8-bit bitmap whose scanline y (in buffer order) holds rows[y].
Bitmap MakeBitmapFromRows(const Rows& rows);

// The pixel bytes of scanline y, without the slack after the last pixel.
std::vector<BYTE> ScanlineBytes(FIBITMAP* bitmap, int y);

// Every scanline's pixel bytes, without slack, scanline 0 first.
Rows PixelRows(FIBITMAP* bitmap);

// The plain definition of the convolution, one tap at a time, for comparison
// with the engine: neighbours clamped to the edge, division truncated toward
// zero, result clamped to 0..255.
Bitmap ReferenceConvolve(FIBITMAP* source, const KernelWeights& weights, int divisor, int offset);

// How `actual` differs from `expected` in size, depth or pixel bytes (the
// first differing byte), or an empty text when it does not. `actual` may be
// nullptr.
std::string PixelDifference(FIBITMAP* expected, FIBITMAP* actual);

// Adds a test failure with PixelDifference's text unless the two are the same.
void ExpectSamePixels(FIBITMAP* expected, FIBITMAP* actual);

// The bytes of `bitmap` saved as `format` with the library's save `flags`;
// empty when the library cannot save it so.
std::string EncodeInMemory(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, int flags);

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// An unnamed file holding `junk` then `bytes`, standing at the start of
// `bytes`: a stream that does not begin where its file does.
File StreamOf(const std::string& bytes, const std::string& junk = "junk!");
