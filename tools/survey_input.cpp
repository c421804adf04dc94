// Prints what kernpix's header survey makes of each file: the declared
// size, the memory, output and processor time it allows, or why it refuses
// the file before decoding:
//   survey_input <file>...
#include <cinttypes>
#include <cstdio>

#include "library_messages.h"
#include "load_input.h"
#include "picture_need.h"

// Exit status is 2 without arguments, 1 if at least one file could not be opened, identified or
// seeked, and otherwise 0. A file the survey refuses still leaves it at 0.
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
            file != nullptr ? IdentifyInput(argv[i], file) : FIF_UNKNOWN;
        // A failed open also yields FIF_UNKNOWN, so the short circuit keeps fseek from getting a
        // null stream. The seek leaves the position at the end for ftell below.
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
        // ftell returns -1 on failure; without the size check the cast would turn that into a huge
        // unsigned size.
        const PictureNeed need = SurveyInput(file, format, size > 0 ? uint64_t(size) : 0);
        std::fclose(file);
        // The figures are printed even for a refused file, with the reason appended.
        std::printf("%s: %s %" PRIu64 " x %" PRIu64 ", memory %" PRIu64 ", output %" PRIu64
                    ", processor %" PRIu64 " ms%s%s%s\n",
                    argv[i], FreeImage_GetFormatFromFIF(format), need.width, need.height,
                    need.memory_bytes, need.output_bytes, need.processor_ms,
                    need.unsupported_color_mode ? ", unsupported color mode" : "",
                    need.refusal != nullptr ? ", refused: " : "",
                    need.refusal != nullptr ? need.refusal : "");
    }
    return status;
}
