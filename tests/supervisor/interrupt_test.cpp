// Runs of the real kernpix binary that are stopped part-way: by SIGINT,
// SIGTERM, SIGHUP or any other signal whose default action ends a process,
// while the input loads or while filtered.tif is written.
// A stopped run prints nothing, ends by the signal it was sent, leaves the
// previous filtered.tif byte for byte as it was and no other file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "end_to_end_fixture.h"
#include "handmade_images.h"
#include "test_images.h"
#include "unnamed_files.h"

namespace {

const char kPrevious[] = "the previous filtered.tif\n";

struct SignalCase {
    int number;
    const char* name;
};
const SignalCase kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
const SignalCase kEveryTerminatingSignal[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
    {SIGXCPU, "SIGXCPU"}, {SIGRTMIN, "SIGRTMIN"},
};

// `err` less the line that qemu-user prints when the program it runs dies by
// a signal that dumps core (the emulated test runs); anything else stays.
std::string WithoutEmulatorNotes(const std::string& err) {
    const std::string note = "qemu: uncaught target signal ";
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(note, 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

class Interrupted : public EndToEnd {
protected:
    // Polls `ready` until it holds; false once `pid` has ended (its raw wait
    // status is then in *raw) or after a minute.
    bool WaitWhileRunning(pid_t pid, const std::function<bool()>& ready, int* raw) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) {
                return true;
            }
            if (waitpid(pid, raw, WNOHANG) == pid) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // The size of the output file that `pid` holds in the work folder, or -1
    // while it holds none. Until it is put in place the file has no name
    // (/proc shows "#<inode> (deleted)"), or filtered.tif.XXXXXXXX.part where
    // the file system cannot make an unnamed one.
    long long HeldOutputSize(pid_t pid) {
        const fs::path folder = fs::canonical(work_);
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            const fs::path target = fs::read_symlink(entry.path(), error);
            const std::string name = target.filename().string();
            struct stat file {};
            if (!error && target.parent_path() == folder &&
                (name.rfind('#', 0) == 0 || name.rfind("filtered.tif.", 0) == 0) &&
                stat(entry.path().c_str(), &file) == 0) {
                return file.st_size;
            }
        }
        return -1;
    }

    // Sends `signal_number` once `ready` holds and checks how the run ended.
    void StopAndCheck(const std::vector<std::string>& args, const std::function<bool(pid_t)>& ready,
                      int signal_number) {
        WriteFile(work_ / "filtered.tif", kPrevious);
        const std::set<std::string> before = WorkFiles();
        const pid_t pid = StartKernpix(args);
        ASSERT_GT(pid, 0);
        int raw = 0;
        ASSERT_TRUE(WaitWhileRunning(
            pid, [&] { return ready(pid); }, &raw))
            << "kernpix ended before it could be stopped: " << Finish(raw).out;
        ASSERT_EQ(kill(pid, signal_number), 0);
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        const Outcome run = Finish(raw);
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == signal_number) << "status " << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(WithoutEmulatorNotes(run.err), "");
        EXPECT_EQ(ReadFile(work_ / "filtered.tif"), kPrevious);
        EXPECT_EQ(WorkFiles(), before);
    }
};

// True once `pid` has installed a handler for SIGINT (Linux's /proc shows the
// caught signals as a hexadecimal mask), that is once kernpix's main has begun.
bool CatchesInterrupts(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            return (caught >> (SIGINT - 1)) & 1u;
        }
    }
    return false;
}

TEST_F(Interrupted, DuringTheSaveLeavesThePreviousOutputAndNoTemporaryFile) {
    // Noise does not compress: the TIFF takes a good part of a second to write.
    Save(MakeRandomBitmap(4000, 3000, 24, 31).get(), FIF_BMP, "large.bmp");
    for (const SignalCase& signal : kEveryTerminatingSignal) {
        SCOPED_TRACE(signal.name);
        StopAndCheck(
            {"large.bmp", "1"}, [&](pid_t pid) { return HeldOutputSize(pid) > 0; }, signal.number);
    }
}

// The process doing the image work, once `pid` has started it.
pid_t WorkProcessOf(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    return children >> child ? child : 0;
}

// Whether `pid` still runs (a zombie waiting for its reaper does not).
bool Runs(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
        }
    }
    return false;
}

TEST_F(Interrupted, ImageWorkDoesNotOutliveAKilledSupervisor) {
    Save(MakeRandomBitmap(4000, 3000, 24, 34).get(), FIF_PNG, "slow.png");
    const pid_t pid = StartKernpix({"slow.png", "1"});
    ASSERT_GT(pid, 0);
    pid_t child = 0;
    int raw = 0;
    ASSERT_TRUE(WaitWhileRunning(
        pid, [&] { return (child = WorkProcessOf(pid)) > 0; }, &raw));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Runs(child) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(Runs(child));
}

// SIGKILL cannot be caught, so nothing can be removed: the output file has no
// name until it is put in place, and goes with the processes that hold it.
TEST_F(Interrupted, SigkillLeavesThePreviousOutputAndNothingElse) {
    if (!MakesUnnamedFiles(work_)) {
        GTEST_SKIP() << "this file system makes no unnamed files: a killed run leaves its "
                        "filtered.tif.XXXXXXXX.part here";
    }
    Save(MakeRandomBitmap(4000, 3000, 24, 34).get(), FIF_PNG, "slow.png");
    Save(MakeRandomBitmap(4000, 3000, 24, 33).get(), FIF_BMP, "large.bmp");
    const struct {
        const char* what;
        const char* input;
        std::function<bool(pid_t)> ready;
    } cases[] = {
        {"while it loads", "slow.png",
         [&](pid_t pid) { return WorkProcessOf(pid) > 0 && HeldOutputSize(pid) == 0; }},
        {"while it encodes", "large.bmp", [&](pid_t pid) { return HeldOutputSize(pid) > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StopAndCheck({c.input, "1"}, c.ready, SIGKILL);
    }
}

TEST_F(Interrupted, DuringTheLoadLeavesThePreviousOutput) {
    // Noise does not compress: decoding the PNG takes a good part of a second.
    Save(MakeRandomBitmap(4000, 3000, 24, 34).get(), FIF_PNG, "slow.png");
    for (const SignalCase& signal : kSignals) {
        SCOPED_TRACE(signal.name);
        StopAndCheck({"slow.png", "1"}, CatchesInterrupts, signal.number);
    }
}

TEST_F(Interrupted, SignalIgnoredAtStartStaysIgnored) {
    // Under nohup (or a shell's background job, for SIGINT) the run goes on.
    Save(MakeRandomBitmap(4000, 3000, 24, 32).get(), FIF_BMP, "large.bmp");
    WriteFile(work_ / "filtered.tif", kPrevious);
    const pid_t pid = StartKernpix({"large.bmp", "1"}, "trap '' HUP;");
    ASSERT_GT(pid, 0);
    int raw = 0;
    ASSERT_TRUE(WaitWhileRunning(
        pid, [&] { return HeldOutputSize(pid) >= 0; }, &raw));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    const Outcome run = Finish(raw);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(ReadFile(work_ / "filtered.tif"), kPrevious);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"large.bmp", "filtered.tif"}));
}

}  // namespace
