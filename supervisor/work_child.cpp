#include "supervisor/work_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "confinement/child_bounds.h"
#include "confinement/child_setup.h"
#include "messages/messages.h"
#include "protocol/exit_status.h"
#include "supervisor/interrupt_cleanup.h"

namespace {

// What the child's report callbacks write to and wait on.
struct ChildChannel {
    int reports;
    int answers;
    bool need_sent;
};

void Send(int descriptor, const WorkRecord& record) {
    unsigned char bytes[kRecordSize];
    EncodeRecord(record, bytes);
    // Whole: far shorter than PIPE_BUF.
    if (write(descriptor, bytes, sizeof bytes) < 0) {
        // The supervisor is gone; the death signal ends this process.
    }
}

void SendStage(WorkStage stage, void* context) {
    const auto* channel = static_cast<const ChildChannel*>(context);
    Send(channel->reports, WorkRecord{kRecordStage, {static_cast<unsigned char>(stage)}});
}

// Sends the need and returns once the supervisor has put its limits in
// force (its answer is one byte).
void SendNeed(const PictureNeed& need, void* context) {
    auto* channel = static_cast<ChildChannel*>(context);
    if (channel->need_sent) {
        return;
    }
    channel->need_sent = true;
    Send(channel->reports, NeedRecord(need));
    char answer = 0;
    while (read(channel->answers, &answer, 1) < 0 && errno == EINTR) {
    }
}

// The child's descriptors in their places (child_setup.h), standard input
// on /dev/null; false when they cannot be.
bool HoldTheWorksDescriptors(const WorkChild& child) {
    const int nothing = open("/dev/null", O_RDONLY);
    const int wanted[kChildDescriptors] = {
        nothing,           child.out.write,          child.err.write,
        child.input,       child.output->descriptor, child.reports.write,
        child.answers.read};
    return nothing >= 0 && HoldOnly(wanted);
}

// The work's input and output as streams, their buffers set now: stdio
// would otherwise ask the system about each stream at its first use, after
// the filter is in place. False when they cannot be opened.
bool OpenStreams(bool has_output, std::FILE** in, std::FILE** out) {
    static char stdout_buffer[BUFSIZ];
    static char input_buffer[1 << 16];
    static char output_buffer[1 << 16];
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    *in = fdopen(kChildInput, "rb");
    *out = has_output ? fdopen(kChildOutput, "w+b") : nullptr;
    if (*in == nullptr || (has_output && *out == nullptr)) {
        return false;
    }
    std::setvbuf(*in, input_buffer, _IOFBF, sizeof input_buffer);
    if (*out != nullptr) {
        std::setvbuf(*out, output_buffer, _IOFBF, sizeof output_buffer);
    }
    return true;
}

// Confines the process with the limits before the header, reading and
// writing only what the work needs. Returns whether it is confined.
bool ConfineTheWork(const MachineBounds& bounds, bool has_output) {
    const int readable[] = {kChildInput, kChildAnswers, kChildOutput};
    const int writable[] = {STDOUT_FILENO, STDERR_FILENO, kChildReports, kChildOutput};
    const int held_output = has_output ? 1 : 0;
    return ConfineWithLimits(bounds, readable, 2 + held_output, writable, 3 + held_output);
}

// The child could not be set up as the work needs: it says why on standard
// error and aborts, so that the supervisor reports a crash instead of taking
// the failure for one the work has already explained.
[[noreturn]] void AbortSetUp(const char* why) {
    ReportUnconfinable(why);
    std::abort();
}

}  // namespace

[[noreturn]] void RunWorkInChild(const WorkChild& child) {
    // Should the supervisor die, this process dies with it.
    if (!DieWithParent(child.parent)) {
        _exit(kExitImageFailed);
    }
    RestoreSignalMask(child.mask);
    if (!HoldTheWorksDescriptors(child)) {
        AbortSetUp("its descriptors could not be set");
    }
    ForgetEnvironment();
    SetFixedBounds();
    const bool has_output = child.output->descriptor >= 0;
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    if (!OpenStreams(has_output, &in, &out)) {
        AbortSetUp("its input and output could not be opened as streams");
    }
    bool confined = false;
    if (child.confinement == Confinement::kWhereAvailable) {
        if (!BoundTasksUnderParent(child.parent)) {
            _exit(kExitImageFailed);  // the supervisor is gone
        }
        confined = ConfineTheWork(child.bounds, has_output);
    }
    ChildChannel channel{kChildReports, kChildAnswers, false};
    Send(kChildReports, WorkRecord{kRecordConfined, {confined ? 1u : 0u}});
    const WorkReports reports{SendStage, SendNeed, &channel, child.memory_available};
    const int status =
        child.work(child.path, in, child.number_text, out, child.output->error, reports);
    std::fflush(stdout);
    _exit(status);
}
