#include "image_work/image_work.h"

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "filter/catalogue.h"
#include "filter/filter_number.h"
#include "freeimage/load_input.h"
#include "freeimage/owned_bitmap.h"
#include "image_work/save_output.h"
#include "messages/messages.h"
#include "protocol/exit_status.h"
#include "survey/header_survey.h"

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

// TellNeed hands what the picture needs to the caller, whose limits follow
// from it.
void TellNeed(const WorkReports& reports, const PictureNeed& need) {
    if (reports.need != nullptr) {
        reports.need(need, reports.context);
    }
}

// IdentifyFormat names the input's format; FIF_UNKNOWN when the library
// reads none, with the read failure reported where a read failed.
FREE_IMAGE_FORMAT IdentifyFormat(const char* path, std::FILE* input) {
    int read_error = 0;
    const FREE_IMAGE_FORMAT format = IdentifyInput(path, input, &read_error);
    if (read_error != 0) {
        ReportUnloadedInput(path, read_error);
        return FIF_UNKNOWN;
    }
    return format;
}

// SurveyAndRefuse surveys the header of the input, `file_size` bytes, into
// `need`; false, with the refusal reported, when the picture is refused
// before it is decoded: a colour mode the filter does not take, a header the
// file cannot hold, or more memory than is available.
bool SurveyAndRefuse(const char* path, std::FILE* input, FREE_IMAGE_FORMAT format,
                     uint64_t file_size, uint64_t memory_available, PictureNeed* need) {
    *need = SurveyInput(input, format, file_size);
    if (need->unsupported_color_mode) {
        ReportUnsupportedColorMode();
        return false;
    }
    const char* refusal =
        need->refusal != nullptr ? need->refusal : MemoryRefusal(*need, memory_available);
    if (refusal != nullptr) {
        ReportLoadFailure(path, refusal);
        return false;
    }
    return true;
}

// LoadPicture decodes the input; null, with the failure reported, when the
// library cannot load it.
Bitmap LoadPicture(const char* path, std::FILE* input, FREE_IMAGE_FORMAT format) {
    int read_error = 0;
    Bitmap image = Own(LoadIdentifiedInput(input, format, 0, &read_error));
    if (!image) {
        ReportUnloadedInput(path, read_error);
    }
    return image;
}

// AdmitColorMode tells whether the filter takes the picture's colour mode;
// false, reported, when it does not.
bool AdmitColorMode(FIBITMAP* image) {
    if (!IsSupportedColorMode(image)) {
        ReportUnsupportedColorMode();
        return false;
    }
    return true;
}

// ApplyFilter convolves `image` with `filter`; null, with the failure
// reported, when the engine cannot allocate the result (the filter is a
// valid one, so nothing else stops it).
Bitmap ApplyFilter(FIBITMAP* image, const NumberedFilter& filter) {
    Bitmap result = Own(Convolve3x3(image, filter.weights, filter.divisor, filter.offset));
    if (!result) {
        ReportNotEnoughMemoryToFilter();
    }
    return result;
}

// EncodeResult writes the filtered picture to `output` (null when it could
// not be opened, for `output_error`); false, with the failure reported, when
// it cannot be written.
bool EncodeResult(FIBITMAP* result, std::FILE* output, int output_error) {
    if (output == nullptr) {
        ReportWriteFailure(output_error);
        return false;
    }
    int write_error = 0;
    if (!EncodeFilteredImage(result, output, &write_error)) {
        ReportWriteFailure(write_error);
        return false;
    }
    return true;
}

}  // namespace

int FilterImageFile(const char* path, std::FILE* input, const char* number_text,
                    std::FILE* output, int output_error, const WorkReports& reports) {
    Tell(reports, kStageReading);
    // What the input is and how large, then what its header says it needs.
    const FREE_IMAGE_FORMAT format = IdentifyFormat(path, input);
    if (format == FIF_UNKNOWN) {
        return kExitImageFailed;
    }
    uint64_t file_size = 0;
    if (!MeasureInput(input, &file_size)) {
        ReportLoadFailure(path, "its size cannot be read");
        return kExitImageFailed;
    }
    PictureNeed need{};
    if (!SurveyAndRefuse(path, input, format, file_size, reports.memory_available, &need)) {
        return kExitImageFailed;
    }
    TellNeed(reports, need);
    // The picture, then its filtered copy. `image` is declared first so that
    // it is released last, after `result`.
    const Bitmap image = LoadPicture(path, input, format);
    if (!image || !AdmitColorMode(image.get())) {
        return kExitImageFailed;
    }
    const NumberedFilter* filter = FindNumberedFilter(ReadFilterNumber(number_text));
    if (filter == nullptr) {
        return kExitUsage;
    }
    const Bitmap result = ApplyFilter(image.get(), *filter);
    if (!result) {
        return kExitImageFailed;
    }
    Tell(reports, kStageWriting);
    return EncodeResult(result.get(), output, output_error) ? kExitWritten : kExitImageFailed;
}
