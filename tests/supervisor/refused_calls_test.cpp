// The supervised run on a system that refuses it a call, played by a
// seccomp filter installed in a process of the test's own that then runs
// the supervisor (RunSupervised) and its child: no pidfd_open (older
// kernels, valgrind), so that the watch learns of the child's end by
// waitid; limits the supervisor cannot put in force for the child; a limit
// the child cannot set for itself before the header. Each run must end
// with the status and the line it ends with anywhere else, or with the one
// that names what failed, within seconds, the previous result kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "confinement/confinement.h"
#include "end_to_end_fixture.h"
#include "freeimage/library_messages.h"
#include "image_work/image_work.h"
#include "protocol/exit_status.h"
#include "scratch_folder.h"
#include "supervisor/supervised_run.h"
#include "test_images.h"
#ifdef KERNPIX_HAVE_SECCOMP
#include "refused_calls.h"
#endif

namespace {

const char kPrevious[] = "the previous filtered.tif\n";
const char kAborted[] = "File \"in.png\" not found: the image work crashed (Aborted).\n";
const char kStatusThree[] = "File \"in.png\" not found: the image work ended with status 3.\n";
// Far past what any run here takes, however loaded the machine: a run
// whose end went unseen would go on for good (unconfined) or until its
// backstop, whose line the test would then read.
constexpr int kMostSeconds = 60;

// ---- The works -----------------------------------------------------------

int EndsWithStatusThree(const char*, std::FILE*, const char*, std::FILE*, int,
                        const WorkReports& reports) {
    reports.stage(kStageReading, reports.context);
    return 3;
}

int PrintsThenAborts(const char*, std::FILE*, const char*, std::FILE*, int,
                     const WorkReports& reports) {
    reports.stage(kStageReading, reports.context);
    std::printf("a decoder's last words\n");
    std::fflush(stdout);
    std::abort();
}

// Closes its standard output and error and the report pipe, then takes a
// moment before it ends: the supervisor then has no pipe left to hear the
// end from.
int ClosesEveryPipeThenEnds(const char*, std::FILE*, const char*, std::FILE*, int,
                            const WorkReports& reports) {
    reports.stage(kStageReading, reports.context);
    std::fflush(stdout);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    close(5);  // the report pipe
    const timespec moment{0, 300 * 1000 * 1000};
    nanosleep(&moment, nullptr);
    return 3;
}

// ---- The caller's side ---------------------------------------------------

class RefusedCalls : public testing::Test {
protected:
    void SetUp() override {
        FreeImage_SetOutputMessage(ReportLibraryMessage);
        const ScratchFolder scratch = EnterScratchFolder("kernpix-rc-");
        ASSERT_FALSE(scratch.root.empty());
        root_ = scratch.root;
        previous_folder_ = scratch.previous;
        ASSERT_TRUE(FreeImage_Save(FIF_PNG, MakeRandomBitmap(13, 11, 24, 5).get(), "in.png", 0));
        WriteFile("filtered.tif", kPrevious);
    }
    void TearDown() override {
        LeaveScratchFolder({root_, previous_folder_});
    }

#ifdef KERNPIX_HAVE_SECCOMP
    // Runs the supervisor over in.png with `work` in the child, in a process
    // of its own where `calls` are refused; `check` is a call that must
    // then fail with `check_error` (-1 for none), for proof that the filter
    // holds. Its standard output and error are the outcome's.
    Outcome SuperviseRefusing(const std::vector<RefusedCall>& calls, Confinement confinement,
                              ImageWork work, long check = -1, int check_error = 0) {
        const fs::path out = root_ / "stdout";
        const fs::path err = root_ / "stderr";
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t supervisor = fork();
        if (supervisor == 0) {
            const int out_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out_file, STDOUT_FILENO);
            dup2(err_file, STDERR_FILENO);
            close(out_file);
            close(err_file);
            if (!RefuseCalls(calls.data(), static_cast<int>(calls.size()))) {
                _exit(100);
            }
            if (check >= 0 && (syscall(check, getpid(), 0) != -1 || errno != check_error)) {
                _exit(101);
            }
            const int status = RunSupervised("in.png", "1", confinement, work);
            std::fflush(stdout);
            _exit(status);
        }
        EXPECT_GT(supervisor, 0);
        int raw = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kMostSeconds);
        while (waitpid(supervisor, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(supervisor, SIGKILL);
                waitpid(supervisor, &raw, 0);
                ADD_FAILURE() << "the run did not end within " << kMostSeconds << " s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(WIFEXITED(raw));
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
    }
#endif

    // The confinements a run is tried under here: unconfined always, and
    // confined where the system can confine.
    static std::vector<Confinement> Confinements() {
        std::vector<Confinement> confinements = {Confinement::kNever};
        if (ConfinementWorksHere()) {
            confinements.push_back(Confinement::kWhereAvailable);
        }
        return confinements;
    }

    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(".")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Status 1, `line` alone on standard output, the previous result kept.
    void ExpectFailure(const Outcome& run, const std::string& line) {
        EXPECT_EQ(run.status, kExitImageFailed);
        EXPECT_EQ(run.out, line);
        EXPECT_EQ(Files(), (std::set<std::string>{"in.png", "filtered.tif"}));
        EXPECT_EQ(ReadFile("filtered.tif"), kPrevious);
    }

    fs::path root_;
    fs::path previous_folder_;
};

#ifdef KERNPIX_HAVE_SECCOMP
// pidfd_open answers as a kernel without it does.
const std::vector<RefusedCall> kNoPidfd = {{SYS_pidfd_open, ENOSYS, 0, {}}};
#endif

// Without a pidfd the watch asks waitid on each round: every way a work
// ends is seen, and said as with one.
TEST_F(RefusedCalls, RunWithoutPidfdEndsAsWithOne) {
#ifndef KERNPIX_HAVE_SECCOMP
    GTEST_SKIP() << "no seccomp filter to refuse pidfd_open with";
#else
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    }
    const struct {
        const char* what;
        ImageWork work;
        std::string out;
    } cases[] = {
        {"an odd status", EndsWithStatusThree, kStatusThree},
        {"a crash, after a line", PrintsThenAborts,
         std::string("a decoder's last words\n") + kAborted},
        {"every pipe closed, then an odd status", ClosesEveryPipeThenEnds, kStatusThree},
    };
    for (const Confinement confinement : Confinements()) {
        SCOPED_TRACE(confinement == Confinement::kNever ? "unconfined" : "confined");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Outcome run =
                SuperviseRefusing(kNoPidfd, confinement, c.work, SYS_pidfd_open, ENOSYS);
            ExpectFailure(run, c.out);
            EXPECT_EQ(run.err, "");
        }
        SCOPED_TRACE("the real work");
        const Outcome run =
            SuperviseRefusing(kNoPidfd, confinement, FilterImageFile, SYS_pidfd_open, ENOSYS);
        EXPECT_EQ(run.status, kExitWritten);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const std::string written = ReadFile("filtered.tif");
        ASSERT_GE(written.size(), 4u);
        EXPECT_EQ(written.substr(0, 4), std::string("II*\0", 4));
        WriteFile("filtered.tif", kPrevious);
    }
#endif
}

// The supervisor may not set another process's limits (prlimit on the
// child refused): the work's picture gets no limits, so it is ended.
TEST_F(RefusedCalls, LimitsThatCannotBeSetEndTheWork) {
#ifndef KERNPIX_HAVE_SECCOMP
    GTEST_SKIP() << "no seccomp filter to refuse prlimit with";
#else
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    }
    const std::vector<RefusedCall> others_limits = {
        {SYS_prlimit64, EPERM, 1, {{ArgumentCheck::kWithBits, 0, 0xffffffffu, nullptr, 0}}}};
    for (const Confinement confinement : Confinements()) {
        SCOPED_TRACE(confinement == Confinement::kNever ? "unconfined" : "confined");
        const Outcome run = SuperviseRefusing(others_limits, confinement, FilterImageFile);
        ExpectFailure(run,
                      "File \"in.png\" not found: the limits for the image work could not "
                      "be set.\n");
        EXPECT_EQ(run.err, "");
    }
#endif
}

// The child may not set its own processor-time limit before the header:
// it stops before the work runs, and says why.
TEST_F(RefusedCalls, ChildThatCannotSetItsLimitStops) {
#ifndef KERNPIX_HAVE_SECCOMP
    GTEST_SKIP() << "no seccomp filter to refuse setrlimit with";
#else
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    }
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "unconfined, the child sets no limit before the header";
    }
    static const int processor_time[] = {RLIMIT_CPU};
    const std::vector<RefusedCall> own_limit = {
        {SYS_prlimit64,
         EPERM,
         2,
         {{ArgumentCheck::kMaskedOneOf, 1, 0xffffffffu, processor_time, 1},
          {ArgumentCheck::kWithBits, 2, 0xffffffffu, nullptr, 0}}}};
    const Outcome run = SuperviseRefusing(own_limit, Confinement::kWhereAvailable, FilterImageFile);
    ExpectFailure(run, kAborted);
    EXPECT_EQ(run.err,
              "kernpix: the image work cannot be confined: its processor-time limit could not be "
              "set\n");
#endif
}

// No process can be started (fork's clone refused, as at a task limit):
// the run says so, and leaves no temporary output behind.
TEST_F(RefusedCalls, WorkThatCannotBeStartedIsNamed) {
#ifndef KERNPIX_HAVE_SECCOMP
    GTEST_SKIP() << "no seccomp filter to refuse clone with";
#else
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    }
    std::vector<RefusedCall> no_process = {{SYS_clone, EAGAIN, 0, {}}};
#ifdef SYS_clone3
    no_process.push_back(RefusedCall{SYS_clone3, EAGAIN, 0, {}});
#endif
    const Outcome run =
        SuperviseRefusing(no_process, Confinement::kWhereAvailable, FilterImageFile);
    ExpectFailure(run, "Cannot start the image work: Resource temporarily unavailable.\n");
    EXPECT_EQ(run.err, "");
#endif
}

}  // namespace
