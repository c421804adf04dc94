// Writes small pictures in every format the library reads that this project
// can produce, as seeds for the load-path mutation run. Each file is named
// <format>-<variant>.<extension>; formats the library cannot save are written
// by hand.
#include <FreeImage.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "freeimage/library_messages.h"
#include "handmade_images.h"
#include "synthetic_bitmaps.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 13;
constexpr int kHeight = 9;

bool WriteSeed(const fs::path& folder, const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_format_seeds <folder>\n");
        return 2;
    }
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    const fs::path folder = argv[1];
    fs::create_directories(folder);

    const Bitmap grey = MakeRandomBitmap(kWidth, kHeight, 8, 1);
    const Bitmap colour = MakeRandomBitmap(kWidth, kHeight, 24, 2);
    const Bitmap floats = Own(FreeImage_ConvertToRGBF(colour.get()));
    // Icons and JPEG-2000 refuse pictures smaller than 32 x 32.
    const Bitmap grey_square = MakeRandomBitmap(32, 32, 8, 3);
    const Bitmap colour_square = MakeRandomBitmap(32, 32, 24, 4);
    // A flat picture for the run-length variant (the library's reader refuses
    // even this one as written by its own encoder; its mutants still reach it).
    const Bitmap flat = MakeBitmap(32, 32, 8);
    const struct {
        const char* name;
        FIBITMAP* bitmap;
        FREE_IMAGE_FORMAT format;
        int flags;
    } saved[] = {
        {"png-8.png", grey.get(), FIF_PNG, 0},
        {"png-24.png", colour.get(), FIF_PNG, 0},
        {"jpeg-8.jpg", grey.get(), FIF_JPEG, 0},
        {"jpeg-24.jpg", colour.get(), FIF_JPEG, JPEG_PROGRESSIVE},
        {"gif-8.gif", grey.get(), FIF_GIF, 0},
        {"bmp-8.bmp", grey.get(), FIF_BMP, 0},
        {"bmp-rle.bmp", flat.get(), FIF_BMP, BMP_SAVE_RLE},
        {"bmp-24.bmp", colour.get(), FIF_BMP, 0},
        {"tiff-8.tif", grey.get(), FIF_TIFF, 0},
        {"tiff-24.tif", colour.get(), FIF_TIFF, TIFF_PACKBITS},
        {"pnm-8.pgm", grey.get(), FIF_PGMRAW, 0},
        {"pnm-24.ppm", colour.get(), FIF_PPM, 0},
        {"tga-8.tga", grey.get(), FIF_TARGA, 0},
        {"tga-24.tga", colour.get(), FIF_TARGA, TARGA_SAVE_RLE},
        {"psd-24.psd", colour.get(), FIF_PSD, 0},
        {"ico-8.ico", grey_square.get(), FIF_ICO, 0},
        {"ico-24.ico", colour_square.get(), FIF_ICO, 0},
        {"webp-24.webp", colour.get(), FIF_WEBP, 0},
        {"jp2-24.jp2", colour_square.get(), FIF_JP2, 0},
        {"j2k-8.j2k", grey_square.get(), FIF_J2K, 0},
        {"jng-24.jng", colour.get(), FIF_JNG, 0},
        {"xpm-8.xpm", grey.get(), FIF_XPM, 0},
        {"exr-float.exr", floats.get(), FIF_EXR, 0},
        {"hdr-float.hdr", floats.get(), FIF_HDR, 0},
        {"pfm-float.pfm", floats.get(), FIF_PFM, 0},
    };
    bool complete = true;
    for (const auto& seed : saved) {
        if (!FreeImage_Save(seed.format, seed.bitmap, (folder / seed.name).c_str(), seed.flags)) {
            std::printf("make_format_seeds: cannot make %s\n", seed.name);
            complete = false;
        }
    }
    complete &= WriteSeed(folder, "pcx-8.pcx", PcxFile(kWidth, kHeight));
    complete &= WriteSeed(folder, "ras-8.ras", RasFile(kWidth, kHeight));
    complete &= WriteSeed(folder, "sgi-8.sgi", SgiFile(kWidth, kHeight));
    complete &= WriteSeed(folder, "xbm-1.xbm", XbmFile(kWidth, kHeight));
    complete &= WriteSeed(folder, "dds-24.dds", DdsFile(8, 8, false));
    complete &= WriteSeed(folder, "dds-dxt1.dds", DdsFile(8, 8, true));
    return complete ? 0 : 1;
}
