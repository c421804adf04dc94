#include "freeimage/library_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Report(FREE_IMAGE_FORMAT format, const char* message) {
    testing::internal::CaptureStdout();
    ReportLibraryMessage(format, message);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ReportLibraryMessage, FramesTheMessageWithTheFormatName) {
    const struct {
        const char* what;
        int format;  // a number outside the enumeration is no valid enumerator to store
        const char* message;
        const char* expected;
    } cases[] = {
        {"a message", FIF_PNG, "bad CRC", "\n*** PNG Format\nbad CRC ***\n"},
        {"percent signs as they stand", FIF_TIFF, "100% %s %d %n%%",
         "\n*** TIFF Format\n100% %s %d %n%% ***\n"},
        {"an empty message in its frame", FIF_BMP, "", "\n*** BMP Format\n ***\n"},
        {"a format without a name", FIF_UNKNOWN, "no format",
         "\n*** (null) Format\nno format ***\n"},
        {"a number that is no format", 9999, "x",
         "\n*** (null) Format\nx ***\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Report(static_cast<FREE_IMAGE_FORMAT>(c.format), c.message), c.expected)
            << c.what;
    }
}

// Written out at once, even when standard output is a file (fully buffered by
// stdio): a process that dies right after the message must not lose it.
TEST(ReportLibraryMessage, ReachesAFileAtOnce) {
    EXPECT_EXIT(
        {
            char name[] = "/tmp/kernpix-message-XXXXXX";
            const int file = mkstemp(name);
            std::fflush(stdout);
            dup2(file, STDOUT_FILENO);
            std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            ReportLibraryMessage(FIF_PNG, "bad CRC");
            const std::string expected = "\n*** PNG Format\nbad CRC ***\n";
            char written[64] = {};
            const ssize_t length = pread(file, written, sizeof written, 0);
            unlink(name);
            // Ends without flushing, as a crash would.
            std::_Exit(length == static_cast<ssize_t>(expected.size()) &&
                               expected == std::string(written, static_cast<size_t>(length))
                           ? 0
                           : 4);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
