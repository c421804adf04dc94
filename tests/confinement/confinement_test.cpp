// The confined image work in this process: what its system-call filter stops,
// how a child that crashes, aborts or spins is reported, and that the
// confined and the unconfined work give the same bytes and messages. Each run
// forks the image work from this process, in a fresh folder.
#include "confinement/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "filter/catalogue.h"
#include "freeimage/library_messages.h"
#include "protocol/exit_status.h"
#include "scratch_folder.h"
#include "supervisor/supervised_run.h"
#include "test_images.h"

namespace {

namespace fs = std::filesystem;

const char kPrevious[] = "the previous filtered.tif\n";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct WorkRun {
    int status;
    std::string out;
};

class ConfinedWork : public testing::Test {
protected:
    void SetUp() override {
        FreeImage_SetOutputMessage(ReportLibraryMessage);
        SilenceLibtiffConsole();
        const ScratchFolder scratch = EnterScratchFolder("kernpix-cw-");
        ASSERT_FALSE(scratch.root.empty());
        root_ = scratch.root;
        previous_folder_ = scratch.previous;
        source_ = MakeRandomBitmap(13, 11, 24, 5);
        ASSERT_TRUE(FreeImage_Save(FIF_PNG, source_.get(), "in.png", 0));
        std::ofstream("filtered.tif", std::ios::binary) << kPrevious;
    }
    void TearDown() override {
        LeaveScratchFolder({root_, previous_folder_});
    }

    // Runs the supervisor over in.png with `work` in the child; stdout is
    // captured in a file.
    WorkRun Supervise(ImageWork work, Confinement confinement, const char* input = "in.png",
                  const char* number = "1") {
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const fs::path captured = root_ / "stdout";
        const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
        const int status = RunSupervised(input, number, confinement, work);
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        return WorkRun{status, ReadFile(captured)};
    }

    std::set<std::string> Files() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(".")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Nothing made, moved or removed; the previous result kept.
    void ExpectFolderUntouched() {
        EXPECT_EQ(Files(), (std::set<std::string>{"in.png", "filtered.tif"}));
        EXPECT_EQ(ReadFile("filtered.tif"), kPrevious);
    }

    fs::path root_;
    fs::path previous_folder_;
    Bitmap source_{nullptr, FreeImage_Unload};
};

void Reading(const WorkReports& reports) {
    reports.stage(kStageReading, reports.context);
}

void Writing(const WorkReports& reports) {
    reports.stage(kStageReading, reports.context);
    reports.stage(kStageWriting, reports.context);
}

// A work that tells its supervisor it is reading, then makes `Attempt` on
// its input and ends with the status that returns: the harms below are
// each one such attempt.
template <int (*Attempt)(std::FILE* input)>
int WhileReading(const char*, std::FILE* input, const char*, std::FILE*, int,
                 const WorkReports& reports) {
    Reading(reports);
    return Attempt(input);
}

int OpensForWriting(std::FILE*) {
    return open("written.txt", O_WRONLY | O_CREAT, 0600) >= 0 ? 0 : 3;
}

int StartsAProgram(std::FILE*) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    return 3;
}

int OpensASocket(std::FILE*) {
    return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 3;
}

int RemovesTheInput(std::FILE*) {
    return unlink("in.png") == 0 ? 0 : 3;
}

int RenamesTheInput(std::FILE*) {
    return rename("in.png", "moved.png") == 0 ? 0 : 3;
}

#ifndef KERNPIX_SANITIZED  // the sanitizer builds' filter does not look at these
// The filter looks a call's number up in a search over the allowed ones: a
// number between two of them, and one past the highest, must meet the
// default, not a neighbour's rule.
int AsksForItsParent(std::FILE*) {
    return syscall(SYS_getppid) > 0 ? 0 : 3;
}

int CallsPastEveryNumber(std::FILE*) {
    syscall(4000);
    return 3;
}

// What only the strict filter checks: the arguments of calls it allows.
int MapsExecutableMemory(std::FILE*) {
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory != MAP_FAILED ? 0 : 3;
}

int StartsAProcess(std::FILE*) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    return pid > 0 ? 0 : 3;
}

int WritesToAnotherDescriptor(std::FILE*) {
    return write(123, "x", 1) == 1 ? 0 : 3;
}

// The kernel reads a descriptor as 32 bits: stdout with bits set above them
// is stdout, so the filter must look at all 64.
int WritesToStdoutWithHighBits(std::FILE*) {
    const long descriptor = (1L << 32) | STDOUT_FILENO;
    return syscall(SYS_write, descriptor, "", 0) == 0 ? 0 : 3;
}

#ifdef __x86_64__
// The x32 interface numbers calls its own way; none of it is allowed.
int CallsThroughX32(std::FILE*) {
    return syscall(0x40000000L | SYS_getpid) >= 0 ? 0 : 3;
}
#endif

// A read-only open is refused, not punished: exits 4 when refused with EACCES
// (a status the program never gives: the supervisor names it).
int OpensForReading(std::FILE*) {
    const int descriptor = open("in.png", O_RDONLY);
    return descriptor < 0 && errno == EACCES ? 4 : 3;
}

// A decoder taken over by a crafted file, trying what the caller's shell
// lets it reach: a descriptor it inherited (`3<secret` or `3<>victim`), its
// standard input and output. Each call would succeed unconfined (the works
// return 3 then); confined, each ends the process.
int held_file = -1;  // opened read-write by the test, inherited by the work

int ReadsAHeldFile(std::FILE*) {
    char byte;
    return read(held_file, &byte, 1) >= 0 ? 3 : 5;
}

int PreadsAHeldFile(std::FILE*) {
    char byte;
    return pread(held_file, &byte, 1, 0) >= 0 ? 3 : 5;
}

int SeeksStandardInput(std::FILE*) {
    return lseek(STDIN_FILENO, 0, SEEK_SET) >= 0 ? 3 : 5;
}

// The caller's log: seeking standard output would let a write land over
// what came before.
int SeeksStandardOutput(std::FILE*) {
    return lseek(STDOUT_FILENO, 0, SEEK_SET) >= 0 ? 3 : 5;
}

int StatsAHeldFile(std::FILE*) {
    struct stat file {};
    return syscall(SYS_fstat, held_file, &file) == 0 ? 3 : 5;
}

int MapsAHeldFileShared(std::FILE*) {
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, held_file, 0);
    return memory != MAP_FAILED ? 3 : 5;
}

// Even the input, which it may read, is never mapped: no decoder does.
int MapsTheInput(std::FILE* input) {
    void* memory = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(input), 0);
    return memory != MAP_FAILED ? 3 : 5;
}

// A thread in a new user namespace: the kernel refuses one (EINVAL), but
// the filter must not let the call reach it.
int StartsAThreadInANamespace(std::FILE*) {
    const long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                       CLONE_SYSVSEM | CLONE_NEWUSER;
    return syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr) >= 0 ? 3 : 5;
}

// Works that say on stdout whether a call was allowed or refused, and why.
int Tell(long result) {
    if (result < 0) {
        std::printf("refused: %s\n", std::strerror(errno));
    } else {
        std::printf("allowed\n");
    }
    return kExitImageFailed;
}

int StatsAFileByName(std::FILE*) {
    struct stat file {};
    return Tell(stat("/etc/passwd", &file));
}

int StatsTheInputThroughTheLibrary(std::FILE* input) {
    struct stat file {};
    return Tell(fstat(fileno(input), &file));
}

int GivesOddMemoryAdvice(std::FILE*) {
    static char page[8192] __attribute__((aligned(4096)));
    return Tell(madvise(page, 4096, MADV_COLD));
}

// What the decoders need stays allowed.
int ReadsSeeksAndStatsTheInput(std::FILE* input) {
    char bytes[8];
    struct stat file {};
    const int descriptor = fileno(input);
    const bool all = read(descriptor, bytes, sizeof bytes) == 8 &&
                     pread(descriptor, bytes, 4, 1) == 4 && lseek(descriptor, 0, SEEK_END) > 0 &&
                     syscall(SYS_fstat, descriptor, &file) == 0 && file.st_size > 8;
    return Tell(all ? 0 : -1);
}

int AllocatesAndGivesBackMemory(std::FILE*) {
    const size_t size = 1 << 20;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char random[16];
    const bool all = memory != MAP_FAILED && madvise(memory, size, MADV_DONTNEED) == 0 &&
                     mprotect(memory, size, PROT_READ) == 0 && munmap(memory, size) == 0 &&
                     getrandom(random, sizeof random, 0) == sizeof random;
    return Tell(all ? 0 : -1);
}

#endif

TEST_F(ConfinedWork, FilterStopsWhatTheImageWorkMustNotDo) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "this system does not let a process install a system-call filter";
    }
    // Each harm: stopped at the call, one line, the folder as it was.
    const auto expect_stopped = [this](const char* what, ImageWork work) {
        SCOPED_TRACE(what);
        const WorkRun run = Supervise(work, Confinement::kWhereAvailable);
        EXPECT_EQ(run.out,
                  "File \"in.png\" not found: the image work was stopped for a forbidden "
                  "system call.\n");
        EXPECT_EQ(run.status, kExitImageFailed);
        ExpectFolderUntouched();
    };
    struct Harm {
        const char* what;
        ImageWork work;
    };
    const Harm cases[] = {
        {"open for writing", WhileReading<OpensForWriting>},
        {"execve", WhileReading<StartsAProgram>},
        {"socket", WhileReading<OpensASocket>},
        {"unlink", WhileReading<RemovesTheInput>},
        {"rename", WhileReading<RenamesTheInput>},
    };
    for (const Harm& c : cases) {
        expect_stopped(c.what, c.work);
    }
#ifndef KERNPIX_SANITIZED  // the sanitizers' run time must read files of its own
    const Harm argument_cases[] = {
        {"a call between two allowed numbers", WhileReading<AsksForItsParent>},
        {"a call past every number", WhileReading<CallsPastEveryNumber>},
        {"executable memory", WhileReading<MapsExecutableMemory>},
        {"fork", WhileReading<StartsAProcess>},
        {"write to a descriptor not given", WhileReading<WritesToAnotherDescriptor>},
        {"write to stdout with high bits set", WhileReading<WritesToStdoutWithHighBits>},
#ifdef __x86_64__
        {"x32 call", WhileReading<CallsThroughX32>},
#endif
        {"read of an inherited descriptor", WhileReading<ReadsAHeldFile>},
        {"pread of an inherited descriptor", WhileReading<PreadsAHeldFile>},
        {"lseek of standard input", WhileReading<SeeksStandardInput>},
        {"lseek of standard output", WhileReading<SeeksStandardOutput>},
        {"fstat of an inherited descriptor", WhileReading<StatsAHeldFile>},
        {"shared map of an inherited descriptor", WhileReading<MapsAHeldFileShared>},
        {"map of the input", WhileReading<MapsTheInput>},
        {"thread in a new user namespace", WhileReading<StartsAThreadInANamespace>},
    };
    // Above the numbers the work's own descriptors take in the child (0 to 6),
    // so that the call names a descriptor the work was not given.
    const int opened = open((root_ / "victim.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(opened, 0);
    held_file = fcntl(opened, F_DUPFD, 20);
    close(opened);
    ASSERT_GE(held_file, 20);
    ASSERT_EQ(write(held_file, "the caller's own file\n", 22), 22);
    for (const Harm& c : argument_cases) {
        expect_stopped(c.what, c.work);
    }
    close(held_file);
    EXPECT_EQ(ReadFile(root_ / "victim.txt"), "the caller's own file\n");
    const WorkRun run = Supervise(WhileReading<OpensForReading>, Confinement::kWhereAvailable);
    EXPECT_EQ(run.out, "File \"in.png\" not found: the image work ended with status 4.\n");
    EXPECT_EQ(run.status, kExitImageFailed);
    ExpectFolderUntouched();

    const std::string refused = std::string("refused: ") + std::strerror(EACCES) + "\n";
    const struct {
        const char* what;
        ImageWork work;
        std::string out;
    } answered_cases[] = {
        {"stat by name", WhileReading<StatsAFileByName>, refused},
        // glibc's fstat names the descriptor with an empty path, which a
        // filter cannot tell from a name: refused too.
        {"fstat through the C library", WhileReading<StatsTheInputThroughTheLibrary>, refused},
        {"odd memory advice", WhileReading<GivesOddMemoryAdvice>,
         std::string("refused: ") + std::strerror(EINVAL) + "\n"},
        {"reading, seeking and fstat of the input", WhileReading<ReadsSeeksAndStatsTheInput>,
         "allowed\n"},
        {"anonymous memory, advice and randomness", WhileReading<AllocatesAndGivesBackMemory>,
         "allowed\n"},
    };
    for (const auto& c : answered_cases) {
        SCOPED_TRACE(c.what);
        const WorkRun answered = Supervise(c.work, Confinement::kWhereAvailable);
        EXPECT_EQ(answered.out, c.out);
        EXPECT_EQ(answered.status, kExitImageFailed);
        ExpectFolderUntouched();
    }
#endif
}

// A system that takes a trivial filter (allow everything) must take the image
// work's: otherwise the work would quietly go on unconfined, and every test
// above would skip.
TEST(Confinement, WorksWhereverTheSystemTakesAFilter) {
#if !defined(KERNPIX_HAVE_SECCOMP) || !(defined(__x86_64__) || defined(__aarch64__))
    GTEST_SKIP() << "built without confinement";
#endif
    const pid_t pid = fork();
    if (pid == 0) {
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program{1, &allow};
        _exit(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0
                  ? 0
                  : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
        GTEST_SKIP() << "this system does not let a process install a system-call filter";
    }
    EXPECT_TRUE(ConfinementWorksHere());
}

int CrashesReading(std::FILE*) {
    std::printf("a message printed just before the crash\n");
    std::raise(SIGSEGV);
    return 3;
}

int AbortsReading(std::FILE*) {
    std::abort();
}

int CrashesWriting(const char*, std::FILE*, const char*, std::FILE* output, int,
                   const WorkReports& reports) {
    Writing(reports);
    std::fputs("half a TIFF", output);
    std::fflush(output);
    std::raise(SIGSEGV);
    return 3;
}

int AbortsWriting(const char*, std::FILE*, const char*, std::FILE*, int,
                  const WorkReports& reports) {
    Writing(reports);
    std::abort();
}

// A crash or an abort in either stage: one line in the program's style, after
// whatever was printed before it, status 1, the previous result kept, and
// the same whether the work was confined or not.
TEST_F(ConfinedWork, CrashOrAbortIsOneClearFailure) {
#ifdef KERNPIX_SANITIZED
    GTEST_SKIP() << "AddressSanitizer takes over SIGSEGV and reports it itself";
#endif
    const struct {
        const char* what;
        ImageWork work;
        const char* out;
    } cases[] = {
        {"crash while reading", WhileReading<CrashesReading>,
         "a message printed just before the crash\n"
         "File \"in.png\" not found: the image work crashed (Segmentation fault).\n"},
        {"abort while reading", WhileReading<AbortsReading>,
         "File \"in.png\" not found: the image work crashed (Aborted).\n"},
        {"crash while writing", CrashesWriting,
         "File \"in.png\" not found: the image work crashed (Segmentation fault).\n"},
        {"abort while writing", AbortsWriting,
         "File \"in.png\" not found: the image work crashed (Aborted).\n"},
    };
    for (const Confinement confinement : {Confinement::kWhereAvailable, Confinement::kNever}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const WorkRun run = Supervise(c.work, confinement);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.status, kExitImageFailed);
            ExpectFolderUntouched();
        }
    }
}

int SpinsForever(std::FILE*) {
    for (volatile unsigned long turns = 0;; turns = turns + 1) {
    }
}

TEST_F(ConfinedWork, EndlessLoopIsStoppedByTheProcessorTimeLimit) {
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined, the work runs without a limit, as before";
    }
    // No header was read: the limit before the header holds.
    const unsigned long long limit = kProcessorSecondsBeforeHeader;
    const WorkRun run = Supervise(WhileReading<SpinsForever>, Confinement::kWhereAvailable);
    EXPECT_EQ(run.out, "File \"in.png\" not found: the image work went past its limit of " +
                           std::to_string(limit) + " s of processor time.\n");
    EXPECT_EQ(run.status, kExitImageFailed);
    ExpectFolderUntouched();
}

// Every format the library writes, at both depths where it has them, and the
// failures: the confined and the unconfined work print the same bytes, end
// with the same status and write the same file, whose pixels are the
// filter's over what the library loads in this process.
TEST_F(ConfinedWork, ConfinedAndUnconfinedWorkGiveTheSameResult) {
    const Bitmap colour = MakeRandomBitmap(48, 48, 24, 41);
    const Bitmap grey = MakeRandomBitmap(48, 48, 8, 42);
    // Wide (512 pixels or more) and smooth enough that lossy WebP's loop
    // filter runs on a second thread.
    const Bitmap smooth = MakeBitmap(520, 24, 24);
    for (int y = 0; y < 24; ++y) {
        BYTE* row = FreeImage_GetScanLine(smooth.get(), y);
        for (int x = 0; x < 520; ++x) {
            row[3 * x] = static_cast<BYTE>(x / 3);
            row[3 * x + 1] = static_cast<BYTE>(8 * y);
            row[3 * x + 2] = static_cast<BYTE>(x + y);
        }
    }
    const struct {
        const char* name;
        FIBITMAP* bitmap;
        FREE_IMAGE_FORMAT format;
    } samples[] = {
        {"c.png", colour.get(), FIF_PNG},   {"g.png", grey.get(), FIF_PNG},
        {"c.bmp", colour.get(), FIF_BMP},   {"g.bmp", grey.get(), FIF_BMP},
        {"c.tif", colour.get(), FIF_TIFF},  {"g.tif", grey.get(), FIF_TIFF},
        {"c.jpg", colour.get(), FIF_JPEG},  {"g.jpg", grey.get(), FIF_JPEG},
        {"g.gif", grey.get(), FIF_GIF},     {"c.tga", colour.get(), FIF_TARGA},
        {"c.ppm", colour.get(), FIF_PPMRAW}, {"g.pgm", grey.get(), FIF_PGMRAW},
        {"c.j2k", colour.get(), FIF_J2K},   {"c.jp2", colour.get(), FIF_JP2},
        {"c.webp", colour.get(), FIF_WEBP}, {"smooth.webp", smooth.get(), FIF_WEBP},
        {"c.ico", colour.get(), FIF_ICO},
        {"c.xpm", colour.get(), FIF_XPM},
#ifndef KERNPIX_SANITIZED  // the library's PSD writer leaks a block
        {"c.psd", colour.get(), FIF_PSD},
#endif
    };
    std::vector<std::string> names = {"missing.png", "notes.txt", "cut.png", "in.png"};
    for (const auto& sample : samples) {
        ASSERT_TRUE(FreeImage_Save(sample.format, sample.bitmap, sample.name, 0)) << sample.name;
        names.push_back(sample.name);
    }
    std::ofstream("notes.txt") << "not an image\n";
    const std::string png = ReadFile("c.png");
    std::ofstream("cut.png", std::ios::binary) << png.substr(0, png.size() / 2);

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<WorkRun> runs;
        std::vector<std::string> outputs;
        for (const Confinement confinement :
             {Confinement::kWhereAvailable, Confinement::kNever}) {
            fs::remove("filtered.tif");
            runs.push_back(Supervise(FilterImageFile, confinement, name.c_str(), "3"));
            outputs.push_back(ReadFile("filtered.tif"));
        }
        EXPECT_EQ(runs[0].out, runs[1].out);
        EXPECT_EQ(runs[0].status, runs[1].status);
        EXPECT_EQ(outputs[0], outputs[1]);
        if (runs[0].status == kExitWritten) {
            const Bitmap loaded = Own(FreeImage_Load(FreeImage_GetFileType(name.c_str(), 0),
                                                     name.c_str(), 0));
            const Bitmap expected = Own(ApplyNumberedFilter(loaded.get(), 3));
            const Bitmap written = Own(FreeImage_Load(FIF_TIFF, "filtered.tif", 0));
            ExpectSamePixels(expected.get(), written.get());
        }
    }
    for (const std::string& name : Files()) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

}  // namespace
