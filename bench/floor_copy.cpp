// floor_copy loads an image with FreeImage, clones it and saves the clone as a
// TIFF with the library's default flags: the decode, one image-sized copy and
// the encode that any FreeImage-based filter pays, with no filtering at all.
//
//   floor_copy <input_file> <output.tif>
#include <FreeImage.h>

#include <cstdio>

#include "library_messages.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Usage : floor_copy <input_file> <output.tif>\n");
        return 2;
    }
    // Same console behaviour as kernpix: libtiff's warnings would only add noise.
    SilenceLibtiffConsole();

    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[1], 0);
    FIBITMAP* input = format != FIF_UNKNOWN ? FreeImage_Load(format, argv[1], 0) : nullptr;
    if (input == nullptr) {
        std::printf("floor_copy: cannot load %s\n", argv[1]);
        return 1;
    }
    FIBITMAP* copy = FreeImage_Clone(input);
    const bool saved = copy != nullptr && FreeImage_Save(FIF_TIFF, copy, argv[2], 0);
    FreeImage_Unload(copy);
    FreeImage_Unload(input);
    if (!saved) {
        std::printf("floor_copy: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
