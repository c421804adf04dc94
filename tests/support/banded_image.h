#pragma once

// The picture of the tests past 2^31 bytes: an 8-bit image whose first and
// last kBandScanlines scanlines hold a pattern and whose others are 0, so
// that only the bands need memory of their own, and a check of a filtered
// result's bands against the per-tap reference.
#include <FreeImage.h>

#include <cstdint>

#include "filter/convolve.h"

constexpr int kBandScanlines = 8;

// The byte at pixel x of scanline y inside a band.
BYTE BandPatternByte(int x, int y);

// Whether scanline y of an image `height` scanlines high lies in a band.
bool InBand(int y, int height);

// Adds a test failure unless the scanlines of both bands of `result`, and the
// two zero scanlines beside each, are what the per-tap reference gives for
// the banded image of the result's size under `weights`, `divisor`, `offset`.
void ExpectBandsMatchReference(FIBITMAP* result, const KernelWeights& weights, int divisor,
                               int offset);
