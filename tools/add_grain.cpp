// add_grain adds reproducible noise of up to `grain` levels to every pixel
// byte of an 8- or 24-bit image, as a camera sensor would, so that a drawn
// picture has no perfectly flat areas, then saves it in the format that the
// output's name gives, with the library's default flags.
//
//   add_grain <input_file> <output_file> <grain>
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "image_files.h"

int main(int argc, char** argv) {
    const int grain = argc == 4 ? std::atoi(argv[3]) : -1;
    if (grain < 0 || grain > 255) {
        std::printf("Usage : add_grain <input_file> <output_file> <grain 0..255>\n");
        return 2;
    }
    Bitmap bitmap = ReadImageFile(argv[1], "add_grain");
    if (!bitmap) {
        return 1;
    }
    const unsigned height = FreeImage_GetHeight(bitmap.get());
    const unsigned row_bytes = FreeImage_GetLine(bitmap.get());
    uint32_t state = 2463534242u;  // xorshift32
    for (unsigned y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
        for (unsigned i = 0; i < row_bytes; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int noise =
                static_cast<int>(state % static_cast<uint32_t>(2 * grain + 1)) - grain;
            const int value = line[i] + noise;
            line[i] = static_cast<BYTE>(value < 0 ? 0 : value > 255 ? 255 : value);
        }
    }
    return WriteImageFile(std::move(bitmap), argv[2], 0, "add_grain");
}
