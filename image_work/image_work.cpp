#include "image_work/image_work.h"

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "filter/catalogue.h"
#include "protocol/exit_status.h"
#include "filter/filter_number.h"
#include "freeimage/load_input.h"
#include "messages/messages.h"
#include "freeimage/owned_bitmap.h"
#include "survey/header_survey.h"
#include "image_work/save_output.h"

namespace {

// The convolution handles standard bitmaps with one or three bytes per
// pixel; 32-bit pixels (RGBA) and every other layout are refused here, since
// the engine would take a 32-bit bitmap for a 24-bit one.
bool IsSupportedColorMode(FIBITMAP* bitmap) {
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    return FreeImage_GetImageType(bitmap) == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

// The size of `input` in bytes, which is left where it was; false when the
// stream cannot be measured or put back.
bool MeasureInput(std::FILE* input, uint64_t* size) {
    const long start = std::ftell(input);
    if (start < 0 || std::fseek(input, 0, SEEK_END) != 0) {
        return false;
    }
    const long end = std::ftell(input);
    if (std::fseek(input, start, SEEK_SET) != 0 || end < start) {
        return false;
    }
    *size = static_cast<uint64_t>(end);
    return true;
}

// Why `need` cannot be met with the memory available (0: not known), or
// null. The reason is kept in a buffer of its own.
const char* MemoryRefusal(const PictureNeed& need, uint64_t available) {
    static char reason[128];
    if (available == 0 || need.memory_bytes <= available) {
        return nullptr;
    }
    char needed[32], had[32];
    DescribeBytes(need.memory_bytes, needed, sizeof needed);
    DescribeBytes(available, had, sizeof had);
    std::snprintf(reason, sizeof reason, "the picture needs %s of memory, more than the %s available",
                  needed, had);
    return reason;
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
    int read_error = 0;
    const FREE_IMAGE_FORMAT format = IdentifyInput(path, input, &read_error);
    if (read_error != 0) {
        ReportUnloadedInput(path, read_error);
        return kExitImageFailed;
    }
    if (format == FIF_UNKNOWN) {
        return kExitImageFailed;
    }
    uint64_t file_size = 0;
    if (!MeasureInput(input, &file_size)) {
        ReportLoadFailure(path, "its size cannot be read");
        return kExitImageFailed;
    }
    const PictureNeed need = SurveyInput(input, format, file_size);
    if (need.unsupported_color_mode) {
        ReportUnsupportedColorMode();
        return kExitImageFailed;
    }
    const char* refusal =
        need.refusal != nullptr ? need.refusal : MemoryRefusal(need, reports.memory_available);
    if (refusal != nullptr) {
        ReportLoadFailure(path, refusal);
        return kExitImageFailed;
    }
    if (reports.need != nullptr) {
        reports.need(need, reports.context);
    }
    // `image` is declared first so that it is released last, after `result`.
    const Bitmap image = Own(LoadIdentifiedInput(input, format, 0, &read_error));
    const int32_t number = ReadFilterNumber(number_text);
    if (!image) {
        ReportUnloadedInput(path, read_error);
        return kExitImageFailed;
    }
    if (!IsSupportedColorMode(image.get())) {
        ReportUnsupportedColorMode();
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
        ReportNotEnoughMemoryToFilter();
        return kExitImageFailed;
    }
    Tell(reports, kStageWriting);
    if (output == nullptr) {
        ReportWriteFailure(output_error);
        return kExitImageFailed;
    }
    int write_error = 0;
    if (!EncodeFilteredImage(result.get(), output, &write_error)) {
        ReportWriteFailure(write_error);
        return kExitImageFailed;
    }
    return kExitWritten;
}
