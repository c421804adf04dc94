// The header survey (survey/header_survey.h) in this process: its processor
// figure against a slow decoder measured here, and the library's messages
// held back during its header-only load.
#include "survey/header_survey.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "confinement/confinement.h"
#include "freeimage/library_messages.h"
#include "freeimage/load_input.h"
#include "synthetic_bitmaps.h"
#include "test_images.h"

namespace {

// The processor time this process has used, in milliseconds (all threads).
double ProcessorMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// JPEG-2000, the slowest decoder per megapixel the survey has a rate for,
// on a noisy picture coded losslessly (its slowest coding): the survey's
// processor figure for the file covers the decoding measured here twice
// over, and its part for the pixels (past the 2 s every run gets) covers
// it once. A lower bound on the figure against a measurement on this
// machine, which holds on a machine twice as slow. Where the work cannot be
// confined (under an emulator, many times slower) the figure bounds
// nothing, and the measurement says nothing of the machines it is for.
TEST(ProcessorFigure, CoversAMeasuredJpeg2000Decoding) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined (as under an emulator), the processor figure is not a limit";
    }
    const int kWidth = 1600, kHeight = 1200;
    const Bitmap picture = MakeRandomBitmap(kWidth, kHeight, 24, 11);
    for (const FREE_IMAGE_FORMAT format : {FIF_J2K, FIF_JP2}) {
        SCOPED_TRACE(format == FIF_J2K ? "J2K" : "JP2");
        // Rate 1: lossless.
        const std::string bytes = EncodeInMemory(format, picture.get(), 1);
        ASSERT_FALSE(bytes.empty());

        const File surveyed = StreamOf(bytes);
        const PictureNeed need = SurveyInput(surveyed.get(), format, bytes.size());
        ASSERT_EQ(need.refusal, nullptr) << need.refusal;
        ASSERT_EQ(need.width, uint64_t(kWidth));
        ASSERT_EQ(need.height, uint64_t(kHeight));

        const File decoded = StreamOf(bytes);
        const double before = ProcessorMs();
        FIBITMAP* bitmap = LoadFromStream(decoded.get(), format, 0);
        const double measured = ProcessorMs() - before;
        ASSERT_NE(bitmap, nullptr);
        FreeImage_Unload(bitmap);

        const double figure = static_cast<double>(need.processor_ms);
        EXPECT_GE(figure, 2 * measured) << "measured " << measured << " ms";
        EXPECT_GE(figure - 2000, measured) << "measured " << measured << " ms";
        std::printf("%s: decoded in %.0f ms of processor time; the survey's figure %.0f ms\n",
                    format == FIF_J2K ? "J2K" : "JP2", measured, figure);
    }
}

// A header-only load whose decoder raises a message, as the library's do on
// a damaged file, then loads the header.
FIBITMAP* LoadRaisingAMessage(std::FILE* input, FREE_IMAGE_FORMAT format) {
    FreeImage_OutputMessageProc(format, "raised during the header load");
    return LoadLibraryHeader(input, format);
}

// The messages that reached the callback installed below, which passes them
// on as main's does.
std::string reached;
void NoteAndReport(FREE_IMAGE_FORMAT format, const char* message) {
    reached += std::string(message) + "\n";
    ReportLibraryMessage(format, message);
}

// The survey holds the library's messages back during its header-only load
// (the real load gives them again) and leaves in place the callback that
// was installed: a message raised after the survey reaches it and is
// printed.
TEST(HeaderSurvey, HoldsBackTheLibrarysMessagesDuringTheHeaderLoadOnly) {
    FreeImage_SetOutputMessage(NoteAndReport);
    reached.clear();
    const std::string bytes = EncodeInMemory(FIF_PNG, MakeBitmap(16, 8, 24).get(), 0);
    const File file = StreamOf(bytes);
    testing::internal::CaptureStdout();
    const PictureNeed need =
        SurveyInputWith(file.get(), FIF_PNG, bytes.size(), LoadRaisingAMessage);
    FreeImage_OutputMessageProc(FIF_PNG, "raised after the survey");
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    EXPECT_EQ(need.width, 16u);
    EXPECT_EQ(reached, "raised during the header load\nraised after the survey\n");
    EXPECT_EQ(printed, "\n*** PNG Format\nraised after the survey ***\n");
}

}  // namespace
