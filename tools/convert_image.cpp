// convert_image rewrites an image in the format its output name asks for,
// pixels unchanged: the documentation turns kernpix's TIFF output into PNG
// with it, and the package check into PGM/PPM, whose bytes it can compare.
//
//   convert_image <input_file> <output_file>
#include <FreeImage.h>

#include <cstdio>
#include <utility>

#include "freeimage/library_messages.h"
#include "image_files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Usage : convert_image <input_file> <output_file>\n");
        return 2;
    }
    SilenceLibtiffConsole();
    Bitmap bitmap = ReadImageFile(argv[1], "convert_image");
    if (!bitmap) {
        return 1;
    }
    // The gallery's pictures live in the repository: keep them small.
    const int flags = FreeImage_GetFIFFromFilename(argv[2]) == FIF_PNG ? PNG_Z_BEST_COMPRESSION : 0;
    return WriteImageFile(std::move(bitmap), argv[2], flags, "convert_image");
}
