#include "library_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Report(FREE_IMAGE_FORMAT format, const char* message) {
    testing::internal::CaptureStdout();
    ReportLibraryMessage(format, message);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ReportLibraryMessage, FramesTheMessageWithTheFormatName) {
    EXPECT_EQ(Report(FIF_PNG, "bad CRC"), "\n*** PNG Format\nbad CRC ***\n");
}

TEST(ReportLibraryMessage, PrintsPercentSignsAsTheyStand) {
    EXPECT_EQ(Report(FIF_TIFF, "100% %s %d %n%%"), "\n*** TIFF Format\n100% %s %d %n%% ***\n");
}

TEST(ReportLibraryMessage, FormatWithoutANameShowsNull) {
    EXPECT_EQ(Report(FIF_UNKNOWN, "no format"), "\n*** (null) Format\nno format ***\n");
    EXPECT_EQ(Report(static_cast<FREE_IMAGE_FORMAT>(9999), "x"), "\n*** (null) Format\nx ***\n");
}

TEST(ReportLibraryMessage, EmptyMessageKeepsTheFrame) {
    EXPECT_EQ(Report(FIF_BMP, ""), "\n*** BMP Format\n ***\n");
}

}  // namespace
