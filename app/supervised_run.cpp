#include "supervised_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "confinement.h"
#include "exit_status.h"
#include "image_work.h"
#include "interrupt_cleanup.h"
#include "load_input.h"
#include "output_file.h"
#include "save_output.h"

namespace {

// Processor time: the slowest legitimate decoder measured takes 0.34 s per
// megapixel (JPEG-2000; every other format at most 0.1 s); the filter and
// the encoder add about 0.02 s. Three times the decoder's figure, plus a
// floor for identifying, the header and small pictures.
constexpr double kSecondsPerMegapixel = 1.0;
constexpr long kFloorSeconds = 5;
// Before the header is read, the pixels are guessed from the file's size:
// run-length coding (PCX, Targa, PICT, SGI, IFF) stores at most about 64
// pixels in a byte.
constexpr unsigned long long kPixelsPerFileByte = 256;

// The records the image work sends over its pipe: a kind and a number.
struct Record {
    char kind;  // 'c' confined, 's' stage (number: WorkStage), 'p' declared pixels
    unsigned long long number;
};

int report_pipe = -1;
// The processor-time limit this process was started with (the caller's).
rlim_t inherited_soft_limit = RLIM_INFINITY;

void Send(char kind, unsigned long long number) {
    char bytes[1 + sizeof number];
    bytes[0] = kind;
    std::memcpy(bytes + 1, &number, sizeof number);
    // Atomic: far shorter than PIPE_BUF.
    if (write(report_pipe, bytes, sizeof bytes) < 0) {
        // The supervisor is gone; the death signal ends this process.
    }
}

void SendStage(WorkStage stage, void*) {
    Send('s', static_cast<unsigned char>(stage));
}

void SendNeed(const PictureNeed& need, void*) {
    if (need.width * need.height != 0) {
        Send('p', need.width * need.height);
    }
}

// Pixels that would not fit in this machine's memory at one byte each cannot
// be filtered: no larger figure is needed for the limit.
unsigned long long AtMostMemory(unsigned long long pixels) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        const auto memory = static_cast<unsigned long long>(pages) *
                            static_cast<unsigned long long>(page_size);
        return pixels < memory ? pixels : memory;
    }
    return pixels;
}

// Sets the soft processor-time limit of `pid` (0: this process) to `seconds`
// (never above the hard limit it inherited); with `final`, the hard limit
// too, two seconds on, for a process that would not end at SIGXCPU. Only the
// supervisor sets the final one: the child cannot raise a limit again.
// Returns the soft limit now in force, in seconds.
long SetProcessorLimit(pid_t pid, long seconds, bool final) {
    struct rlimit limit {};
    if (prlimit(pid, RLIMIT_CPU, nullptr, &limit) != 0) {
        return seconds;
    }
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = static_cast<rlim_t>(seconds);
    if (hard != RLIM_INFINITY && limit.rlim_cur > hard) {
        limit.rlim_cur = hard;
    }
    // A lower limit of the caller's own (ulimit -t) still applies.
    if (inherited_soft_limit != RLIM_INFINITY && limit.rlim_cur > inherited_soft_limit) {
        limit.rlim_cur = inherited_soft_limit;
    }
    if (final && (hard == RLIM_INFINITY || limit.rlim_cur + 2 <= hard)) {
        limit.rlim_max = limit.rlim_cur + 2;
    }
    if (prlimit(pid, RLIMIT_CPU, &limit, nullptr) != 0) {
        return seconds;
    }
    return static_cast<long>(limit.rlim_cur);
}

[[noreturn]] void RunWorkInChild(const char* path, int input, const char* number_text,
                                 const TemporaryOutput& output, Confinement confinement,
                                 pid_t parent, long first_limit, const sigset_t* mask,
                                 ImageWork work) {
#ifdef __linux__
    // Should the supervisor die, this process dies with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(kExitImageFailed);
    }
#else
    (void)parent;
#endif
    RestoreSignalMask(mask);
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);

    // Buffers are set now: stdio would otherwise ask the system about each
    // stream at its first use, after the filter is in place.
    static char stdout_buffer[BUFSIZ];
    static char input_buffer[1 << 16];
    static char output_buffer[1 << 16];
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    std::FILE* in = fdopen(input, "rb");
    std::FILE* out = output.descriptor >= 0 ? fdopen(output.descriptor, "w+b") : nullptr;
    if (in == nullptr || (output.descriptor >= 0 && out == nullptr)) {
        _exit(kExitImageFailed);
    }
    std::setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
    if (out != nullptr) {
        std::setvbuf(out, output_buffer, _IOFBF, sizeof output_buffer);
    }

    bool confined = false;
    if (confinement == Confinement::kWhereAvailable) {
        struct rlimit before {};
        getrlimit(RLIMIT_CPU, &before);
        first_limit = SetProcessorLimit(0, first_limit, false);
        const int readable[] = {input, output.descriptor};
        const int writable[] = {STDOUT_FILENO, STDERR_FILENO, report_pipe, output.descriptor};
        const int held_output = output.descriptor >= 0 ? 1 : 0;
        confined = ConfineThisProcess(readable, 1 + held_output, writable, 3 + held_output);
        if (!confined) {
            // Unconfined means as before: under an emulator or valgrind the
            // work is many times slower than the limit assumes.
            setrlimit(RLIMIT_CPU, &before);
        }
    }
    Send('c', confined ? 1 : 0);
    const WorkReports reports{SendStage, confined ? SendNeed : nullptr, nullptr, 0};
    const int status = work(path, in, number_text, out, output.error, reports);
    std::fflush(stdout);
    _exit(status);
}

// How the image work ended, as the supervisor saw it.
struct WorkEnd {
    int raw;             // wait status
    char stage;          // last WorkStage reported, 0 before any
    bool timed_out;      // ended by the supervisor's wall-clock backstop
    bool over_limit;     // used up its processor time
    long limit_seconds;  // the processor-time limit, 0 when none was set
};

WorkEnd Supervise(pid_t pid, int pipe_read, long first_limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    WorkEnd end{0, 0, false, false, 0};
    long limit = first_limit;
    bool confined = false;
    bool told_confined = false;
    bool told_pixels = false;
    std::string pending;
    for (;;) {
        int timeout = -1;
        if (confined) {
            // Wall-clock time: twice the processor time, so that a spinning
            // decoder shows as a processor time-out even on a loaded machine.
            const auto deadline = started + std::chrono::seconds(2 * limit + 1);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd waiting{pipe_read, POLLIN, 0};
        const int ready = poll(&waiting, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            kill(pid, SIGKILL);
            end.timed_out = true;
            break;
        }
        char bytes[256];
        const ssize_t got = read(pipe_read, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the child has ended
        }
        pending.append(bytes, static_cast<size_t>(got));
        const size_t record_size = 1 + sizeof(unsigned long long);
        while (pending.size() >= record_size) {
            Record record{pending[0], 0};
            std::memcpy(&record.number, pending.data() + 1, sizeof record.number);
            pending.erase(0, record_size);
            // The first 'c' comes before the child reads a byte of the
            // input, so it is the child's own word; after that a decoder
            // taken over by a crafted file could send anything, so only the
            // first 'p' counts and no figure can pass the memory's bound.
            if (record.kind == 'c' && !told_confined) {
                told_confined = true;
                confined = record.number != 0;
            } else if (record.kind == 's') {
                end.stage = static_cast<char>(record.number);
            } else if (record.kind == 'p' && confined && !told_pixels) {
                told_pixels = true;
                limit = SetProcessorLimit(pid, ProcessorSecondsFor(record.number), true);
            }
        }
    }
    struct rusage usage {};
    while (wait4(pid, &end.raw, 0, &usage) < 0 && errno == EINTR) {
    }
    if (confined) {
        end.limit_seconds = limit;
        const double used = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        end.over_limit = WIFSIGNALED(end.raw) &&
                         (WTERMSIG(end.raw) == SIGXCPU ||
                          (WTERMSIG(end.raw) == SIGKILL && used >= static_cast<double>(limit)));
    }
    return end;
}

bool IsCrash(int signal_number) {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
           signal_number == SIGFPE || signal_number == SIGABRT || signal_number == SIGTRAP;
}

// Says how a child that did not exit ended, as the load-failure line while it
// was reading and the write-failure line while it was encoding.
void ReportEnd(const char* path, const WorkEnd& end) {
    const bool writing = end.stage == kStageWriting;
    const char* work = writing ? "the encoder" : "the decoder";
    char reason[160];
    const int signal_number = WTERMSIG(end.raw);
    if (end.over_limit || end.timed_out) {
        std::snprintf(reason, sizeof reason, "%s went past its limit of %ld s of processor time",
                      writing ? "encoding" : "decoding", end.limit_seconds);
    } else if (signal_number == SIGSYS) {
        std::snprintf(reason, sizeof reason, "%s was stopped for a forbidden system call", work);
    } else if (IsCrash(signal_number)) {
        std::snprintf(reason, sizeof reason, "%s crashed (%s)", work, strsignal(signal_number));
    } else {
        std::snprintf(reason, sizeof reason, "%s was ended by a signal (%s)", work,
                      strsignal(signal_number));
    }
    if (writing) {
        ReportWriteFailureBecause(reason);
    } else {
        ReportLoadFailure(path, reason);
    }
}

long FirstLimit(int input) {
    struct stat file {};
    unsigned long long pixels = 0;
    if (fstat(input, &file) == 0 && file.st_size > 0) {
        pixels = static_cast<unsigned long long>(file.st_size);
        pixels = pixels > ~0ull / kPixelsPerFileByte ? ~0ull : pixels * kPixelsPerFileByte;
    }
    return ProcessorSecondsFor(pixels);
}

}  // namespace

long ProcessorSecondsFor(unsigned long long pixels) {
    const double megapixels = static_cast<double>(AtMostMemory(pixels)) / 1e6;
    return kFloorSeconds + static_cast<long>(std::ceil(megapixels * kSecondsPerMegapixel));
}

int RunKernpix(const char* path, const char* number_text, Confinement confinement) {
    return RunSupervised(path, number_text, confinement, FilterImageFile);
}

int RunSupervised(const char* path, const char* number_text, Confinement confinement,
                  ImageWork work) {
    const int input = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (input < 0) {
        ReportUnopenedInput(path);
        return kExitImageFailed;
    }
    TemporaryOutput output = CreateTemporaryOutput();
    struct rlimit inherited {};
    if (getrlimit(RLIMIT_CPU, &inherited) == 0) {
        inherited_soft_limit = inherited.rlim_cur;
    }
    long first_limit = FirstLimit(input);
    if (inherited_soft_limit != RLIM_INFINITY &&
        static_cast<rlim_t>(first_limit) > inherited_soft_limit) {
        first_limit = static_cast<long>(inherited_soft_limit);
    }

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        std::printf("%s%s%s\n", "File \"", path, "\" not found.");
        DiscardTemporaryOutput(&output);
        close(input);
        return kExitImageFailed;
    }
    fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipe_ends[1], F_SETFD, FD_CLOEXEC);
    // Whatever stdio holds would otherwise be written by both processes.
    std::fflush(stdout);
    const pid_t parent = getpid();
    sigset_t mask;
    BlockCleanupSignals(&mask);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        report_pipe = pipe_ends[1];
        RunWorkInChild(path, input, number_text, output, confinement, parent, first_limit,
                       &mask, work);
    }
    SetWorkProcess(pid > 0 ? pid : 0);
    RestoreSignalMask(&mask);
    close(pipe_ends[1]);
    close(input);
    if (pid < 0) {
        close(pipe_ends[0]);
        std::printf("%s%s%s\n", "File \"", path, "\" not found.");
        DiscardTemporaryOutput(&output);
        return kExitImageFailed;
    }
    const WorkEnd end = Supervise(pid, pipe_ends[0], first_limit);
    close(pipe_ends[0]);
    SetWorkProcess(0);

    if (WIFEXITED(end.raw) && !end.timed_out) {
        const int status = WEXITSTATUS(end.raw);
        if (status == kExitWritten && output.descriptor >= 0) {
            return CommitTemporaryOutput(&output) ? kExitWritten : kExitImageFailed;
        }
        DiscardTemporaryOutput(&output);
        return status == kExitWritten ? kExitImageFailed : status;
    }
    DiscardTemporaryOutput(&output);
    ReportEnd(path, end);
    return kExitImageFailed;
}
