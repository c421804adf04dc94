#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "convolve.h"

using Bitmap = std::unique_ptr<FIBITMAP, void (*)(FIBITMAP*)>;

Bitmap Own(FIBITMAP* bitmap);

// A new bitmap of the given size and depth; an 8-bit one has a grey ramp
// palette. Pixel bytes are zero.
Bitmap MakeBitmap(int width, int height, int bpp);

// Pixel bytes row by row, scanline 0 (the first in memory) first.
using Rows = std::vector<std::vector<int>>;

// An 8-bit bitmap whose scanline y (in buffer order) holds rows[y].
Bitmap MakeBitmapFromRows(const Rows& rows);

// A bitmap whose pixel bytes are pseudo-random, reproducible from `seed`.
Bitmap MakeRandomBitmap(int width, int height, int bpp, uint32_t seed);

// The pixel bytes of scanline y, without the slack after the last pixel.
std::vector<BYTE> ScanlineBytes(FIBITMAP* bitmap, int y);

// Every scanline's pixel bytes, without slack, scanline 0 first.
Rows PixelRows(FIBITMAP* bitmap);

// The plain definition of the convolution, one tap at a time, for comparison
// with the engine: neighbours clamped to the edge, division truncated toward
// zero, result clamped to 0..255.
Bitmap ReferenceConvolve(FIBITMAP* source, const KernelWeights& weights, int divisor, int offset);

// Adds a test failure naming the first differing byte unless both bitmaps
// have the same size, depth and pixel bytes.
void ExpectSamePixels(FIBITMAP* expected, FIBITMAP* actual);
