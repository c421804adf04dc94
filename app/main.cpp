#include <FreeImage.h>

#include <cstdio>

#include "catalogue.h"
#include "filter_number.h"
#include "interrupt_cleanup.h"
#include "library_messages.h"
#include "load_input.h"
#include "owned_bitmap.h"
#include "save_output.h"

namespace {

// Exit statuses: the result was written; the image could not be identified,
// loaded, admitted, filtered or written; the command line cannot be used.
constexpr int kExitWritten = 0;
constexpr int kExitImageFailed = 1;
constexpr int kExitUsage = 2;

// The convolution handles standard bitmaps with one or three bytes per pixel.
bool IsSupportedColorMode(FIBITMAP* bitmap) {
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    return FreeImage_GetImageType(bitmap) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

}  // namespace

int main(int argc, char** argv) {
    InstallInterruptCleanup();
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    SilenceLibtiffConsole();

    if (argc != 3) {
        std::printf("Usage : kernpix <input_file> <filter_number>\n");
        return kExitUsage;
    }

    // `input` is declared first so that it is released last, after `result`.
    const Bitmap input = Own(LoadInputImage(argv[1], 0));
    const int32_t number = ReadFilterNumber(argv[2]);
    if (!input) {
        return kExitImageFailed;
    }
    if (!IsSupportedColorMode(input.get())) {
        std::printf("%s\n", "Unsupported color mode.");
        return kExitImageFailed;
    }

    const Bitmap result = Own(ApplyNumberedFilter(input.get(), number));
    if (!result) {
        if (FindNumberedFilter(number) == nullptr) {
            return kExitUsage;
        }
        // The number was valid, so the engine could not allocate the result.
        std::printf("Not enough memory to filter the image.\n");
        return kExitImageFailed;
    }
    return SaveFilteredImage(result.get()) ? kExitWritten : kExitImageFailed;
}
