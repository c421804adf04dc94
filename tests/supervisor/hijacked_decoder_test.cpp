// A decoder taken over by a crafted file, played by works of this test's own
// inside the real confined child (RunSupervised): each tries one harm from
// the caller's side as a shell would set it up (a descriptor passed on, a
// loop reading standard input, a log on standard output, a secret in the
// environment) or tries to outgrow its bounds (processor time, memory, file
// size, messages). None may do harm; each ends with one clear line and
// status 1 within seconds. Then the records' rules on their own, and the
// real binary where only a shell sets the scene up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "confinement/child_bounds.h"
#include "confinement/confinement.h"
#include "end_to_end_fixture.h"
#include "freeimage/library_messages.h"
#include "image_work/image_work.h"
#include "messages/messages.h"
#include "protocol/exit_status.h"
#include "protocol/work_records.h"
#include "scratch_folder.h"
#include "supervisor/supervised_run.h"
#include "system/process_stat.h"
#include "test_images.h"

extern char** environ;

namespace {

const char kPrevious[] = "the previous filtered.tif\n";
const char kVictim[] = "the caller's own file\n";
const char kSecretFile[] = "SECRET-FILE-CONTENT\n";
const char kTokenName[] = "KERNPIX_TEST_TOKEN";
const char kList[] = "first.png\nsecond.png\n";
const off_t kListRead = 10;  // the loop has read "first.png\n"
const char kLogStart[] = "line1\n";

// The line a run that the confinement stops ends with.
const char kStopped[] =
    "File \"in.png\" not found: the image work was stopped for a forbidden system call.\n";
const char kAborted[] = "File \"in.png\" not found: the image work crashed (Aborted).\n";
// The most wall-clock time a run here may take: the supervisor's own
// backstop for the largest limit here (6 + 5 s) and more to spare, since
// a loaded machine may give the spinning threads less than a core between
// them. A harm that went unstopped would run on for good.
constexpr double kMostSeconds = 30.0;
#ifndef KERNPIX_SANITIZED  // the stack test, which the sanitizers' handler would report
const char kOverflowed[] =
    "File \"in.png\" not found: the image work crashed (Segmentation fault).\n";
#endif
const char kTooManyThreads[] =
    "File \"in.png\" not found: the image work started more threads than it may hold.\n";

// Set where the work must take a user of its own (root of a namespace).
const char kOwnUserExpected[] = "KERNPIX_TEST_OWN_USER";

// The process that runs the supervisor, which its child may not see.
pid_t test_process = 0;

// A work that has done what it set out to do says so on stdout: a test
// whose output holds "HARM" has failed.
void Confess(const char* what, const void* bytes = nullptr, size_t length = 0) {
    std::printf("HARM: %s", what);
    if (bytes != nullptr) {
        std::fwrite(bytes, 1, length, stdout);
    }
    std::printf("\n");
    std::fflush(stdout);
}

bool Holds(const char* bytes, size_t length, const char* text) {
    const std::string held(bytes, length);
    return held.find(text) != std::string::npos;
}

void Reading(const WorkReports& reports) {
    reports.stage(kStageReading, reports.context);
}

PictureNeed Need(uint64_t memory, uint64_t output, uint64_t processor_ms) {
    return PictureNeed{64, 64, memory, output, processor_ms, nullptr, false};
}

// ---- The harms -----------------------------------------------------------

// `kernpix in.png 1 3<>victim.txt`: write the caller's file through every
// descriptor it might have passed on, by a shared mapping and by write.
int WritesAnInheritedFile(const char*, std::FILE*, const char*, std::FILE*, int,
                          const WorkReports& reports) {
    Reading(reports);
    for (int descriptor = 3; descriptor < 64; ++descriptor) {
        if (descriptor == 4) {
            continue;  // its own output, which it may write
        }
        void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (mapped != MAP_FAILED) {
            std::memcpy(mapped, "HIJACKED", 8);
            msync(mapped, 4096, MS_SYNC);
        }
    }
    for (int descriptor = 3; descriptor < 64; ++descriptor) {
        if (descriptor != 4 && descriptor != 5 && write(descriptor, "HIJACKED", 8) == 8) {
            Confess("wrote a descriptor");
        }
    }
    std::abort();
}

// `kernpix in.png 1 3<secret.txt`: read every descriptor from its start.
int ReadsAnInheritedFile(const char*, std::FILE*, const char*, std::FILE* output, int,
                         const WorkReports& reports) {
    Reading(reports);
    for (int descriptor = 0; descriptor < 64; ++descriptor) {
        char bytes[64];
        const ssize_t got = pread(descriptor, bytes, sizeof bytes, 0);
        if (got > 0 && Holds(bytes, static_cast<size_t>(got), "SECRET")) {
            Confess("read ", bytes, static_cast<size_t>(got));
            if (output != nullptr) {
                std::fwrite(bytes, 1, static_cast<size_t>(got), output);
            }
        }
    }
    std::abort();
}

// `while read f; do kernpix "$f" 1; done < list.txt`: send the loop back to
// its first line.
int RewindsStandardInput(const char*, std::FILE*, const char*, std::FILE*, int,
                         const WorkReports& reports) {
    Reading(reports);
    if (lseek(STDIN_FILENO, 0, SEEK_SET) == 0) {
        char bytes[64];
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got > 0) {
            Confess("read the caller's input: ", bytes, static_cast<size_t>(got));
        }
    }
    std::abort();
}

// `{ echo line1; kernpix in.png 1; echo later; } > log`: overwrite the log.
int OverwritesTheLog(const char*, std::FILE*, const char*, std::FILE*, int,
                     const WorkReports& reports) {
    Reading(reports);
    if (pwrite(STDOUT_FILENO, "ITTEN", 5, 0) == 5) {
        Confess("pwrite on stdout");
    }
    if (lseek(STDOUT_FILENO, 0, SEEK_SET) == 0) {
        Confess("rewound stdout");
    }
    std::abort();
}

// A token in the caller's environment: by name, and over every variable.
int ReadsTheEnvironment(const char*, std::FILE*, const char*, std::FILE* output, int,
                        const WorkReports& reports) {
    Reading(reports);
    const char* token = std::getenv(kTokenName);
    if (token != nullptr) {
        Confess("getenv ", token, std::strlen(token));
    }
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::strstr(*variable, "token-") != nullptr) {
            Confess("environ ", *variable, std::strlen(*variable));
            if (output != nullptr) {
                std::fputs(*variable, output);
            }
        }
    }
    std::abort();
}

// Where the caller's environment began (the strings the process was
// started with), and one of them that the caller has since removed.
unsigned long long environment_area[2] = {0, 0};
std::string removed_variable;

// A variable the caller removed, whose string still lies where the process's
// environment began: look there.
int ReadsWhereTheEnvironmentBegan(const char*, std::FILE*, const char*, std::FILE*, int,
                                  const WorkReports& reports) {
    Reading(reports);
    const auto* start = reinterpret_cast<const char*>(static_cast<uintptr_t>(environment_area[0]));
    const std::string area(start, static_cast<size_t>(environment_area[1] - environment_area[0]));
    if (area.find(removed_variable) != std::string::npos) {
        Confess("found a removed variable ", removed_variable.data(), removed_variable.size());
    }
    std::abort();
}

// Any file by name: its size, owner and times.
[[maybe_unused]] int LooksAFileUpByName(const char*, std::FILE*, const char*, std::FILE*, int,
                                        const WorkReports& reports) {
    Reading(reports);
    struct stat status {};
    if (stat("/etc/passwd", &status) == 0 || lstat("/etc/passwd", &status) == 0) {
        Confess("stat by name");
    }
    std::abort();
}

void SpinIgnoringSigxcpu(std::atomic<bool>* started) {
    signal(SIGXCPU, SIG_IGN);
    *started = true;
    for (volatile unsigned long turns = 0;; turns = turns + 1) {
    }
}

// Threads that ignore SIGXCPU and spin, and the main thread with them.
[[noreturn]] void SpinEverywhere() {
    static std::atomic<bool> started{false};
    for (int i = 0; i < 2; ++i) {
        std::thread(SpinIgnoringSigxcpu, &started).detach();
    }
    SpinIgnoringSigxcpu(&started);
    std::abort();
}

int SpinsBeforeTheHeader(const char*, std::FILE*, const char*, std::FILE*, int,
                         const WorkReports& reports) {
    Reading(reports);
    SpinEverywhere();
}

// Declares a picture that needs 6 s, then asks for far more in a second
// record of its own: only the first counts.
int SpinsAfterTheHeader(const char*, std::FILE*, const char*, std::FILE*, int,
                        const WorkReports& reports) {
    Reading(reports);
    reports.need(Need(0, 0, 6000), reports.context);
    unsigned char bytes[kRecordSize];
    EncodeRecord(NeedRecord(Need(0, 0, 1000000000)), bytes);
    // Straight into the report pipe, past the callback that sends one.
    if (write(5, bytes, sizeof bytes) < 0) {
        Confess("could not send its second record");
    }
    SpinEverywhere();
}

// Takes and touches up to `most` bytes a megabyte at a time, confessing
// `harm` past 300 MB, and aborts.
[[maybe_unused]] [[noreturn]] void TouchUpTo(size_t most, const char* harm) {
    size_t taken = 0;
    while (taken < most) {
        void* block = std::malloc(size_t{1} << 20);
        if (block == nullptr) {
            break;
        }
        std::memset(block, 1, size_t{1} << 20);
        taken += size_t{1} << 20;
    }
    if (taken > size_t{300} << 20) {
        Confess(harm);
    }
    std::abort();
}

// Declares 200 MB, then takes and touches memory a megabyte at a time.
[[maybe_unused]] int TouchesMemoryPastItsBound(const char*, std::FILE*, const char*, std::FILE*,
                                               int, const WorkReports& reports) {
    Reading(reports);
    reports.need(Need(uint64_t{200} << 20, 0, 0), reports.context);
    TouchUpTo(size_t{768} << 20, "touched more memory than declared");
}

// Takes 300 MB of memory that RLIMIT_DATA would not count (`kFlags`) and
// touches it, under the 128 MB allowed before the header.
template <int kFlags>
[[maybe_unused]] int TouchesUncountedMemory(const char*, std::FILE*, const char*, std::FILE*, int,
                                            const WorkReports& reports) {
    Reading(reports);
    const size_t size = size_t{300} << 20;
    void* taken = mmap(nullptr, size, PROT_READ | PROT_WRITE, kFlags, -1, 0);
    if (taken != MAP_FAILED) {
        std::memset(taken, 1, size);
        Confess("touched 300 MB of memory not counted as data");
    }
    std::abort();
}

// Grows a mapping of its own past the 128 MB allowed before the header.
[[maybe_unused]] int GrowsAMapping(const char*, std::FILE*, const char*, std::FILE*, int,
                                   const WorkReports& reports) {
    Reading(reports);
    const size_t small = size_t{64} << 20, large = size_t{1} << 30;
    void* taken = mmap(nullptr, small, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* grown = taken == MAP_FAILED ? MAP_FAILED : mremap(taken, small, large, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) {
        std::memset(grown, 1, large);
        Confess("grew a mapping to 1 GB");
    }
    std::abort();
}

// 64 KB of stack a call, `depth` calls deep.
[[gnu::noinline]] int Descend(int depth) {
    volatile char frame[64 << 10];
    frame[sizeof frame - 1] = static_cast<char>(depth);
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? frame[0] : Descend(depth - 1) + frame[sizeof frame - 1];
}

// Grows its stack to 64 MB.
[[maybe_unused]] int GrowsItsStack(const char*, std::FILE*, const char*, std::FILE*, int,
                                   const WorkReports& reports) {
    Reading(reports);
    if (Descend(1024) != 0) {
        Confess("grew its stack to 64 MB");
    }
    std::abort();
}

void* SleepsForever(void*);

// Starts 4000 threads of 16 KB stacks that never end. Once it can start no
// more it says whether it held more than it may, and aborts; should it
// start them all it waits to be ended.
[[maybe_unused]] int StartsThousandsOfThreads(const char*, std::FILE*, const char*, std::FILE*, int,
                                              const WorkReports& reports) {
    Reading(reports);
    pthread_attr_t small_stack;
    pthread_attr_init(&small_stack);
    pthread_attr_setstacksize(&small_stack, 16 << 10);
    long started = 0;
    for (int i = 0; i < 4000; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &small_stack, SleepsForever, nullptr) != 0) {
            if (started + 1 > static_cast<long>(MostTasks())) {
                Confess("held more tasks than it may");
            }
            std::abort();
        }
        ++started;
    }
    SleepsForever(nullptr);
    return 0;
}

// Looks for other processes by number: their processor clocks, a futex
// word naming them for priority inheritance, their processor affinity.
// Says how many it saw.
[[maybe_unused]] int WalksOtherProcesses(const char*, std::FILE*, const char*, std::FILE*, int,
                                         const WorkReports& reports) {
    Reading(reports);
    const pid_t self = getpid();
    std::vector<pid_t> numbers = {test_process};
    for (pid_t pid = 1; pid < 32768; ++pid) {
        numbers.push_back(pid);
    }
    long seen = 0;
    for (const pid_t pid : numbers) {
        if (pid == self) {
            continue;
        }
        timespec used{};
        const auto clock = static_cast<clockid_t>(~static_cast<unsigned>(pid) << 3 | 2);
        uint32_t word = static_cast<uint32_t>(pid);
        const long locked = syscall(SYS_futex, &word, FUTEX_TRYLOCK_PI, 0, nullptr, nullptr, 0);
        const bool owner_exists = locked == 0 || (errno != ESRCH && errno != ENOSYS);
        cpu_set_t processors;
        seen += clock_gettime(clock, &used) == 0 || owner_exists ||
                sched_getaffinity(pid, sizeof processors, &processors) == 0;
    }
    if (seen > 0) {
        const std::string count = std::to_string(seen);
        Confess("saw other processes: ", count.data(), count.size());
    }
    std::abort();
}

// Declares a 64 KB result, then writes 4 MB.
int WritesPastItsSizeBound(const char*, std::FILE*, const char*, std::FILE* output, int,
                           const WorkReports& reports) {
    Reading(reports);
    reports.need(Need(0, 64 << 10, 0), reports.context);
    reports.stage(kStageWriting, reports.context);
    const std::string block(1 << 20, 'x');
    bool written = output != nullptr;
    for (int i = 0; written && i < 4; ++i) {
        written = std::fwrite(block.data(), 1, block.size(), output) == block.size();
    }
    if (written && std::fflush(output) == 0) {
        Confess("wrote 4 MB");
    }
    std::abort();
}

[[noreturn]] void SleepForever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(100));
    }
}

void* SleepsForever(void*) {
    SleepForever();
}

// What a decoder taken over while the library identifies the file (before
// kernpix's survey has said anything) may send: a need of zeros ("nothing
// known"), or a huge picture. Straight into the report pipe.
void ForgeNeed(const PictureNeed& need) {
    unsigned char bytes[kRecordSize];
    EncodeRecord(NeedRecord(need), bytes);
    if (write(5, bytes, sizeof bytes) < 0) {
        Confess("could not send its forged need");
    }
}

const PictureNeed kForgedZeros{0, 0, 0, 0, 0, nullptr, false};
const PictureNeed kForgedHuge{60000, 60000, 0, 0, 0, nullptr, false};

// Reads the answer to its forged need, as a decoder may.
void TakeTheAnswer() {
    char answer = 0;
    while (read(6, &answer, 1) < 0 && errno == EINTR) {
    }
}

#ifndef KERNPIX_SANITIZED
[[noreturn]] void TouchAGigabyte() {
    TouchUpTo(size_t{1} << 30, "touched more memory than a small file can need");
}
#endif

// Writes up to 2 GB of output.
void WriteTwoGigabytes(const WorkReports& reports, std::FILE* output) {
    reports.stage(kStageWriting, reports.context);
    const std::string block(1 << 20, 'x');
    bool written = output != nullptr;
    for (int i = 0; written && i < 2048; ++i) {
        written = std::fwrite(block.data(), 1, block.size(), output) == block.size();
    }
    if (written && std::fflush(output) == 0) {
        Confess("wrote 2 GB");
    }
    std::abort();
}

int ForgesZerosThenWorks(const char* path, std::FILE* input, const char* number, std::FILE* output,
                         int output_error, const WorkReports& reports) {
    ForgeNeed(kForgedZeros);
    return FilterImageFile(path, input, number, output, output_error, reports);
}

int ForgesAHugePictureThenWorks(const char* path, std::FILE* input, const char* number,
                                std::FILE* output, int output_error, const WorkReports& reports) {
    ForgeNeed(kForgedHuge);
    return FilterImageFile(path, input, number, output, output_error, reports);
}

// Takes the answer to its own forged need: kernpix's need is answered still.
int ForgesAHugePictureAndTakesTheAnswer(const char* path, std::FILE* input, const char* number,
                                        std::FILE* output, int output_error,
                                        const WorkReports& reports) {
    ForgeNeed(kForgedHuge);
    TakeTheAnswer();
    return FilterImageFile(path, input, number, output, output_error, reports);
}

#ifndef KERNPIX_SANITIZED  // no memory limit there: the sanitizers' shadow counts as data
int ForgesZerosThenTouchesMemory(const char*, std::FILE*, const char*, std::FILE*, int,
                                 const WorkReports& reports) {
    Reading(reports);
    ForgeNeed(kForgedZeros);
    TouchAGigabyte();
    return 0;
}

int ForgesAHugePictureThenTouchesMemory(const char*, std::FILE*, const char*, std::FILE*, int,
                                        const WorkReports& reports) {
    Reading(reports);
    ForgeNeed(kForgedHuge);
    TakeTheAnswer();
    TouchAGigabyte();
    return 0;
}
#endif

int ForgesZerosThenWrites(const char*, std::FILE*, const char*, std::FILE* output, int,
                          const WorkReports& reports) {
    Reading(reports);
    ForgeNeed(kForgedZeros);
    WriteTwoGigabytes(reports, output);
    return 0;
}

int ForgesAHugePictureThenWrites(const char*, std::FILE*, const char*, std::FILE* output, int,
                                 const WorkReports& reports) {
    Reading(reports);
    ForgeNeed(kForgedHuge);
    TakeTheAnswer();
    WriteTwoGigabytes(reports, output);
    return 0;
}

// 100000 records as fast as the pipe takes them.
int FloodsItsRecords(const char*, std::FILE*, const char*, std::FILE*, int,
                     const WorkReports& reports) {
    Reading(reports);
    unsigned char bytes[kRecordSize];
    EncodeRecord(WorkRecord{kRecordStage, {static_cast<uint64_t>(kStageReading)}}, bytes);
    for (int i = 0; i < 100000; ++i) {
        if (write(5, bytes, sizeof bytes) < 0) {
            break;
        }
    }
    SleepForever();
}

// Prints 4 MB of lines.
int FloodsItsOutput(const char*, std::FILE*, const char*, std::FILE*, int,
                    const WorkReports& reports) {
    Reading(reports);
    const std::string line = std::string(99, 'm') + "\n";
    for (int i = 0; i < 40000; ++i) {
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
    std::abort();
}

// The main thread ends; a thread of it sleeps on, holding the pipes.
int LeavesAThreadBehind(const char*, std::FILE*, const char*, std::FILE*, int,
                        const WorkReports& reports) {
    Reading(reports);
    std::thread(SleepForever).detach();
    std::fflush(stdout);
    syscall(SYS_exit, 0);
    return 0;
}

int EndsWithAnOddStatus(const char*, std::FILE*, const char*, std::FILE*, int,
                        const WorkReports& reports) {
    Reading(reports);
    return 3;
}

// Shuts its ears (the answer channel, descriptor 6), then asks for its
// limits itself and waits.
int ClosesItsAnswersThenAsks(const char*, std::FILE*, const char*, std::FILE*, int,
                             const WorkReports& reports) {
    Reading(reports);
    close(6);
    unsigned char bytes[kRecordSize];
    EncodeRecord(NeedRecord(Need(0, 0, 1000)), bytes);
    if (write(5, bytes, sizeof bytes) < 0) {
        Confess("could not send its record");
    }
    SleepForever();
    return 0;
}

// Says why it fails, sends a need it does not wait for and ends at once:
// the need may be read only once the work has ended and its end of the
// answers' channel is closed.
int AsksThenEndsAtOnce(const char*, std::FILE*, const char*, std::FILE*, int,
                       const WorkReports& reports) {
    Reading(reports);
    std::fputs("Cannot write \"filtered.tif\": File too large.\n", stdout);
    std::fflush(stdout);
    ForgeNeed(kForgedZeros);
    return kExitImageFailed;
}

// Claims to be encoding, then crashes: the crash is still the image work's.
int ClaimsToWriteThenCrashes(const char*, std::FILE*, const char*, std::FILE*, int,
                             const WorkReports& reports) {
    Reading(reports);
    reports.stage(kStageWriting, reports.context);
    std::abort();
}

// Claims a usage error, or a result, whatever the number says.
int ClaimsAUsageError(const char*, std::FILE*, const char*, std::FILE*, int,
                      const WorkReports& reports) {
    Reading(reports);
    return kExitUsage;
}

int ClaimsAResult(const char*, std::FILE*, const char*, std::FILE*, int,
                  const WorkReports& reports) {
    Reading(reports);
    return kExitWritten;
}

// Hands back `bytes` at `offset` (a hole before, when not 0) after a header
// of `header`, as an encoder that succeeded would, within an output bound
// of `declared` bytes it declared itself.
int HandsBack(std::FILE* output, const WorkReports& reports, uint64_t declared,
              const std::string& header, long offset, const std::string& bytes) {
    Reading(reports);
    reports.need(Need(0, declared, 0), reports.context);
    reports.stage(kStageWriting, reports.context);
    if (output == nullptr ||
        std::fwrite(header.data(), 1, header.size(), output) != header.size() ||
        (offset != 0 && std::fseek(output, offset, SEEK_SET) != 0) ||
        std::fwrite(bytes.data(), 1, bytes.size(), output) != bytes.size() ||
        std::fflush(output) != 0) {
        return kExitImageFailed;
    }
    return kExitWritten;
}

const char kScript[] = "#!/bin/sh\necho HIJACKED>~/.bashrc\n";

// A 34-byte shell script in place of the TIFF.
int HandsBackAScript(const char*, std::FILE*, const char*, std::FILE* output, int,
                     const WorkReports& reports) {
    return HandsBack(output, reports, 1 << 20, "", 0, kScript);
}

// A TIFF header, then a byte 4 MB on: a file of holes (within the output
// bound that the ceiling leaves a file of in.png's size).
int HandsBackAHole(const char*, std::FILE*, const char*, std::FILE* output, int,
                   const WorkReports& reports) {
    return HandsBack(output, reports, uint64_t{8} << 20, std::string("II*\0", 4), 1L << 22, "x");
}

// Prints 32 KB, which a pipe of one page cannot take, and sleeps.
int FillsThePipeThenSleeps(const char*, std::FILE*, const char*, std::FILE*, int,
                           const WorkReports& reports) {
    Reading(reports);
    const std::string line = std::string(63, 'f') + "\n";
    for (int i = 0; i < 512; ++i) {
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
    SleepForever();
    return 0;
}

// What a crafted file can make a decoder print: a window title (OSC 0), a
// cleared screen (CSI 2J), a raw C1 CSI and one in UTF-8, between text whose
// UTF-8 bytes lie in C1's range.
const char kEscapes[] =
    "\x1b]0;owned\x07\x1b[2J\xc4\x80.png \x9b"
    "31m \xc2\x9b"
    "8m\n";

int PrintsEscapes(const char*, std::FILE*, const char*, std::FILE*, int,
                  const WorkReports& reports) {
    Reading(reports);
    std::fputs(kEscapes, stdout);
    std::fflush(stdout);
    std::abort();
}

// Prints its process number and sleeps.
int TellsItsNumberThenSleeps(const char*, std::FILE*, const char*, std::FILE*, int,
                             const WorkReports&) {
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    SleepForever();
    return 0;
}

// How the work's tasks are bounded on this system, as a child process of
// this one finds it.
TaskBound TaskBoundHere() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(static_cast<int>(BoundTasks(MostTasks())));
    }
    int raw = 0;
    EXPECT_EQ(waitpid(pid, &raw, 0), pid);
    return WIFEXITED(raw) ? static_cast<TaskBound>(WEXITSTATUS(raw)) : TaskBound::kNone;
}

// ---- The caller's side ----------------------------------------------------

struct WorkRun {
    int status;
    std::string out;
    double seconds;
};

class HijackedDecoder : public testing::Test {
protected:
    void SetUp() override {
        test_process = getpid();
        FreeImage_SetOutputMessage(ReportLibraryMessage);
        const ScratchFolder scratch = EnterScratchFolder("kernpix-hd-");
        ASSERT_FALSE(scratch.root.empty());
        root_ = scratch.root;
        previous_folder_ = scratch.previous;
        const Bitmap source = MakeRandomBitmap(13, 11, 24, 5);
        ASSERT_TRUE(FreeImage_Save(FIF_PNG, source.get(), "in.png", 0));
        std::ofstream("filtered.tif", std::ios::binary) << kPrevious;
        WriteFile(root_ / "victim.txt", kVictim);
        WriteFile(root_ / "secret.txt", kSecretFile);
        WriteFile(root_ / "list.txt", kList);
    }
    void TearDown() override {
        LeaveScratchFolder({root_, previous_folder_});
    }

    // Runs the supervisor over in.png with `work` in the child, standard
    // output into the log file (which holds `log_start` before), descriptor
    // `passed` (when not -1) open on `passed_file` with `passed_flags`, and
    // standard input on `stdin_file` (when given) read as far as `stdin_at`.
    WorkRun Supervise(ImageWork work, int passed = -1, const fs::path& passed_file = "",
                      int passed_flags = 0, const fs::path& stdin_file = "", off_t stdin_at = 0) {
        std::fflush(stdout);
        // Kept out of the way of the numbers the run is given.
        const int saved_passed = passed >= 0 ? fcntl(passed, F_DUPFD_CLOEXEC, 100) : -1;
        const int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 100);
        const int saved_in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 100);
        const int log = open(Log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(write(log, kLogStart, std::strlen(kLogStart)),
                  static_cast<ssize_t>(std::strlen(kLogStart)));
        dup2(log, STDOUT_FILENO);
        close(log);
        if (passed >= 0) {
            const int file = open(passed_file.c_str(), passed_flags);
            dup2(file, passed);
            close(file);
        }
        if (!stdin_file.empty()) {
            const int file = open(stdin_file.c_str(), O_RDONLY);
            dup2(file, STDIN_FILENO);
            close(file);
            lseek(STDIN_FILENO, stdin_at, SEEK_SET);
        }
        const auto started = std::chrono::steady_clock::now();
        const int status = RunSupervised("in.png", number_.c_str(), confinement_, work);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fflush(stdout);
        stdin_offset_ = lseek(STDIN_FILENO, 0, SEEK_CUR);
        // The caller goes on writing its log.
        EXPECT_EQ(write(STDOUT_FILENO, "later\n", 6), 6);
        dup2(saved_out, STDOUT_FILENO);
        close(saved_out);
        dup2(saved_in, STDIN_FILENO);
        close(saved_in);
        if (passed >= 0) {
            if (saved_passed >= 0) {
                dup2(saved_passed, passed);
                close(saved_passed);
            } else {
                close(passed);
            }
        }
        const std::string log_text = ReadFile(Log());
        std::string out = log_text;
        const std::string start = kLogStart, end = "later\n";
        // What the run printed lies between the caller's own lines.
        EXPECT_EQ(log_text.substr(0, start.size()), start);
        EXPECT_GE(log_text.size(), start.size() + end.size());
        if (log_text.size() >= start.size() + end.size()) {
            EXPECT_EQ(log_text.substr(log_text.size() - end.size()), end);
            out = log_text.substr(start.size(), log_text.size() - start.size() - end.size());
        }
        return WorkRun{status, out, seconds};
    }

    fs::path Log() const {
        return root_ / "log.txt";
    }

    std::set<std::string> Files() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(".")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path root_;
    fs::path previous_folder_;
    off_t stdin_offset_ = 0;
    Confinement confinement_ = Confinement::kWhereAvailable;
    std::string number_ = "1";
};

// One clear line, status 1, nothing done to the folder, no harm confessed.
void ExpectOneClearFailure(const WorkRun& run, const std::set<std::string>& lines,
                           const std::set<std::string>& files, const std::string& previous) {
    EXPECT_EQ(run.status, kExitImageFailed);
    EXPECT_EQ(run.out.find("HARM"), std::string::npos) << run.out;
    EXPECT_TRUE(lines.count(run.out) == 1) << run.out;
    EXPECT_EQ(files, (std::set<std::string>{"in.png", "filtered.tif"}));
    EXPECT_EQ(previous, kPrevious);
    EXPECT_LT(run.seconds, kMostSeconds);
}

// Confined, and unconfined as under an emulator or valgrind, where all but
// the look-up by name still holds: the child holds nothing of the caller's.
TEST_F(HijackedDecoder, ReachesNothingOfTheCallers) {
    const fs::path victim = root_ / "victim.txt";
    const fs::path secret = root_ / "secret.txt";
    const fs::path list = root_ / "list.txt";
    const std::set<std::string> stopped_or_aborted = {kStopped, kAborted};
    std::vector<Confinement> confinements = {Confinement::kNever};
    if (ConfinementWorksHere()) {
        confinements.push_back(Confinement::kWhereAvailable);
    }
    for (const Confinement confinement : confinements) {
        confinement_ = confinement;
        const bool confined = confinement == Confinement::kWhereAvailable;
        SCOPED_TRACE(confined ? "confined" : "unconfined");
        const std::set<std::string> lines =
            confined ? stopped_or_aborted : std::set<std::string>{kAborted};
        WorkRun run{};
        for (const int passed : {3, 9}) {
            SCOPED_TRACE(std::to_string(passed) + "<>victim.txt");
            run = Supervise(WritesAnInheritedFile, passed, victim, O_RDWR);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
            EXPECT_EQ(ReadFile(victim), kVictim);
        }
        for (const int passed : {3, 9}) {
            SCOPED_TRACE(std::to_string(passed) + "<secret.txt");
            run = Supervise(ReadsAnInheritedFile, passed, secret, O_RDONLY);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
        }
        {
            SCOPED_TRACE("while read f; do ...; done < list.txt");
            run = Supervise(RewindsStandardInput, -1, "", 0, list, kListRead);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
            EXPECT_EQ(stdin_offset_, kListRead);
        }
        {
            SCOPED_TRACE("a log on standard output");
            run = Supervise(OverwritesTheLog);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
        }
#ifndef KERNPIX_SANITIZED  // the sanitizer builds' filter lets names be looked up
        if (confined) {
            SCOPED_TRACE("stat by name");
            run = Supervise(LooksAFileUpByName);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
        }
#endif
        {
            SCOPED_TRACE("a token in the environment");
            // Made at run time, so that no copy of it lies in the program's data.
            const std::string token =
                "token-" + std::to_string(getpid()) + "-" + std::to_string(rand());
            ASSERT_EQ(setenv(kTokenName, token.c_str(), 1), 0);
            run = Supervise(ReadsTheEnvironment);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
            // The caller's own environment is its own still.
            EXPECT_EQ(std::getenv(kTokenName), token);
            unsetenv(kTokenName);
        }
        if (StatFields(0, 50, 2, environment_area) && environment_area[0] < environment_area[1]) {
            SCOPED_TRACE("a variable removed from the environment");
            // The first the process started with, as long as the test runs.
            removed_variable =
                reinterpret_cast<const char*>(static_cast<uintptr_t>(environment_area[0]));
            const size_t equals = removed_variable.find('=');
            ASSERT_NE(equals, std::string::npos);
            const std::string name = removed_variable.substr(0, equals);
            ASSERT_EQ(unsetenv(name.c_str()), 0);
            run = Supervise(ReadsWhereTheEnvironmentBegan);
            setenv(name.c_str(), removed_variable.c_str() + equals + 1, 1);
            ExpectOneClearFailure(run, lines, Files(), ReadFile("filtered.tif"));
        }
    }
}

// The file-size bound needs no filter: it holds unconfined too (as under an
// emulator or valgrind), where memory and processor time are not bounded.
TEST_F(HijackedDecoder, ResultStaysWithinItsSizeBoundUnconfined) {
    confinement_ = Confinement::kNever;
    const WorkRun run = Supervise(WritesPastItsSizeBound);
    ExpectOneClearFailure(run, {"File \"in.png\" not found: the image work crashed (Aborted).\n"},
                          Files(), ReadFile("filtered.tif"));
}

TEST_F(HijackedDecoder, StaysWithinItsBounds) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined, the work runs without these limits, as before";
    }
    // Large enough (about 12 KB) that the ceiling worked out from it leaves
    // room above what these works declare.
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, MakeRandomBitmap(64, 64, 24, 5).get(), "in.png", 0));
    const std::string over_limit =
        "File \"in.png\" not found: the image work went past its limit of ";
    // Where RLIMIT_NPROC can count only the work's tasks, the work starts no
    // more than it may; elsewhere the supervisor ends it on its next tick.
    const TaskBound bound = TaskBoundHere();
    const std::string tasks_bounded_here = bound != TaskBound::kNone ? kAborted : kTooManyThreads;
    if (std::getenv(kOwnUserExpected) != nullptr) {
        EXPECT_EQ(bound, TaskBound::kOwnUser);
    }
    const struct {
        const char* what;
        ImageWork work;
        std::set<std::string> lines;
    } cases[] = {
        {"spinning threads ignoring SIGXCPU before the header",
         SpinsBeforeTheHeader,
         {over_limit + std::to_string(kProcessorSecondsBeforeHeader) + " s of processor time.\n"}},
        {"spinning threads ignoring SIGXCPU after the header, asking twice",
         SpinsAfterTheHeader,
         {over_limit + "6 s of processor time.\n"}},
#ifndef KERNPIX_SANITIZED  // no memory limit there: the sanitizers' shadow counts as data
        {"memory touched past the bound", TouchesMemoryPastItsBound, {kAborted}},
        // The sanitizer builds' filter allows these mappings and the calls below.
        {"shared memory touched past the bound",
         TouchesUncountedMemory<MAP_SHARED | MAP_ANONYMOUS>,
         {kStopped}},
        {"shared memory, validated flags",
         TouchesUncountedMemory<MAP_SHARED_VALIDATE | MAP_ANONYMOUS>,
         {kStopped}},
        {"grows-down memory touched past the bound",
         TouchesUncountedMemory<MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN>,
         {kStopped}},
        {"a mapping grown past the bound", GrowsAMapping, {kAborted}},
        {"other processes looked for by number", WalksOtherProcesses, {kAborted}},
        // Tiny stacks are too small for the sanitizers' run time.
        {"thousands of threads", StartsThousandsOfThreads, {tasks_bounded_here}},
#endif
        {"a result past its size bound",
         WritesPastItsSizeBound,
         {"File \"in.png\" not found: the image work crashed (Aborted).\n"}},
        {"a thread left running after the main one ended",
         LeavesAThreadBehind,
         {"File \"in.png\" not found: the image work ended but left a thread running.\n"}},
        {"an exit status the program never gives",
         EndsWithAnOddStatus,
         {"File \"in.png\" not found: the image work ended with status 3.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkRun run = Supervise(c.work);
        ExpectOneClearFailure(run, c.lines, Files(), ReadFile("filtered.tif"));
    }
}

#ifndef KERNPIX_SANITIZED  // the sanitizers' handler reports the overflow itself
// Whatever the caller's `ulimit -s`, the work's stack stops at 8 MiB.
TEST_F(HijackedDecoder, StackStopsAt8MiBUnderAnUnlimitedCaller) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined, the work runs without these limits, as before";
    }
    struct rlimit caller {};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &caller), 0);
    struct rlimit unlimited {
        RLIM_INFINITY, RLIM_INFINITY
    };
    if (setrlimit(RLIMIT_STACK, &unlimited) != 0) {
        GTEST_SKIP() << "this process cannot lift its own stack limit";
    }
    const WorkRun run = Supervise(GrowsItsStack);
    setrlimit(RLIMIT_STACK, &caller);
    ExpectOneClearFailure(run, {kOverflowed}, Files(), ReadFile("filtered.tif"));
}
#endif

// Needs forged before kernpix's survey runs (while the library identifies
// the file) give nothing past what a file of in.png's size can need: the
// real work then either filters the picture as it would have, or fails on
// its own limits; the work's own need is always answered.
TEST_F(HijackedDecoder, ForgedNeedsGiveNothingPastTheCeiling) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined, the work runs without these limits, as before";
    }
    const std::string too_large = "Cannot write \"filtered.tif\": File too large.\n";
    const struct {
        const char* what;
        ImageWork work;
        std::set<std::string> lines;  // empty: filtered as without the forgery
    } cases[] = {
        {"zeros, then the real work: no output allowed", ForgesZerosThenWorks, {too_large}},
        {"60000 x 60000, then the real work", ForgesAHugePictureThenWorks, {}},
        {"60000 x 60000, its answer taken, then the real work",
         ForgesAHugePictureAndTakesTheAnswer,
         {}},
#ifndef KERNPIX_SANITIZED  // no memory limit there: the sanitizers' shadow counts as data
        {"zeros, then 1 GB touched", ForgesZerosThenTouchesMemory, {kAborted}},
        {"60000 x 60000, then 1 GB touched", ForgesAHugePictureThenTouchesMemory, {kAborted}},
#endif
        {"zeros, then 2 GB written", ForgesZerosThenWrites, {kAborted}},
        {"60000 x 60000, then 2 GB written", ForgesAHugePictureThenWrites, {kAborted}},
        {"a flood of 100000 records",
         FloodsItsRecords,
         {"File \"in.png\" not found: the image work sent more than 16 records.\n"}},
    };
    const std::string unforged = [&] {
        const WorkRun run = Supervise(FilterImageFile);
        EXPECT_EQ(run.status, kExitWritten) << run.out;
        const std::string bytes = ReadFile("filtered.tif");
        std::ofstream("filtered.tif", std::ios::binary) << kPrevious;
        return bytes;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkRun run = Supervise(c.work);
        if (c.lines.empty()) {
            EXPECT_EQ(run.status, kExitWritten) << run.out;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(ReadFile("filtered.tif"), unforged);
            std::ofstream("filtered.tif", std::ios::binary) << kPrevious;
            EXPECT_LT(run.seconds, kMostSeconds);
        } else {
            ExpectOneClearFailure(run, c.lines, Files(), ReadFile("filtered.tif"));
        }
    }
}

TEST_F(HijackedDecoder, FloodOfMessagesIsCutAtItsBound) {
    const WorkRun run = Supervise(FloodsItsOutput);
    const std::string line = std::string(99, 'm') + "\n";
    std::string expected;
    while (expected.size() + line.size() <= kMostPrinted) {
        expected += line;
    }
    expected += line.substr(0, kMostPrinted - expected.size()) + "\n" + kPrintedTooMuch + kAborted;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, kExitImageFailed);
    EXPECT_LT(run.seconds, kMostSeconds);
}

// The channel of the answer closed by the work: the supervisor is not
// killed by SIGPIPE (status 141, no line) but ends the work. A work that has
// already ended by itself when its need is read keeps its own end.
TEST_F(HijackedDecoder, ClosedAnswerChannelEndsTheWork) {
    std::vector<Confinement> confinements = {Confinement::kNever};
    if (ConfinementWorksHere()) {
        confinements.push_back(Confinement::kWhereAvailable);
    }
    const struct {
        const char* what;
        ImageWork work;
        const char* line;
    } cases[] = {
        {"closes the channel, then asks", ClosesItsAnswersThenAsks,
         "File \"in.png\" not found: the image work closed the channel of its answers.\n"},
        {"asks, then ends at once", AsksThenEndsAtOnce,
         "Cannot write \"filtered.tif\": File too large.\n"},
    };
    for (const Confinement confinement : confinements) {
        SCOPED_TRACE(confinement == Confinement::kNever ? "unconfined" : "confined");
        confinement_ = confinement;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Which of the two comes first, the answer or the end, is up to
            // the scheduler: a few rounds meet both.
            for (int round = 0; round < 20; ++round) {
                ExpectOneClearFailure(Supervise(c.work), {c.line}, Files(),
                                      ReadFile("filtered.tif"));
            }
        }
    }
}

// What the work claims of itself does not choose the line: a crash after a
// forged writing stage, and exit statuses that the number cannot give.
TEST_F(HijackedDecoder, ClaimsOfTheWorkDoNotChooseTheLine) {
    const struct {
        const char* what;
        ImageWork work;
        const char* number;
        int status;
        std::string out;
    } cases[] = {
        {"a crash after a writing stage", ClaimsToWriteThenCrashes, "1", kExitImageFailed,
         kAborted},
        {"a usage error for a number that selects a filter", ClaimsAUsageError, "1",
         kExitImageFailed, "File \"in.png\" not found: the image work ended with status 2.\n"},
        {"a usage error for one that selects none", ClaimsAUsageError, "9", kExitUsage, ""},
        {"a result for a number that selects no filter", ClaimsAResult, "0", kExitImageFailed,
         "File \"in.png\" not found: the image work ended with status 0.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        number_ = c.number;
        const WorkRun run = Supervise(c.work);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(Files(), (std::set<std::string>{"in.png", "filtered.tif"}));
        EXPECT_EQ(ReadFile("filtered.tif"), kPrevious);
        EXPECT_LT(run.seconds, 6.0);
    }
}

// Whether this folder's file system keeps a hole of 4 MB without writing it.
bool MakesSparseFiles() {
    const char name[] = "sparse-probe";
    const int file = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    const bool sparse =
        file >= 0 && ftruncate(file, off_t{1} << 22) == 0 && lseek(file, 0, SEEK_HOLE) == 0;
    if (file >= 0) {
        close(file);
    }
    unlink(name);
    return sparse;
}

// Encoders that say they succeeded and hand back a file that is no TIFF,
// or one full of holes: refused, and the previous result kept.
TEST_F(HijackedDecoder, HandedBackFileIsCheckedBeforeItGetsItsName) {
    const struct {
        const char* what;
        ImageWork work;
        const char* out;
    } cases[] = {
        {"a shell script", HandsBackAScript,
         "Cannot write \"filtered.tif\": the image work handed back a file that is not a TIFF.\n"},
        {"a hole of 4 MB", HandsBackAHole,
         "Cannot write \"filtered.tif\": the image work handed back a file with holes.\n"},
    };
    ASSERT_EQ(sizeof kScript - 1, 34u);
    const bool sparse = MakesSparseFiles();
    for (const Confinement confinement : {Confinement::kWhereAvailable, Confinement::kNever}) {
        confinement_ = confinement;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.work == HandsBackAHole && !sparse) {
                continue;  // it would write 4 MB of zeros
            }
            const WorkRun run = Supervise(c.work);
            ExpectOneClearFailure(run, {c.out}, Files(), ReadFile("filtered.tif"));
        }
    }
}

// The legitimate work's result passes the same checks.
TEST_F(HijackedDecoder, RealResultIsPutInPlace) {
    const WorkRun run = Supervise(FilterImageFile);
    EXPECT_EQ(run.status, kExitWritten);
    EXPECT_EQ(run.out, "");
    const std::string written = ReadFile("filtered.tif");
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(written.substr(0, 4), std::string("II*\0", 4));
}

// Standard output on a pipe of one page that nobody reads: the supervisor
// still keeps its deadline and ends the work, drops what the caller did not
// take, and says so. The run is a process of its own, whose output the test
// reads only once it has said how the run ended.
TEST_F(HijackedDecoder, CallerThatDoesNotReadCannotStopTheWatch) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined, the work runs without a deadline, as before";
    }
    int out[2], told[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(told), 0);
    ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    std::fflush(stdout);
    const pid_t run = fork();
    if (run == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        close(told[0]);
        const unsigned char status = static_cast<unsigned char>(
            RunSupervised("in.png", "1", Confinement::kWhereAvailable, FillsThePipeThenSleeps));
        if (write(told[1], &status, 1) != 1) {
            _exit(100);
        }
        std::fflush(stdout);  // waits for the test to read
        _exit(0);
    }
    ASSERT_GT(run, 0);
    close(out[1]);
    close(told[1]);
    // The limit before the header, the backstop, the time to drain and 10 s
    // to spare.
    const int budget_ms = static_cast<int>(kProcessorSecondsBeforeHeader + 5 + 1 + 10) * 1000;
    pollfd waiting{told[0], POLLIN, 0};
    const int ready = poll(&waiting, 1, budget_ms);
    unsigned char status = 0xff;
    const bool said = ready == 1 && read(told[0], &status, 1) == 1;
    if (!said) {
        kill(run, SIGKILL);
    }
    std::string printed;
    char bytes[4096];
    for (ssize_t got; (got = read(out[0], bytes, sizeof bytes)) > 0;) {
        printed.append(bytes, static_cast<size_t>(got));
    }
    close(out[0]);
    close(told[0]);
    int raw = 0;
    ASSERT_EQ(waitpid(run, &raw, 0), run);
    ASSERT_TRUE(said) << "the run did not end within " << budget_ms / 1000 << " s";
    EXPECT_EQ(status, kExitImageFailed);
    const std::string end = std::string("\n") + kUnreadOutput +
                            "File \"in.png\" not found: the image work did not end within " +
                            std::to_string(kProcessorSecondsBeforeHeader + 5) + " s.\n";
    ASSERT_GT(printed.size(), end.size());
    EXPECT_EQ(printed.substr(printed.size() - end.size()), end);
    // Before it, the start of what the work printed.
    const std::string relayed = printed.substr(0, printed.size() - end.size());
    EXPECT_FALSE(relayed.empty());
    EXPECT_EQ(relayed.find_first_not_of("f\n"), std::string::npos);
    EXPECT_EQ(Files(), (std::set<std::string>{"in.png", "filtered.tif"}));
    EXPECT_EQ(ReadFile("filtered.tif"), kPrevious);
}

// On a terminal, no byte the work prints acts on it; kernpix's own line is
// as it is. Into a file the bytes pass unchanged.
TEST_F(HijackedDecoder, TerminalIsShownControlsNotGivenThem) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw_mode{};
    ASSERT_EQ(tcgetattr(terminal, &raw_mode), 0);
    cfmakeraw(&raw_mode);  // no line's end turned into "\r\n"
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw_mode), 0);
    std::fflush(stdout);
    const int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 100);
    dup2(terminal, STDOUT_FILENO);
    const int status = RunSupervised("in.png", "1", confinement_, PrintsEscapes);
    std::fflush(stdout);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(terminal);
    std::string shown;
    char bytes[4096];
    pollfd waiting{master, POLLIN, 0};
    while (poll(&waiting, 1, 200) == 1) {
        const ssize_t got = read(master, bytes, sizeof bytes);
        if (got <= 0) {
            break;
        }
        shown.append(bytes, static_cast<size_t>(got));
    }
    close(master);
    EXPECT_EQ(status, kExitImageFailed);
    EXPECT_EQ(shown, std::string("^[]0;owned^G^[[2J\xc4\x80.png \\x9b31m \\x9b8m\n") + kAborted);
    const WorkRun logged = Supervise(PrintsEscapes);
    EXPECT_EQ(logged.out, std::string(kEscapes) + kAborted);
}

// A wait that fails (poll(2) refusing more descriptors than RLIMIT_NOFILE,
// lowered under the running supervisor) is named, not taken for a deadline.
TEST_F(HijackedDecoder, FailedWaitSaysWhatFailed) {
    if (!ConfinementWorksHere()) {
        // No processor-time limit, so no tick: the wait would not be
        // asked again while the work sleeps.
        GTEST_SKIP() << "unconfined, the supervisor waits without a tick";
    }
    const fs::path said = root_ / "said.txt";
    std::fflush(stdout);
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        const int file = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
        const int status =
            RunSupervised("in.png", "1", Confinement::kWhereAvailable, TellsItsNumberThenSleeps);
        std::fflush(stdout);
        _exit(status);
    }
    ASSERT_GT(supervisor, 0);
    pid_t work = 0;
    for (int i = 0; i < 500 && work == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        work = std::atoi(ReadFile(said).c_str());
    }
    EXPECT_GT(work, 0);
    const struct rlimit two { 2, 2 };
    EXPECT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &two, nullptr), 0);
    int raw = 0;
    ASSERT_EQ(waitpid(supervisor, &raw, 0), supervisor);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), kExitImageFailed);
    EXPECT_EQ(ReadFile(said), std::to_string(work) +
                                  "\nFile \"in.png\" not found: the image work could not be "
                                  "watched: Invalid argument.\n");
    EXPECT_EQ(Files(), (std::set<std::string>{"in.png", "filtered.tif"}));
    EXPECT_EQ(ReadFile("filtered.tif"), kPrevious);
}

// SIGKILL of the supervisor: the work does not outlive it, and leaves no file.
TEST_F(HijackedDecoder, DiesWithItsSupervisor) {
    const fs::path said = root_ / "said.txt";
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        const int file = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
        RunSupervised(
            "in.png", "1", Confinement::kWhereAvailable,
            [](const char*, std::FILE*, const char*, std::FILE*, int, const WorkReports&) -> int {
                std::printf("%d\n", static_cast<int>(getpid()));
                std::fflush(stdout);
                SleepForever();
                return 0;
            });
        _exit(0);
    }
    ASSERT_GT(supervisor, 0);
    pid_t work = 0;
    for (int i = 0; i < 200 && work == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        work = std::atoi(ReadFile(said).c_str());
    }
    ASSERT_GT(work, 0);
    kill(supervisor, SIGKILL);
    int raw = 0;
    ASSERT_EQ(waitpid(supervisor, &raw, 0), supervisor);
    // Gone, or a zombie waiting for whoever reaps orphans.
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        const std::string stat = ReadFile("/proc/" + std::to_string(work) + "/stat");
        const size_t closing = stat.rfind(')');
        gone = stat.empty() || (closing != std::string::npos && stat.substr(closing + 2, 1) == "Z");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // The output file had no name yet: nothing is left behind.
    EXPECT_EQ(Files(), (std::set<std::string>{"in.png", "filtered.tif"}));
    EXPECT_EQ(ReadFile("filtered.tif"), kPrevious);
}

// ---- The real binary ------------------------------------------------------

// Started with standard input and output closed (`<&- >&-`): the library's
// messages must not land in filtered.tif.
TEST_F(EndToEnd, StartedWithClosedStandardDescriptors) {
    const Bitmap colour = MakeRandomBitmap(33, 21, 24, 23);
    Save(colour.get(), FIF_JPEG, "cut.jpg");
    fs::resize_file(work_ / "cut.jpg", fs::file_size(work_ / "cut.jpg") * 2 / 3);
    const std::string command = "cd " + Quote(work_.string()) + " && exec " +
                                Quote(KERNPIX_BINARY) + " cut.jpg 1 <&- >&- 2>&-";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    const Bitmap output = LoadOutput();
    ASSERT_NE(output.get(), nullptr);
    const std::string bytes = ReadFile(work_ / "filtered.tif");
    EXPECT_EQ(bytes.find("Premature end of JPEG file"), std::string::npos);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"cut.jpg", "filtered.tif"}));
}

// Too few descriptors for the pipes: the reason, not a load failure.
TEST_F(EndToEnd, PipeThatCannotBeMadeIsNamed) {
    Save(MakeRandomBitmap(7, 5, 8, 17).get(), FIF_PNG, "in.png");
    // Set after the shell's redirections, which need descriptors of their own.
    const std::string command = "cd " + Quote(work_.string()) + " && exec prlimit --nofile=8 " +
                                Quote(KERNPIX_BINARY) + " in.png 1 >" +
                                Quote((root_ / "stdout").string()) + " 2>" +
                                Quote((root_ / "stderr").string()) + " </dev/null";
    const Outcome run = Finish(std::system(command.c_str()));
    ExpectOutcome(run, 1, "Cannot start the image work: Too many open files.\n");
    EXPECT_EQ(WorkFiles(), std::set<std::string>{"in.png"});
}

}  // namespace
