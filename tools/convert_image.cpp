// convert_image rewrites an image in the format its output name asks for,
// pixels unchanged: the documentation turns kernpix's TIFF output into PNG
// with it, and the package check into PGM/PPM, whose bytes it can compare.
//
//   convert_image <input_file> <output_file>
#include <FreeImage.h>

#include <cstdio>

#include "library_messages.h"
#include "load_input.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Usage : convert_image <input_file> <output_file>\n");
        return 2;
    }
    SilenceLibtiffConsole();
    FREE_IMAGE_FORMAT out_format = FreeImage_GetFIFFromFilename(argv[2]);
    // FreeImage names both ASCII and binary PNM by extension as ASCII;
    // binary files are what byte comparisons want.
    if (out_format == FIF_PGM) {
        out_format = FIF_PGMRAW;
    } else if (out_format == FIF_PPM) {
        out_format = FIF_PPMRAW;
    }
    FIBITMAP* bitmap = LoadInputImage(argv[1], 0);
    if (bitmap == nullptr) {
        std::printf("convert_image: cannot read %s\n", argv[1]);
        return 1;
    }
    // The gallery's pictures live in the repository: keep them small.
    const int flags = out_format == FIF_PNG ? PNG_Z_BEST_COMPRESSION : 0;
    const bool saved =
        out_format != FIF_UNKNOWN && FreeImage_Save(out_format, bitmap, argv[2], flags);
    FreeImage_Unload(bitmap);
    if (!saved) {
        std::printf("convert_image: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
