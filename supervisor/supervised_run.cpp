#include "supervisor/supervised_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confinement/limit_figures.h"
#include "filter/catalogue.h"
#include "filter/filter_number.h"
#include "image_work/image_work.h"
#include "messages/messages.h"
#include "protocol/exit_status.h"
#include "protocol/work_records.h"
#include "supervisor/interrupt_cleanup.h"
#include "supervisor/output_file.h"
#include "supervisor/watch.h"
#include "supervisor/work_child.h"
#include "survey/format_ceiling.h"

namespace {

// The memory the machine has available now (MemAvailable: free memory and
// the caches it can take back), in bytes; 0 when it cannot be read.
uint64_t MemoryAvailable() {
    const int file = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return 0;
    }
    char text[512];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    const char* line = std::strstr(text, "MemAvailable:");
    return line != nullptr ? std::strtoull(line + 13, nullptr, 10) * 1024 : 0;
}

// Waits for `pid` to end, forgets it (so that a signal from now on never
// reaches a process that may take its number) and only then reaps it.
// Returns the wait status; `used` is its processor time in seconds.
int Reap(pid_t pid, double* used) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    SetWorkProcess(0);
    int raw = 0;
    struct rusage usage {};
    while (wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    *used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return raw;
}

void ClosePipes(Pipe* pipes, int count) {
    for (int i = 0; i < count; ++i) {
        close(pipes[i].read);
        close(pipes[i].write);
    }
}

// Everything a run knows between two of its steps.
struct Run {
    const char* path;
    const char* number_text;
    Confinement confinement;
    ImageWork work;
    int input;
    uint64_t memory_available;
    WorkLimits ceiling;
    MachineBounds bounds;  // the child's hard limits: the ceiling's
    TemporaryOutput output;
    // The report pipe, the answer pipe, the child's standard output and error.
    Pipe pipes[4];
    pid_t pid;
    Watched watched;
    WorkEnd end;
};

// Opens the input, which must be a regular file, and works out the ceiling
// on what the work may be given from the file as it is before the work
// reads a byte of it; makes the temporary output. Returns false, having
// said why, when the input cannot be had.
bool OpenRun(Run* run) {
    // Without blocking: a named pipe would otherwise wait for a writer.
    run->input = open(run->path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (run->input < 0) {
        ReportUnopenedInput(run->path);
        return false;
    }
    struct stat status {};
    if (fstat(run->input, &status) != 0 || !S_ISREG(status.st_mode) ||
        fcntl(run->input, F_SETFL, fcntl(run->input, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(run->input);
        ReportIrregularInput(run->path);
        return false;
    }
    unsigned char first[kSignatureBytes];
    const ssize_t first_length = pread(run->input, first, sizeof first, 0);
    run->memory_available = MemoryAvailable();
    const MachineBounds machine =
        BoundsOfThisMachine(run->memory_available, CallerSoftLimit(RLIMIT_DATA),
                            CallerSoftLimit(RLIMIT_FSIZE), CallerSoftLimit(RLIMIT_CPU));
    run->ceiling = CeilingForInput(
        BoundForInput(first, first_length > 0 ? static_cast<size_t>(first_length) : 0,
                      FreeImage_GetFIFFromFilename(run->path)),
        static_cast<uint64_t>(status.st_size), machine);
    run->bounds = MachineBounds{run->ceiling.memory_bytes, run->ceiling.file_bytes,
                                run->ceiling.processor_seconds};
    run->output = CreateTemporaryOutput();
    return true;
}

// Makes the run's four pipes. Returns false, having given up what the run
// held and said why, when one cannot be made.
bool MakePipes(Run* run) {
    for (int made = 0; made < 4; ++made) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int error = errno;
            ClosePipes(run->pipes, made);
            DiscardTemporaryOutput(&run->output);
            close(run->input);
            ReportUnstartedWork(error);
            return false;
        }
        run->pipes[made] = Pipe{ends[0], ends[1]};
    }
    return true;
}

// Starts the child (RunWorkInChild), names it for the cleanup on signals and
// keeps the supervisor's ends of the pipes. Returns false, having given up
// what the run held and said why, when it cannot be started.
bool StartWork(Run* run) {
    // Whatever stdio holds would otherwise be written by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const Pipe* pipes = run->pipes;
    const WorkChild child{run->path, run->number_text, run->input,  &run->output,         pipes[0],
                          pipes[1],  pipes[2],         pipes[3],    run->confinement,     getpid(),
                          nullptr,   run->work,        run->bounds, run->memory_available};
    sigset_t mask;
    BlockCleanupSignals(&mask);
    run->pid = fork();
    if (run->pid == 0) {
        WorkChild in_child = child;
        in_child.mask = &mask;
        RunWorkInChild(in_child);
    }
    const int fork_error = errno;
    SetWorkProcess(run->pid > 0 ? run->pid : 0);
    RestoreSignalMask(&mask);
    close(run->input);
    for (Pipe& end : run->pipes) {
        // The child's ends.
        close(&end == &run->pipes[1] ? end.read : end.write);
    }
    run->watched = Watched{pipes[0].read, pipes[2].read, pipes[3].read, pipes[1].write};
    if (run->pid < 0) {
        for (const int descriptor :
             {run->watched.reports, run->watched.out, run->watched.err, run->watched.answers}) {
            close(descriptor);
        }
        DiscardTemporaryOutput(&run->output);
        ReportUnstartedWork(fork_error);
        return false;
    }
    return true;
}

// Watches the child to its end (Watch), closes the pipes and says whether
// some of what it printed was dropped.
void WatchWork(Run* run) {
    bool unread = false;
    bool line_open = false;
    run->end = Watch(run->pid, &run->watched, run->ceiling, &unread, &line_open);
    for (const int descriptor :
         {run->watched.reports, run->watched.out, run->watched.err, run->watched.answers}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    if (unread) {
        ReportUnreadOutput(line_open);
    }
}

// Reaps the child, and tells how it really ended: by itself where an
// unanswered need was read too late to matter, by the system's
// processor-time limit apart from any other signal.
void ReapWork(Run* run) {
    double used = 0;
    WorkEnd& end = run->end;
    end.raw = Reap(run->pid, &used);
    if (end.ending == Ending::kUnanswered &&
        !(WIFSIGNALED(end.raw) && WTERMSIG(end.raw) == SIGKILL)) {
        // The answer found no reader because the work had already ended by
        // itself (a need it sent was read after its exit): the kill came too
        // late to change how it ended, and its own end stands.
        end.ending = Ending::kExited;
    }
    if (end.ending == Ending::kExited && WIFSIGNALED(end.raw) &&
        (WTERMSIG(end.raw) == SIGXCPU ||
         (WTERMSIG(end.raw) == SIGKILL && end.limit_seconds != kUnlimited &&
          used >= static_cast<double>(end.limit_seconds)))) {
        // The system's processor-time limit ended it.
        end.ending = Ending::kOverLimit;
    }
}

// The run's status from how the work ended: the output checked and given
// its name, or discarded, and the line that says why. Only statuses the
// supervisor's own reading of the number allows count: a work taken over
// could claim a usage error or a result.
int Conclude(Run* run) {
    const WorkEnd& end = run->end;
    if (end.ending == Ending::kExited && WIFEXITED(end.raw)) {
        const int status = WEXITSTATUS(end.raw);
        const bool selects = FindNumberedFilter(ReadFilterNumber(run->number_text)) != nullptr;
        if (status == kExitImageFailed || (status == kExitUsage && !selects)) {
            DiscardTemporaryOutput(&run->output);
            return status;
        }
        if (status == kExitWritten && selects && run->output.descriptor >= 0) {
            const OutputFault fault = CheckWrittenOutput(run->output, end.file_bytes);
            if (fault != OutputFault::kNone) {
                DiscardTemporaryOutput(&run->output);
                ReportUnfitOutput(fault, end.file_bytes);
                return kExitImageFailed;
            }
            const int commit_error = CommitTemporaryOutput(&run->output);
            if (commit_error != 0) {
                ReportWriteFailure(commit_error);
            }
            return commit_error == 0 ? kExitWritten : kExitImageFailed;
        }
    }
    DiscardTemporaryOutput(&run->output);
    ReportWorkEnd(run->path, end);
    return kExitImageFailed;
}

}  // namespace

int RunKernpix(const char* path, const char* number_text, Confinement confinement) {
    return RunSupervised(path, number_text, confinement, FilterImageFile);
}

int RunSupervised(const char* path, const char* number_text, Confinement confinement,
                  ImageWork work) {
    Run run{};
    run.path = path;
    run.number_text = number_text;
    run.confinement = confinement;
    run.work = work;
    if (!OpenRun(&run) || !MakePipes(&run) || !StartWork(&run)) {
        return kExitImageFailed;
    }
    WatchWork(&run);
    ReapWork(&run);
    return Conclude(&run);
}
