#include "messages/messages.h"

#include <FreeImage.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "system/write_all.h"

const char kPrintedTooMuch[] =
    "kernpix: the image work printed more than 64 KB; the rest was dropped.\n";
const char kUnreadOutput[] =
    "kernpix: what the image work printed was not read in time; the rest was dropped.\n";

namespace {

void ReportWriteFailureBecause(const char* reason) {
    std::printf("Cannot write \"%s\": %s.\n", kOutputName, reason);
}

bool IsCrash(int signal_number) {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
           signal_number == SIGFPE || signal_number == SIGABRT || signal_number == SIGTRAP;
}

}  // namespace

void ReportUsage() {
    std::printf("Usage : kernpix <input_file> <filter_number>\n");
}

void ReportLoadFailure(const char* path, const char* reason) {
    if (reason == nullptr) {
        std::printf("%s%s%s\n", "File \"", path, "\" not found.");
    } else {
        std::printf("%s%s%s%s.\n", "File \"", path, "\" not found: ", reason);
    }
}

void ReportUnloadedInput(const char* path, int read_error) {
    if (read_error == 0) {
        ReportLoadFailure(path, nullptr);
        return;
    }
    char reason[128];
    std::snprintf(reason, sizeof reason, "it cannot be read (%s)", std::strerror(read_error));
    ReportLoadFailure(path, reason);
}

void ReportUnopenedInput(const char* path) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path);
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
        return;
    }
    // The very message the library's own FreeImage_Load gives in this case.
    FreeImage_OutputMessageProc(format, "FreeImage_Load: failed to open file %s", path);
    ReportLoadFailure(path, nullptr);
}

void ReportIrregularInput(const char* path) {
    ReportLoadFailure(path, "it is not a regular file");
}

void ReportLibraryDiagnostic(const char* format_name, const char* message) {
    std::fputs("\n*** ", stdout);
    std::printf("%s Format\n", format_name != nullptr ? format_name : "(null)");
    std::fputs(message != nullptr ? message : "", stdout);
    std::fputs(" ***\n", stdout);
    // At once, also to a file or a pipe: a crash right after must not lose it.
    std::fflush(stdout);
}

void ReportUnsupportedColorMode() {
    std::printf("%s\n", "Unsupported color mode.");
}

void ReportNotEnoughMemoryToFilter() {
    std::printf("Not enough memory to filter the image.\n");
}

void ReportWriteFailure(int error) {
    if (error != 0) {
        std::printf("Cannot write \"%s\": %s.\n", kOutputName, std::strerror(error));
    } else {
        ReportWriteFailureBecause("the image library could not encode the image");
    }
}

void ReportUnstartedWork(int error) {
    std::printf("Cannot start the image work: %s.\n", std::strerror(error));
}

void ReportWorkEnd(const char* path, const WorkEnd& end) {
    // The stage the work last told is not trusted here: a decoder taken over
    // could claim to be encoding, and a crash would then read as the
    // encoder's. Every reason names the image work, on the load-failure line.
    char reason[160];
    const int signal_number = WIFSIGNALED(end.raw) ? WTERMSIG(end.raw) : 0;
    if (end.ending == Ending::kOverLimit) {
        std::snprintf(reason, sizeof reason,
                      "the image work went past its limit of %llu s of processor time",
                      static_cast<unsigned long long>(end.limit_seconds));
    } else if (end.ending == Ending::kOverDeadline) {
        std::snprintf(reason, sizeof reason, "the image work did not end within %ld s",
                      end.deadline_seconds);
    } else if (end.ending == Ending::kLeftThread) {
        std::snprintf(reason, sizeof reason, "the image work ended but left a thread running");
    } else if (end.ending == Ending::kTooManyTasks) {
        std::snprintf(reason, sizeof reason, "the image work started more threads than it may hold");
    } else if (end.ending == Ending::kUnlimitable) {
        std::snprintf(reason, sizeof reason, "the limits for the image work could not be set");
    } else if (end.ending == Ending::kUnanswered) {
        std::snprintf(reason, sizeof reason, "the image work closed the channel of its answers");
    } else if (end.ending == Ending::kUnwatchable) {
        std::snprintf(reason, sizeof reason, "the image work could not be watched: %s",
                      std::strerror(end.error));
    } else if (end.ending == Ending::kTooManyRecords) {
        std::snprintf(reason, sizeof reason, "the image work sent more than %u records", kMostRecords);
    } else if (WIFEXITED(end.raw)) {
        std::snprintf(reason, sizeof reason, "the image work ended with status %d",
                      WEXITSTATUS(end.raw));
    } else if (signal_number == SIGSYS) {
        std::snprintf(reason, sizeof reason,
                      "the image work was stopped for a forbidden system call");
    } else if (IsCrash(signal_number)) {
        std::snprintf(reason, sizeof reason, "the image work crashed (%s)",
                      strsignal(signal_number));
    } else {
        std::snprintf(reason, sizeof reason, "the image work was ended by a signal (%s)",
                      strsignal(signal_number));
    }
    ReportLoadFailure(path, reason);
}

void ReportUnfitOutput(OutputFault fault, uint64_t most_bytes) {
    if (fault == OutputFault::kTooLarge) {
        std::printf(
            "Cannot write \"%s\": the image work handed back a file larger than its "
            "limit of %llu bytes.\n",
            kOutputName, static_cast<unsigned long long>(most_bytes));
    } else if (fault == OutputFault::kHoles) {
        ReportWriteFailureBecause("the image work handed back a file with holes");
    } else {
        ReportWriteFailureBecause("the image work handed back a file that is not a TIFF");
    }
}

void ReportUnreadOutput(bool line_open) {
    std::printf("%s%s", line_open ? "\n" : "", kUnreadOutput);
}

void ReportPrintedTooMuch(std::string* relayed) {
    relayed->append(kPrintedTooMuch, sizeof kPrintedTooMuch - 1);
}

void ReportUnconfinable(const char* why) {
    const char kStart[] = "kernpix: the image work cannot be confined: ";
    WriteAll(STDERR_FILENO, kStart, sizeof kStart - 1);
    WriteAll(STDERR_FILENO, why, std::strlen(why));
    WriteAll(STDERR_FILENO, "\n", 1);
}
