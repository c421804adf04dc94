// make_sample_image writes a generated test picture: a 24-bit colour scene
// (gradients, hard edges, thin strokes and fine texture) or its 8-bit
// greyscale version, so that every filter has something visible to act on.
//
//   make_sample_image <output_file> [8|24] [width] [height]
#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

struct Colour {
    double red, green, blue;
};

// The scene at (u, v) in 0..1, with v = 0 at the top of the picture.
Colour Scene(double u, double v) {
    // Sky-to-ground gradient.
    Colour c{40 + 150 * v, 90 + 100 * (1 - v), 200 - 120 * v};
    // A sun: a disc with a soft halo.
    const double du = u - 0.75, dv = v - 0.25;
    const double r = std::sqrt(du * du + dv * dv);
    if (r < 0.12) {
        c = {250, 220, 90};
    } else if (r < 0.2) {
        const double t = (r - 0.12) / 0.08;
        c = {c.red * t + 250 * (1 - t), c.green * t + 220 * (1 - t), c.blue * t + 90 * (1 - t)};
    }
    // A dark block with hard edges.
    if (u > 0.1 && u < 0.4 && v > 0.45 && v < 0.85) {
        c = {30, 30, 50};
        // Text-like strokes inside it: short bars on a baseline grid.
        const double line = std::fmod((v - 0.45) * 20, 1.0);
        const double glyph = std::fmod((u - 0.1) * 40, 1.0);
        if (line > 0.3 && line < 0.7 && glyph < 0.55 && std::fmod(std::floor((u - 0.1) * 40) * 7 + std::floor((v - 0.45) * 20) * 3, 5.0) > 1) {
            c = {235, 235, 235};
        }
    }
    // Fine texture: a checker of two-pixel cells on the ground.
    if (v > 0.88) {
        const int k = static_cast<int>(u * 400) + static_cast<int>(v * 400);
        const double shade = (k % 2 == 0) ? 25 : -25;
        c = {c.red + shade, c.green + shade, c.blue + shade};
    }
    // Thin diagonal lines across the right half.
    if (u > 0.5 && v > 0.5 && std::fmod((u + v) * 60, 1.0) < 0.08) {
        c = {255, 255, 255};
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
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, bpp, 0, 0, 0);
    if (bitmap == nullptr) {
        std::printf("make_sample_image: not enough memory\n");
        return 1;
    }
    if (bpp == 8) {
        RGBQUAD* palette = FreeImage_GetPalette(bitmap);
        for (int i = 0; i < 256; ++i) {
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
        }
    }
    for (int y = 0; y < height; ++y) {
        // FreeImage keeps the bottom scanline first.
        BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const Colour c = Scene((x + 0.5) / width, (y + 0.5) / height);
            if (bpp == 8) {
                line[x] = Byte(0.299 * c.red + 0.587 * c.green + 0.114 * c.blue);
            } else {
                line[3 * x + FI_RGBA_RED] = Byte(c.red);
                line[3 * x + FI_RGBA_GREEN] = Byte(c.green);
                line[3 * x + FI_RGBA_BLUE] = Byte(c.blue);
            }
        }
    }
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(argv[1]);
    const bool saved = format != FIF_UNKNOWN && FreeImage_Save(format, bitmap, argv[1], 0);
    FreeImage_Unload(bitmap);
    if (!saved) {
        std::printf("make_sample_image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
