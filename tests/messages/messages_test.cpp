#include "messages/messages.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "image_work/image_work.h"
#include "protocol/work_records.h"

namespace {

// What `print` writes on standard output, stdio's and write(2)'s alike.
template <typename Print>
std::string Printed(Print print) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    print();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A wait status as the kernel makes it: exited with `status`, or ended by
// `signal_number`.
int Exited(int status) {
    return (status & 0xff) << 8;
}

int Signalled(int signal_number) {
    return signal_number & 0x7f;
}

// Every way the supervisor tells a work that did not end well: the exact
// lines scripts see. The stage the work last claimed changes nothing (a
// decoder taken over could claim to be encoding).
TEST(ReportWorkEnd, SaysHowTheImageWorkEndedOnTheLoadFailureLine) {
    const struct {
        WorkEnd end;
        const char* expected;
    } cases[] = {
        {{0, Ending::kOverLimit, kStageReading, 7, 12, 0, 0},
         "File \"in.png\" not found: the image work went past its limit of 7 s of processor "
         "time.\n"},
        {{0, Ending::kOverLimit, kStageWriting, 12, 17, 0, 0},
         "File \"in.png\" not found: the image work went past its limit of 12 s of processor "
         "time.\n"},
        {{0, Ending::kOverDeadline, kStageReading, 5, 10, 0, 0},
         "File \"in.png\" not found: the image work did not end within 10 s.\n"},
        {{0, Ending::kOverDeadline, kStageWriting, 5, 10, 0, 0},
         "File \"in.png\" not found: the image work did not end within 10 s.\n"},
        {{0, Ending::kLeftThread, 0, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work ended but left a thread running.\n"},
        {{0, Ending::kTooManyTasks, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work started more threads than it may hold.\n"},
        {{0, Ending::kUnlimitable, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the limits for the image work could not be set.\n"},
        {{Signalled(SIGKILL), Ending::kTooManyRecords, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work sent more than 16 records.\n"},
        {{0, Ending::kUnanswered, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work closed the channel of its answers.\n"},
        {{0, Ending::kUnwatchable, kStageReading, 5, 0, 0, EINVAL},
         "File \"in.png\" not found: the image work could not be watched: Invalid argument.\n"},
        {{Exited(3), Ending::kExited, kStageWriting, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work ended with status 3.\n"},
        {{Signalled(SIGSYS), Ending::kExited, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work was stopped for a forbidden system call.\n"},
        {{Signalled(SIGSEGV), Ending::kExited, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work crashed (Segmentation fault).\n"},
        {{Signalled(SIGABRT), Ending::kExited, kStageWriting, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work crashed (Aborted).\n"},
        {{Signalled(SIGKILL), Ending::kExited, kStageReading, 5, 0, 0, 0},
         "File \"in.png\" not found: the image work was ended by a signal (Killed).\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.end.ending != Ending::kExited || WIFEXITED(c.end.raw) ||
                    WIFSIGNALED(c.end.raw));
        EXPECT_EQ(Printed([&] { ReportWorkEnd("in.png", c.end); }), c.expected);
    }
}

TEST(Messages, PrintTheirLinesByteForByte) {
    const struct {
        const char* what;
        std::string printed;
        const char* expected;
    } cases[] = {
        {"usage", Printed([] { ReportUsage(); }), "Usage : kernpix <input_file> <filter_number>\n"},
        {"load failure", Printed([] { ReportLoadFailure("a b.png", nullptr); }),
         "File \"a b.png\" not found.\n"},
        {"load failure with a reason (a '%' as it stands)",
         Printed([] { ReportLoadFailure("100%.png", "it is 50% short"); }),
         "File \"100%.png\" not found: it is 50% short.\n"},
        {"unopened input of a name with no readable format",
         Printed([] { ReportUnopenedInput("notes.txt"); }), ""},
        {"input that is not a regular file", Printed([] { ReportIrregularInput("p.png"); }),
         "File \"p.png\" not found: it is not a regular file.\n"},
        {"colour mode", Printed([] { ReportUnsupportedColorMode(); }), "Unsupported color mode.\n"},
        {"memory to filter", Printed([] { ReportNotEnoughMemoryToFilter(); }),
         "Not enough memory to filter the image.\n"},
        {"write failure", Printed([] { ReportWriteFailure(ENOSPC); }),
         "Cannot write \"filtered.tif\": No space left on device.\n"},
        {"encoder failure", Printed([] { ReportWriteFailure(0); }),
         "Cannot write \"filtered.tif\": the image library could not encode the image.\n"},
        {"work not started", Printed([] { ReportUnstartedWork(EMFILE); }),
         "Cannot start the image work: Too many open files.\n"},
        {"library diagnostic without a name or a message (framed as library_messages_test shows)",
         Printed([] { ReportLibraryDiagnostic(nullptr, nullptr); }), "\n*** (null) Format\n ***\n"},
        {"relay cut short, after the bytes waiting to be relayed", Printed([] {
             std::string relayed = "before\n";
             ReportPrintedTooMuch(&relayed);
             EXPECT_EQ(write(STDOUT_FILENO, relayed.data(), relayed.size()),
                       static_cast<ssize_t>(relayed.size()));
         }),
         "before\nkernpix: the image work printed more than 64 KB; the rest was dropped.\n"},
        {"relay not read", Printed([] { ReportUnreadOutput(false); }),
         "kernpix: what the image work printed was not read in time; the rest was dropped.\n"},
        {"relay not read, within a line", Printed([] { ReportUnreadOutput(true); }),
         "\nkernpix: what the image work printed was not read in time; the rest was dropped.\n"},
        {"handed back too large", Printed([] { ReportUnfitOutput(OutputFault::kTooLarge, 4096); }),
         "Cannot write \"filtered.tif\": the image work handed back a file larger than its limit "
         "of 4096 bytes.\n"},
        {"handed back with holes", Printed([] { ReportUnfitOutput(OutputFault::kHoles, 4096); }),
         "Cannot write \"filtered.tif\": the image work handed back a file with holes.\n"},
        {"handed back no TIFF", Printed([] { ReportUnfitOutput(OutputFault::kNotTiff, 4096); }),
         "Cannot write \"filtered.tif\": the image work handed back a file that is not a "
         "TIFF.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed, c.expected) << c.what;
    }
}

// The confinement's line goes to standard error alone, written with write(2)
// (it is printed in the child just before it aborts, with nothing flushed).
TEST(Messages, UnconfinableWorkIsToldOnStandardError) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ReportUnconfinable("the kernel refused its program");
    const std::string error = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error,
              "kernpix: the image work cannot be confined: the kernel refused its program\n");
    EXPECT_EQ(out, "");
}

}  // namespace
