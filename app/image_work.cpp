#include "image_work.h"

#include <FreeImage.h>

#include <cstring>

#include "catalogue.h"
#include "exit_status.h"
#include "filter_number.h"
#include "library_messages.h"
#include "load_input.h"
#include "owned_bitmap.h"
#include "picture_need.h"
#include "save_output.h"

namespace {

// The convolution handles standard bitmaps with one or three bytes per
// pixel; 32-bit pixels (RGBA) and every other layout are refused here, since
// the engine would take a 32-bit bitmap for a 24-bit one.
bool IsSupportedColorMode(FIBITMAP* bitmap) {
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    return FreeImage_GetImageType(bitmap) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

void Tell(const WorkReports& reports, WorkStage stage) {
    if (reports.stage != nullptr) {
        reports.stage(stage, reports.context);
    }
}

}  // namespace

int FilterImageFile(const char* path, std::FILE* input, const char* number_text,
                    std::FILE* output, int output_error, const WorkReports& reports) {
    Tell(reports, kStageReading);
    const FREE_IMAGE_FORMAT format = IdentifyInput(path, input);
    if (format == FIF_UNKNOWN) {
        return kExitImageFailed;
    }
    if (reports.need != nullptr) {
        reports.need(SurveyInput(input, format, 0), reports.context);
    }
    // `image` is declared first so that it is released last, after `result`.
    const Bitmap image = Own(LoadIdentifiedInput(path, input, format, 0));
    const int32_t number = ReadFilterNumber(number_text);
    if (!image) {
        return kExitImageFailed;
    }
    if (!IsSupportedColorMode(image.get())) {
        std::printf("%s\n", "Unsupported color mode.");
        return kExitImageFailed;
    }
    const NumberedFilter* filter = FindNumberedFilter(number);
    if (filter == nullptr) {
        return kExitUsage;
    }
    const Bitmap result =
        Own(Convolve3x3(image.get(), filter->weights, filter->divisor, filter->offset));
    if (!result) {
        // The number is valid, so the engine could not allocate the result.
        std::printf("Not enough memory to filter the image.\n");
        return kExitImageFailed;
    }
    Tell(reports, kStageWriting);
    if (output == nullptr) {
        ReportWriteFailure(output_error);
        return kExitImageFailed;
    }
    return EncodeFilteredImage(result.get(), output) ? kExitWritten : kExitImageFailed;
}
