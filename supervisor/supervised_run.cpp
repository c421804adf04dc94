#include "supervisor/supervised_run.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "filter/catalogue.h"
#include "confinement/child_bounds.h"
#include "confinement/confinement.h"
#include "protocol/exit_status.h"
#include "filter/filter_number.h"
#include "survey/format_ceiling.h"
#include "image_work/image_work.h"
#include "supervisor/interrupt_cleanup.h"
#include "messages/messages.h"
#include "supervisor/output_file.h"
#include "supervisor/terminal_text.h"
#include "system/process_stat.h"
#include "protocol/work_records.h"

extern char** environ;

namespace {

// The child's descriptors, whatever numbers they had in the supervisor.
constexpr int kChildInput = 3;
constexpr int kChildOutput = 4;
constexpr int kChildReports = 5;
constexpr int kChildAnswers = 6;
constexpr int kChildDescriptors = 7;

// A pipe's two ends.
struct Pipe {
    int read;
    int write;
};

// What the child is given: the files, the pipes, what to do and within what.
struct WorkChild {
    const char* path;
    const char* number_text;
    int input;
    const TemporaryOutput* output;
    Pipe reports, answers, out, err;
    Confinement confinement;
    pid_t parent;
    const sigset_t* mask;
    ImageWork work;
    MachineBounds bounds;
    uint64_t memory_available;
};

rlim_t AsLimit(uint64_t figure) {
    return figure == kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(figure);
}

uint64_t AsFigure(rlim_t limit) {
    return limit == RLIM_INFINITY ? kUnlimited : static_cast<uint64_t>(limit);
}

uint64_t CallerSoftLimit(__rlimit_resource resource) {
    struct rlimit limit {};
    return getrlimit(resource, &limit) == 0 ? AsFigure(limit.rlim_cur) : kUnlimited;
}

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

// ---- The child ------------------------------------------------------------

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

// Makes `wanted[i]` descriptor i (none where -1) and closes every other.
bool HoldOnly(const int (&wanted)[kChildDescriptors]) {
    int moved[kChildDescriptors];
    for (int i = 0; i < kChildDescriptors; ++i) {
        // Out of the way first, so that no dup2 below closes one still wanted.
        moved[i] = wanted[i] < 0 ? -1 : fcntl(wanted[i], F_DUPFD, kChildDescriptors);
        if (wanted[i] >= 0 && moved[i] < 0) {
            return false;
        }
    }
    for (int i = 0; i < kChildDescriptors; ++i) {
        if (moved[i] >= 0 ? dup2(moved[i], i) != i : close(i) != 0 && errno != EBADF) {
            return false;
        }
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, kChildDescriptors, ~0u, 0) == 0) {
        return true;
    }
#endif
    struct rlimit open_files {};
    getrlimit(RLIMIT_NOFILE, &open_files);
    const rlim_t last = open_files.rlim_cur == RLIM_INFINITY || open_files.rlim_cur > 1 << 20
                            ? 1 << 20
                            : open_files.rlim_cur;
    for (rlim_t descriptor = kChildDescriptors; descriptor < last; ++descriptor) {
        close(static_cast<int>(descriptor));
    }
    return true;
}

// Clears the environment and overwrites its strings, so that the work can
// find no variable of the caller's, neither by name nor in memory: those
// environ lists, and all the process started with, where the kernel says
// they lie, those no longer listed among them (the loader lists its own
// copy of GLIBC_TUNABLES in place of the original; unsetenv leaves a
// string where it was).
void ForgetEnvironment() {
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        std::memset(*variable, 0, std::strlen(*variable));
    }
    clearenv();
    unsigned long long area[2];  // env_start, env_end
    if (StatFields(0, 50, 2, area) && area[0] != 0 && area[0] < area[1]) {
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(area[0])), 0,
                    static_cast<size_t>(area[1] - area[0]));
    }
}

void SetLimit(__rlimit_resource resource, uint64_t soft, uint64_t hard) {
    struct rlimit limit {
        AsLimit(soft), AsLimit(hard)
    };
    setrlimit(resource, &limit);
}

uint64_t CallerHardLimit(__rlimit_resource resource) {
    struct rlimit limit {};
    return getrlimit(resource, &limit) == 0 ? AsFigure(limit.rlim_max) : kUnlimited;
}

uint64_t Least(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

// Puts the limits before the header in force for this process, where only
// the supervisor can change them afterwards: the soft limits low, the hard
// ones at the machine's bounds, so that the supervisor can raise the soft
// ones as far as the picture's need and no further. Returns false changing
// nothing it cannot give back when the filter cannot be installed.
bool ConfineWithLimits(const WorkChild& child, const int* readable, int readable_count,
                       const int* writable, int writable_count) {
    const WorkLimits before = LimitsBeforeHeader(child.bounds);
    const uint64_t cpu_hard = CallerHardLimit(RLIMIT_CPU);
    const uint64_t processor_hard =
        Least(child.bounds.processor_seconds == kUnlimited ? kUnlimited
                                                           : child.bounds.processor_seconds + 1,
              cpu_hard);
#ifndef KERNPIX_SANITIZED  // the sanitizers' shadow memory counts as data
    SetLimit(RLIMIT_DATA, before.memory_bytes, child.bounds.memory_bytes);
#endif
    SetLimit(RLIMIT_CPU, before.processor_seconds, processor_hard);
    const uint64_t file_hard = CallerHardLimit(RLIMIT_FSIZE);
    SetLimit(RLIMIT_FSIZE, before.file_bytes, file_hard);
    if (ConfineThisProcess(readable, readable_count, writable, writable_count)) {
        return true;
    }
    // Unconfined means as before: under an emulator or valgrind the work is
    // many times slower and takes memory of its own. The hard limits stay
    // at the machine's bounds (they cannot be raised again).
#ifndef KERNPIX_SANITIZED
    SetLimit(RLIMIT_DATA, child.bounds.memory_bytes, child.bounds.memory_bytes);
#endif
    SetLimit(RLIMIT_CPU, processor_hard, processor_hard);
    SetLimit(RLIMIT_FSIZE, child.bounds.file_bytes, file_hard);
    return false;
}

[[noreturn]] void RunWorkInChild(const WorkChild& child) {
    // Should the supervisor die, this process dies with it.
    if (!DieWithParent(child.parent)) {
        _exit(kExitImageFailed);
    }
    RestoreSignalMask(child.mask);
    const int nothing = open("/dev/null", O_RDONLY);
    const int wanted[kChildDescriptors] = {
        nothing,           child.out.write,          child.err.write,
        child.input,       child.output->descriptor, child.reports.write,
        child.answers.read};
    if (nothing < 0 || !HoldOnly(wanted)) {
        _exit(kExitImageFailed);
    }
    ForgetEnvironment();
    CapStack();
    struct rlimit no_core {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);
    // A file-size limit makes the write fail (EFBIG) instead of ending the
    // work, which then says why.
    signal(SIGXFSZ, SIG_IGN);

    // Buffers are set now: stdio would otherwise ask the system about each
    // stream at its first use, after the filter is in place.
    static char stdout_buffer[BUFSIZ];
    static char input_buffer[1 << 16];
    static char output_buffer[1 << 16];
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    const bool has_output = child.output->descriptor >= 0;
    std::FILE* in = fdopen(kChildInput, "rb");
    std::FILE* out = has_output ? fdopen(kChildOutput, "w+b") : nullptr;
    if (in == nullptr || (has_output && out == nullptr)) {
        _exit(kExitImageFailed);
    }
    std::setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
    if (out != nullptr) {
        std::setvbuf(out, output_buffer, _IOFBF, sizeof output_buffer);
    }

    bool confined = false;
    if (child.confinement == Confinement::kWhereAvailable) {
        const int readable[] = {kChildInput, kChildAnswers, kChildOutput};
        const int writable[] = {STDOUT_FILENO, STDERR_FILENO, kChildReports, kChildOutput};
        const int held_output = has_output ? 1 : 0;
        // The death signal again: a change of credentials clears it.
        BoundTasks(MostTasks());
        if (!DieWithParent(child.parent)) {
            _exit(kExitImageFailed);
        }
        confined = ConfineWithLimits(child, readable, 2 + held_output, writable, 3 + held_output);
    }
    ChildChannel channel{kChildReports, kChildAnswers, false};
    Send(kChildReports, WorkRecord{kRecordConfined, {confined ? 1u : 0u}});
    const WorkReports reports{SendStage, SendNeed, &channel, child.memory_available};
    const int status =
        child.work(child.path, in, child.number_text, out, child.output->error, reports);
    std::fflush(stdout);
    _exit(status);
}

// ---- The supervisor -------------------------------------------------------

// What has been relayed of the child's standard output and error, and what
// waits to be written to the caller's: bytes for one descriptor after
// another, in the order they came (so that `2>&1` keeps it). They are
// written only when poll says the descriptor takes them, at most PIPE_BUF
// at a time, which a pipe then takes whole without blocking: a caller that
// does not read cannot stop the watch and its deadlines. Held bytes are
// bounded by kMostPrinted (four times that once shown for a terminal).
struct Segment {
    int descriptor;
    std::string bytes;
    size_t written;
};

struct Relay {
    uint64_t printed;
    bool line_open;          // the last byte relayed was not a line's end
    bool written_line_open;  // nor the last one written to standard output
    bool terminal[2];        // standard output, standard error is one
    TerminalText text[2];    // where each stream's visible form stands
    std::deque<Segment> waiting;
};

Relay StartRelay() {
    Relay relay{};
    relay.terminal[0] = isatty(STDOUT_FILENO) == 1;
    relay.terminal[1] = isatty(STDERR_FILENO) == 1;
    relay.text[0] = kTerminalTextStart;
    relay.text[1] = kTerminalTextStart;
    return relay;
}

// The bytes waiting for `descriptor` after all that waits already.
std::string* WaitingFor(Relay* relay, int descriptor) {
    if (relay->waiting.empty() || relay->waiting.back().descriptor != descriptor) {
        relay->waiting.push_back(Segment{descriptor, std::string(), 0});
    }
    return &relay->waiting.back().bytes;
}

// Holds `length` bytes from a stream for `descriptor` as they are, or in
// their visible form for a terminal.
void HoldShown(Relay* relay, int descriptor, const char* bytes, size_t length) {
    const int stream = descriptor == STDOUT_FILENO ? 0 : 1;
    std::string* waiting = WaitingFor(relay, descriptor);
    if (relay->terminal[stream]) {
        ShowControls(&relay->text[stream], bytes, length, waiting);
    } else {
        waiting->append(bytes, length);
    }
}

// The end of the stream for `descriptor`: a sequence it left unfinished is
// held as it stands.
void EndStream(Relay* relay, int descriptor) {
    const int stream = descriptor == STDOUT_FILENO ? 0 : 1;
    if (relay->terminal[stream] && relay->text[stream].held > 0) {
        EndTerminalText(&relay->text[stream], WaitingFor(relay, descriptor));
    }
}

// Takes `length` bytes the child printed for `descriptor`, within
// kMostPrinted bytes over both streams; the first byte past it is replaced
// by kPrintedTooMuch on standard output, on a line of its own.
void RelayBytes(Relay* relay, int descriptor, const char* bytes, size_t length) {
    if (relay->printed > kMostPrinted) {
        return;
    }
    const uint64_t room = kMostPrinted - relay->printed;
    const size_t passed = length < room ? length : static_cast<size_t>(room);
    HoldShown(relay, descriptor, bytes, passed);
    relay->printed += passed;
    if (passed > 0) {
        relay->line_open = bytes[passed - 1] != '\n';
    }
    if (passed < length) {
        relay->printed = kMostPrinted + 1;
        EndStream(relay, STDOUT_FILENO);
        EndStream(relay, STDERR_FILENO);
        std::string* waiting = WaitingFor(relay, STDOUT_FILENO);
        if (relay->line_open) {
            waiting->push_back('\n');
        }
        ReportPrintedTooMuch(waiting);
    }
}

// Writes the next part of what waits, once poll has said that its
// descriptor takes bytes. A descriptor that fails otherwise than for a
// moment (EINTR, EAGAIN) loses the rest of its bytes, as a plain write would.
void WriteWaiting(Relay* relay) {
    Segment& next = relay->waiting.front();
    const size_t left = next.bytes.size() - next.written;
    const ssize_t done =
        write(next.descriptor, next.bytes.data() + next.written, left < PIPE_BUF ? left : PIPE_BUF);
    if (done > 0) {
        next.written += static_cast<size_t>(done);
        if (next.descriptor == STDOUT_FILENO) {
            relay->written_line_open = next.bytes[next.written - 1] != '\n';
        }
    }
    if ((done < 0 && errno != EINTR && errno != EAGAIN) || next.written == next.bytes.size()) {
        relay->waiting.pop_front();
    }
}

// Sets `resource` of `pid` to `soft` and `hard`, each no higher than the
// hard limit it has. Returns false when that fails.
bool LowerLimit(pid_t pid, __rlimit_resource resource, uint64_t soft, uint64_t hard) {
    struct rlimit now {};
    if (prlimit(pid, resource, nullptr, &now) != 0) {
        return false;
    }
    struct rlimit limit {
        AsLimit(soft), AsLimit(hard)
    };
    if (now.rlim_max != RLIM_INFINITY &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > now.rlim_max)) {
        limit.rlim_max = now.rlim_max;
    }
    if (limit.rlim_max != RLIM_INFINITY &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max)) {
        limit.rlim_cur = limit.rlim_max;
    }
    return prlimit(pid, resource, &limit, nullptr) == 0;
}

// Puts `limits` in force for `pid`: memory and file size soft = hard (the
// child cannot call setrlimit, and now nobody can raise them), processor
// time with the hard limit a second past the soft one, so that a process
// ignoring SIGXCPU is killed by the system too.
bool ApplyLimits(pid_t pid, const WorkLimits& limits, bool confined) {
    bool applied = LowerLimit(pid, RLIMIT_FSIZE, limits.file_bytes, limits.file_bytes);
    if (confined) {
        const uint64_t seconds = limits.processor_seconds;
#ifndef KERNPIX_SANITIZED
        applied = LowerLimit(pid, RLIMIT_DATA, limits.memory_bytes, limits.memory_bytes) && applied;
#endif
        applied = LowerLimit(pid, RLIMIT_CPU, seconds,
                             seconds == kUnlimited ? kUnlimited : seconds + 1) &&
                  applied;
    }
    return applied;
}

// The processor time `pid` has used, in seconds (all its threads).
double ProcessorSecondsUsed(clockid_t clock) {
    timespec used{};
    if (clock_gettime(clock, &used) != 0) {
        return 0;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Whether the main thread of `pid` has ended while the process goes on (a
// thread of it still running): the main thread is then a zombie.
bool MainThreadEnded(pid_t pid) {
    char name[40];
    std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    char text[256];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // "pid (name) S ...": the state follows the last parenthesis.
    const char* closing = std::strrchr(text, ')');
    return closing != nullptr && closing[1] == ' ' && closing[2] == 'Z';
}

// What the supervisor reads from: the report pipe, the child's standard
// output and error; -1 once closed.
struct Watched {
    int reports;
    int out;
    int err;
    int answers;  // written to
};

constexpr int kTickMilliseconds = 100;
// How long a process whose main thread has ended may go on.
constexpr auto kThreadGrace = std::chrono::seconds(1);
// How long the pipes are read after the work has ended, for what it printed,
// and what it printed written to the caller: what is left then is dropped.
constexpr auto kDrainTime = std::chrono::seconds(1);
// The wall-clock backstop: the processor-time limit and this much more, for
// a work that waits instead of computing (a sleep, a blocked read).
constexpr long kBackstopSeconds = 5;

long BackstopSeconds(uint64_t processor_seconds) {
    return static_cast<long>(processor_seconds) + kBackstopSeconds;
}

// The records read so far, and what is left of a record cut in two.
struct RecordReader {
    unsigned char partial[kRecordSize];
    size_t held;
};

// Reads what `descriptor` has; closes it (and sets it to -1) at its end.
// Returns the bytes read into `bytes`.
size_t ReadSome(int* descriptor, char* bytes, size_t size) {
    for (;;) {
        const ssize_t got = read(*descriptor, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close(*descriptor);
            *descriptor = -1;
            return 0;
        }
        return static_cast<size_t>(got);
    }
}

// Writes the one-byte answer to the work's need. SIGPIPE is held back for
// the write, and the one a closed pipe raises taken off again: a work that
// has closed its end, or died, is a failed write, not the end of the
// supervisor. Returns whether the byte was written.
bool Answer(int descriptor) {
    sigset_t broken_pipe;
    sigset_t before;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, &before);
    ssize_t done = 0;
    do {
        done = write(descriptor, "k", 1);
    } while (done < 0 && errno == EINTR);
    if (done < 0 && errno == EPIPE) {
        // Raised for this thread by the write: taken before any sent to the
        // process, which stays pending.
        const timespec at_once{0, 0};
        sigtimedwait(&broken_pipe, nullptr, &at_once);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return done == 1;
}

// Watches the child `pid` until it ends or is ended: relays what it prints,
// takes its records (within the input's `ceiling`, ending the work past
// the most a run sends) and answers every need, the first once its limits
// are in force, counts its processor time and keeps the wall-clock backstop.
// What the caller did not take in time is dropped: `unread` says whether
// any was, and `line_open` whether standard output was left within a line.
WorkEnd Watch(pid_t pid, Watched* watched, const WorkLimits& ceiling, bool* unread,
              bool* line_open) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    RecordsSeen seen = NothingSeen(ceiling);
    RecordReader reader{{}, 0};
    Relay relay = StartRelay();
    WorkEnd end{0, Ending::kExited, 0, 0, 0, 0, 0};
#ifdef SYS_pidfd_open
    int exit_watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    int exit_watch = -1;
#endif
    const bool exit_by_pidfd = exit_watch >= 0;
    bool ended = false;  // exited, or killed here: only the pipes are left
    Clock::time_point drain_until{};
    Clock::time_point next_tick = started + std::chrono::milliseconds(kTickMilliseconds);
    bool have_clock = false;
    clockid_t clock{};
    bool thread_left = false;
    Clock::time_point thread_left_at{};
    const uint64_t most_tasks = MostTasks();

    const auto finish = [&](Ending ending) {
        if (ending != Ending::kExited) {
            kill(pid, SIGKILL);
        }
        end.ending = ending;
        ended = true;
        drain_until = Clock::now() + kDrainTime;
    };

    for (;;) {
        const bool limited = seen.limits.processor_seconds != kUnlimited;
        const long deadline_seconds = limited ? BackstopSeconds(seen.limits.processor_seconds) : 0;
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        const bool sources_open = watched->reports >= 0 || watched->out >= 0 || watched->err >= 0;
        if (ended) {
            if (!sources_open && relay.waiting.empty()) {
                break;
            }
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - now).count());
            if (timeout < 0) {
                break;
            }
        } else if (limited || !exit_by_pidfd) {
            const auto left = next_tick - now;
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
            timeout = timeout < 0 ? 0 : timeout;
        }
        pollfd waiting[5];
        int count = 0;
        for (const int descriptor : {watched->reports, watched->out, watched->err}) {
            if (descriptor >= 0) {
                waiting[count++] = pollfd{descriptor, POLLIN, 0};
            }
        }
        if (!ended && exit_watch >= 0) {
            waiting[count++] = pollfd{exit_watch, POLLIN, 0};
        }
        if (!ended && count == 0 && timeout > 1) {
            // Every pipe has ended and no pidfd says when the process does
            // (older kernels, valgrind): it is ending; ask again soon.
            timeout = 1;
        }
        if (!relay.waiting.empty()) {
            waiting[count++] = pollfd{relay.waiting.front().descriptor, POLLOUT, 0};
        }
        const int ready = poll(waiting, static_cast<nfds_t>(count), timeout);
        if (ready < 0 && errno != EINTR) {
            if (ended) {
                break;
            }
            end.error = errno;
            finish(Ending::kUnwatchable);
            continue;
        }
        if (ended && ready == 0) {
            break;
        }
        for (int i = 0; ready > 0 && i < count; ++i) {
            if (waiting[i].revents == 0) {
                continue;
            }
            const int descriptor = waiting[i].fd;
            char bytes[16384];
            if (waiting[i].events == POLLOUT) {
                WriteWaiting(&relay);
            } else if (descriptor == exit_watch) {
                close(exit_watch);
                exit_watch = -1;
                finish(Ending::kExited);
            } else if (descriptor == watched->out || descriptor == watched->err) {
                const int to = descriptor == watched->out ? STDOUT_FILENO : STDERR_FILENO;
                int* source = descriptor == watched->out ? &watched->out : &watched->err;
                const size_t got = ReadSome(source, bytes, sizeof bytes);
                RelayBytes(&relay, to, bytes, got);
                if (*source < 0) {
                    EndStream(&relay, to);
                }
            } else {
                size_t got = ReadSome(&watched->reports, bytes, sizeof bytes);
                const char* next = bytes;
                while (got > 0) {
                    const size_t taken =
                        got < kRecordSize - reader.held ? got : kRecordSize - reader.held;
                    std::memcpy(reader.partial + reader.held, next, taken);
                    reader.held += taken;
                    next += taken;
                    got -= taken;
                    if (reader.held < kRecordSize) {
                        break;
                    }
                    reader.held = 0;
                    const RecordAction action =
                        TakeRecord(DecodeRecord(reader.partial), ceiling, &seen);
                    if (ended || action == RecordAction::kNone) {
                        continue;
                    }
                    if (action == RecordAction::kTooMany) {
                        finish(Ending::kTooManyRecords);
                        break;
                    }
                    if (action == RecordAction::kApplyAndAnswer &&
                        !ApplyLimits(pid, seen.limits, seen.confined)) {
                        finish(Ending::kUnlimitable);
                        break;
                    }
                    if (!Answer(watched->answers)) {
                        finish(Ending::kUnanswered);
                        break;
                    }
                }
            }
        }
        if (ended) {
            continue;
        }
        if (!exit_by_pidfd) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                finish(Ending::kExited);
                continue;
            }
        }
        const Clock::time_point after = Clock::now();
        if (after < next_tick) {
            continue;
        }
        next_tick = after + std::chrono::milliseconds(kTickMilliseconds);
        if (!limited) {
            continue;
        }
        if (!have_clock) {
            have_clock = clock_getcpuclockid(pid, &clock) == 0;
        }
        end.limit_seconds = seen.limits.processor_seconds;
        if (have_clock &&
            ProcessorSecondsUsed(clock) >= static_cast<double>(seen.limits.processor_seconds)) {
            finish(Ending::kOverLimit);
        } else if (after >= started + std::chrono::seconds(deadline_seconds)) {
            end.deadline_seconds = deadline_seconds;
            finish(Ending::kOverDeadline);
        } else if (TasksHeld(pid) > static_cast<long>(most_tasks)) {
            // Where the work's RLIMIT_NPROC could not count its own tasks.
            finish(Ending::kTooManyTasks);
        } else if (MainThreadEnded(pid)) {
            if (!thread_left) {
                thread_left = true;
                thread_left_at = after;
            } else if (after - thread_left_at >= kThreadGrace) {
                finish(Ending::kLeftThread);
            }
        }
    }
    if (exit_watch >= 0) {
        close(exit_watch);
    }
    // What the caller has not taken by now is dropped: the run ends on time.
    *unread = !relay.waiting.empty();
    *line_open = relay.written_line_open;
    end.stage = seen.stage;
    end.limit_seconds = seen.limits.processor_seconds;
    end.file_bytes = seen.limits.file_bytes;
    if (end.deadline_seconds == 0 && seen.limits.processor_seconds != kUnlimited) {
        end.deadline_seconds = BackstopSeconds(seen.limits.processor_seconds);
    }
    return end;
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

}  // namespace

int RunKernpix(const char* path, const char* number_text, Confinement confinement) {
    return RunSupervised(path, number_text, confinement, FilterImageFile);
}

int RunSupervised(const char* path, const char* number_text, Confinement confinement,
                  ImageWork work) {
    // Without blocking: a named pipe would otherwise wait for a writer.
    const int input = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (input < 0) {
        ReportUnopenedInput(path);
        return kExitImageFailed;
    }
    struct stat status {};
    if (fstat(input, &status) != 0 || !S_ISREG(status.st_mode) ||
        fcntl(input, F_SETFL, fcntl(input, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(input);
        ReportIrregularInput(path);
        return kExitImageFailed;
    }
    // The ceiling on what the work may be given, from the file as it is
    // before the work reads a byte of it.
    unsigned char first[kSignatureBytes];
    const ssize_t first_length = pread(input, first, sizeof first, 0);
    const uint64_t memory_available = MemoryAvailable();
    const MachineBounds machine =
        BoundsOfThisMachine(memory_available, CallerSoftLimit(RLIMIT_DATA),
                            CallerSoftLimit(RLIMIT_FSIZE), CallerSoftLimit(RLIMIT_CPU));
    const WorkLimits ceiling = CeilingForInput(
        BoundForInput(first, first_length > 0 ? static_cast<size_t>(first_length) : 0,
                      FreeImage_GetFIFFromFilename(path)),
        static_cast<uint64_t>(status.st_size), machine);
    // The child's hard limits are the ceiling's.
    const MachineBounds bounds{ceiling.memory_bytes, ceiling.file_bytes,
                               ceiling.processor_seconds};
    TemporaryOutput output = CreateTemporaryOutput();

    // The report pipe, the answer pipe, the child's standard output and error.
    Pipe pipes[4];
    for (int made = 0; made < 4; ++made) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int error = errno;
            ClosePipes(pipes, made);
            DiscardTemporaryOutput(&output);
            close(input);
            ReportUnstartedWork(error);
            return kExitImageFailed;
        }
        pipes[made] = Pipe{ends[0], ends[1]};
    }
    // Whatever stdio holds would otherwise be written by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const WorkChild child{path,     number_text, input,    &output,         pipes[0],
                          pipes[1], pipes[2],    pipes[3], confinement,     getpid(),
                          nullptr,  work,        bounds,   memory_available};
    sigset_t mask;
    BlockCleanupSignals(&mask);
    const pid_t pid = fork();
    if (pid == 0) {
        WorkChild in_child = child;
        in_child.mask = &mask;
        RunWorkInChild(in_child);
    }
    const int fork_error = errno;
    SetWorkProcess(pid > 0 ? pid : 0);
    RestoreSignalMask(&mask);
    close(input);
    for (Pipe& end : pipes) {
        // The child's ends.
        close(&end == &pipes[1] ? end.read : end.write);
    }
    Watched watched{pipes[0].read, pipes[2].read, pipes[3].read, pipes[1].write};
    if (pid < 0) {
        for (const int descriptor : {watched.reports, watched.out, watched.err, watched.answers}) {
            close(descriptor);
        }
        DiscardTemporaryOutput(&output);
        ReportUnstartedWork(fork_error);
        return kExitImageFailed;
    }
    bool unread = false;
    bool line_open = false;
    WorkEnd end = Watch(pid, &watched, ceiling, &unread, &line_open);
    for (const int descriptor : {watched.reports, watched.out, watched.err, watched.answers}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    if (unread) {
        ReportUnreadOutput(line_open);
    }
    double used = 0;
    end.raw = Reap(pid, &used);
    if (end.ending == Ending::kExited && WIFSIGNALED(end.raw) &&
        (WTERMSIG(end.raw) == SIGXCPU ||
         (WTERMSIG(end.raw) == SIGKILL && end.limit_seconds != kUnlimited &&
          used >= static_cast<double>(end.limit_seconds)))) {
        // The system's processor-time limit ended it.
        end.ending = Ending::kOverLimit;
    }

    if (end.ending == Ending::kExited && WIFEXITED(end.raw)) {
        // Only statuses the supervisor's own reading of the number allows:
        // a work taken over could claim a usage error or a result.
        const int status = WEXITSTATUS(end.raw);
        const bool selects = FindNumberedFilter(ReadFilterNumber(number_text)) != nullptr;
        if (status == kExitImageFailed || (status == kExitUsage && !selects)) {
            DiscardTemporaryOutput(&output);
            return status;
        }
        if (status == kExitWritten && selects && output.descriptor >= 0) {
            const OutputFault fault = CheckWrittenOutput(output, end.file_bytes);
            if (fault != OutputFault::kNone) {
                DiscardTemporaryOutput(&output);
                ReportUnfitOutput(fault, end.file_bytes);
                return kExitImageFailed;
            }
            const int commit_error = CommitTemporaryOutput(&output);
            if (commit_error != 0) {
                ReportWriteFailure(commit_error);
            }
            return commit_error == 0 ? kExitWritten : kExitImageFailed;
        }
    }
    DiscardTemporaryOutput(&output);
    ReportWorkEnd(path, end);
    return kExitImageFailed;
}
