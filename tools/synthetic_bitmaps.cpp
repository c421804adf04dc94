/*
 * Builds FreeImage bitmaps in layers: the random maker starts from the plain one, so it inherits
 * the grey palette at 8 bits, then overwrites the pixel bytes.
 */
#include "synthetic_bitmaps.h"

#include <random>

void SetGreyPalette(FIBITMAP* bitmap) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (int i = 0; i < 256; ++i) {
        palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
}

Bitmap MakeBitmap(int width, int height, int bpp) {
    Bitmap bitmap = Own(FreeImage_Allocate(width, height, bpp, 0, 0, 0));
    if (bitmap && bpp == 8) {
        SetGreyPalette(bitmap.get());
    }
    return bitmap;
}

Bitmap MakeRandomBitmap(int width, int height, int bpp, uint32_t seed) {
    Bitmap bitmap = MakeBitmap(width, height, bpp);
    if (!bitmap) {
        return bitmap;
    }
    std::mt19937 generator(seed);
    // Excludes scanline padding: 5 pixels at 24 bits give 15 bytes, though the stride is 16.
    const unsigned row_bytes = FreeImage_GetLine(bitmap.get());
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), y);
        for (unsigned i = 0; i < row_bytes; ++i) {
            // Keeps the low 8 bits of each draw.
            line[i] = static_cast<BYTE>(generator());
        }
    }
    return bitmap;
}
