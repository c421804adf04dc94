// Prints what kernpix's header survey makes of each file: the declared
// size, the memory, output and processor time it allows, or why it refuses
// the file before decoding; then the ceiling the supervisor works out from
// the file's size and first bytes (format_ceiling.h) on a machine whose
// memory is all available and a caller without limits of its own:
//   survey_input <file>...
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "freeimage/library_messages.h"
#include "freeimage/load_input.h"
#include "survey/format_ceiling.h"
#include "survey/header_survey.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: survey_input <file>...\n");
        return 2;
    }
    SilenceLibtiffConsole();
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::FILE* file = std::fopen(argv[i], "rb");
        const FREE_IMAGE_FORMAT format =
            file != nullptr ? IdentifyInput(argv[i], file, nullptr) : FIF_UNKNOWN;
        if (format == FIF_UNKNOWN || std::fseek(file, 0, SEEK_END) != 0) {
            std::printf("%s: not an image the library reads\n", argv[i]);
            status = 1;
            if (file != nullptr) {
                std::fclose(file);
            }
            continue;
        }
        const long size = std::ftell(file);
        std::rewind(file);
        unsigned char first[kSignatureBytes];
        const size_t first_length = std::fread(first, 1, sizeof first, file);
        std::rewind(file);
        const uint64_t memory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const WorkLimits ceiling = CeilingForInput(
            BoundForInput(first, first_length, FreeImage_GetFIFFromFilename(argv[i])),
            size > 0 ? uint64_t(size) : 0,
            BoundsOfThisMachine(memory, kUnlimited, kUnlimited, kUnlimited));
        const PictureNeed need = SurveyInput(file, format, size > 0 ? uint64_t(size) : 0);
        std::fclose(file);
        std::printf("%s: %s %" PRIu64 " x %" PRIu64 ", memory %" PRIu64 ", output %" PRIu64
                    ", processor %" PRIu64 " ms%s%s%s; ceiling: memory %" PRIu64
                    ", output %" PRIu64 ", processor %" PRIu64 " s\n",
                    argv[i], FreeImage_GetFormatFromFIF(format), need.width, need.height,
                    need.memory_bytes, need.output_bytes, need.processor_ms,
                    need.unsupported_color_mode ? ", unsupported color mode" : "",
                    need.refusal != nullptr ? ", refused: " : "",
                    need.refusal != nullptr ? need.refusal : "", ceiling.memory_bytes,
                    ceiling.file_bytes, ceiling.processor_seconds);
    }
    return status;
}
