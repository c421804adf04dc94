// make_sample_image writes a generated test picture, the same one on every
// run: a 24-bit colour scene or its 8-bit greyscale version. It holds smooth
// gradients, hard straight and curved edges, letters, one-pixel lines and
// fine noise-like texture, so that what every filter does can be seen.
//
//   make_sample_image <output_file> [8|24] [width] [height]
#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image_files.h"
#include "synthetic_bitmaps.h"

namespace {

struct Colour {
    double red, green, blue;
};

Colour Mix(Colour a, Colour b, double t) {
    return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t,
            a.blue + (b.blue - a.blue) * t};
}

Colour Lighten(Colour c, double amount) {
    return {c.red + amount, c.green + amount, c.blue + amount};
}

// A 5x7 bitmap font for the few letters the scene writes; each row's bit 4
// is the leftmost column.
struct Glyph {
    char letter;
    uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
};

// Whether pixel (x, y) is inked by `text` written from (left, top) with
// square cells of `cell` pixels, one blank column between letters.
bool TextInk(const char* text, int cell, int left, int top, int x, int y) {
    if (x < left || y < top) {
        return false;
    }
    const int column = (x - left) / cell, row = (y - top) / cell;
    const int index = column / 6, bit = column % 6;
    if (row >= 7 || bit == 5 || index >= static_cast<int>(std::strlen(text))) {
        return false;
    }
    for (const Glyph& glyph : kFont) {
        if (glyph.letter == text[index]) {
            return (glyph.rows[row] >> (4 - bit)) & 1;
        }
    }
    return false;  // a space
}

// A reproducible value in -1..1 for every pixel: the texture of the ground.
double Grain(int x, int y) {
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffff) / 32767.5 - 1.0;
}

// The colour of pixel (x, y) of a width x height picture, y = 0 at the top.
Colour Scene(int x, int y, int width, int height) {
    const double u = (x + 0.5) / width, v = (y + 0.5) / height;
    const double horizon = 0.74;

    // Sky: a vertical gradient from deep blue to a pale haze.
    Colour c = Mix({30, 70, 170}, {200, 215, 230}, v / horizon);

    // The sun: a hard-edged disc inside a soft halo, measured in pixels.
    const double sun_x = 0.8 * width, sun_y = 0.2 * height, sun_r = 0.1 * height;
    const double r = std::hypot(x + 0.5 - sun_x, y + 0.5 - sun_y);
    if (r < sun_r) {
        c = {255, 225, 80};
    } else if (r < 2.2 * sun_r) {
        c = Mix({255, 200, 120}, c, (r - sun_r) / (1.2 * sun_r));
    }

    // Mountains: a ridge of straight slopes, shaded from top to bottom.
    const double tooth = std::fabs(std::fmod(u * 3.5 + 0.3, 1.0) - 0.5) * 2;
    const double ridge = 0.42 + 0.16 * tooth;
    if (v > ridge && v < horizon) {
        c = Mix({95, 90, 120}, {60, 80, 70}, (v - ridge) / (horizon - ridge));
        if (v < ridge + 0.03) {
            c = {235, 235, 245};  // snow along the ridge
        }
    }

    // Ground: a gradient with per-pixel grain, crossed by thin furrows.
    if (v >= horizon) {
        c = Lighten(Mix({90, 140, 50}, {120, 90, 40}, (v - horizon) / (1 - horizon)),
                    28 * Grain(x, y));
        if ((x + 2 * y) % 11 == 0) {
            c = {40, 30, 20};
        }
    }

    // A target of rings three pixels wide, standing on the ground.
    const double ring_x = 0.62 * width, ring_y = 0.74 * height, ring_r = 0.18 * height;
    const double ring = std::hypot(x + 0.5 - ring_x, y + 0.5 - ring_y);
    if (ring < ring_r) {
        c = (static_cast<int>(ring / 3) % 2 == 0) ? Colour{200, 40, 40} : Colour{250, 250, 240};
    }

    // A dark sign with letters in two sizes and one-pixel rules.
    const int big = std::max(1, width / 100), small = std::max(1, width / 160);
    const int left = width / 25, top = height / 12;
    const int right = left + 74 * small + 2 * small, bottom = top + 24 * big;
    if (x >= left - 2 * small && x < right && y >= top - 2 * small && y < bottom) {
        c = {25, 25, 45};
        const int line2 = top + 9 * big;
        if (TextInk("KERNPIX", big, left, top, x, y) ||
            TextInk("PIXEL KERNEL", small, left, line2, x, y) ||
            TextInk("LINE PIXEL", small, left, line2 + 9 * small, x, y)) {
            c = {245, 245, 235};
        }
        if (y == bottom - 3 || y == bottom - 5) {
            c = {245, 200, 60};
        }
    }

    // Vertical posts one pixel wide along the left of the ground.
    if (v > horizon - 0.06 && u < 0.3 && x % 6 == 0) {
        c = {245, 245, 245};
    }
    return c;
}

BYTE Byte(double value) {
    return static_cast<BYTE>(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::printf("Usage : make_sample_image <output_file> [8|24] [width] [height]\n");
        return 2;
    }
    const int bpp = argc > 2 ? std::atoi(argv[2]) : 24;
    const int width = argc > 3 ? std::atoi(argv[3]) : 640;
    const int height = argc > 4 ? std::atoi(argv[4]) : 400;
    if ((bpp != 8 && bpp != 24) || width < 1 || height < 1) {
        std::printf("make_sample_image: depth must be 8 or 24 and the size positive\n");
        return 2;
    }
    Bitmap bitmap = MakeBitmap(width, height, bpp);
    if (!bitmap) {
        std::printf("make_sample_image: not enough memory\n");
        return 1;
    }
    for (int y = 0; y < height; ++y) {
        // FreeImage keeps scanline 0 at the bottom of the picture.
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const Colour c = Scene(x, y, width, height);
            if (bpp == 8) {
                line[x] = Byte(0.299 * c.red + 0.587 * c.green + 0.114 * c.blue);
            } else {
                line[3 * x + FI_RGBA_RED] = Byte(c.red);
                line[3 * x + FI_RGBA_GREEN] = Byte(c.green);
                line[3 * x + FI_RGBA_BLUE] = Byte(c.blue);
            }
        }
    }
    return WriteImageFile(std::move(bitmap), argv[1], 0, "make_sample_image");
}
