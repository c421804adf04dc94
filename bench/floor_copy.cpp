// floor_copy loads an image as kernpix does, clones it and saves the clone as
// a TIFF with the library's default flags: the decode, one image-sized copy
// and the encode that any FreeImage-based filter pays, with no filtering at
// all.
//
//   floor_copy <input_file> <output.tif>
#include <FreeImage.h>

#include <cstdio>

#include "freeimage/library_messages.h"
#include "image_files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("Usage : floor_copy <input_file> <output.tif>\n");
        return 2;
    }
    // Same console behaviour as kernpix: libtiff's warnings would only add noise.
    SilenceLibtiffConsole();

    const Bitmap input = ReadImageFile(argv[1], "floor_copy");
    if (!input) {
        return 1;
    }
    return WriteImageFile(Own(FreeImage_Clone(input.get())), argv[2], 0, "floor_copy");
}
