#pragma once

#include <FreeImage.h>

#include <cstdint>

#include "freeimage/owned_bitmap.h"

// SetGreyPalette gives the 8-bit `bitmap` the grey ramp palette (entry i is
// red = green = blue = i), under which its pixel bytes are grey levels.
void SetGreyPalette(FIBITMAP* bitmap);

// A new bitmap of the given size and depth with zero pixel bytes; an 8-bit
// one has the grey ramp palette. Empty when it cannot be allocated.
Bitmap MakeBitmap(int width, int height, int bpp);

// A bitmap like MakeBitmap's whose pixel bytes (not the slack after each
// scanline) are pseudo-random, the same for the same `seed` on every run.
Bitmap MakeRandomBitmap(int width, int height, int bpp, uint32_t seed);
