// The interrupt cleanup in one process: which file a signal removes, and that
// a signal arriving while the temporary file is being created or renamed is
// held back until the step's outcome is known. Each case runs in a child
// process (a death test, forked from this one with its folder), since the
// process ends by the signal.
#include "supervisor/interrupt_cleanup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class InterruptCleanup : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kernpix-ic-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        name_ = (folder_ / "filtered.tif.0123abcd.part").string();
    }
    void TearDown() override {
        fs::remove_all(folder_);
    }

    void Create(const std::string& name) {
        std::ofstream(name) << "bytes";
    }

    fs::path folder_;
    std::string name_;
};

// What the process does before `signal_number` arrives, in a death test's
// child: the cleanup installed, then a step with `name`.
using Prelude = void (*)(const std::string& name, int signal_number);

// The file `name` made and taken as the temporary file (the step done).
void RaiseOwning(const std::string& name, int signal_number) {
    InstallInterruptCleanup();
    BeginTemporaryFileStep(name.c_str());
    EndTemporaryFileStep(true);
    std::raise(signal_number);
    std::_Exit(0);
}

// The signal arriving while `name` is being created, exclusively: it is
// held back until the create's outcome is known.
void RaiseDuringCreate(const std::string& name, int signal_number) {
    InstallInterruptCleanup();
    BeginTemporaryFileStep(name.c_str());
    std::raise(signal_number);
    std::FILE* file = std::fopen(name.c_str(), "wx");
    EndTemporaryFileStep(file != nullptr);
    std::_Exit(0);
}

// No temporary file taken at all.
void RaiseOwningNothing(const std::string&, int signal_number) {
    InstallInterruptCleanup();
    std::raise(signal_number);
    std::_Exit(0);
}

// A signal removes the file the process owns and no other, and ends the
// process by itself: every signal whose default action ends the process,
// not only the three interrupt signals.
TEST_F(InterruptCleanup, SignalRemovesOnlyTheOwnedFileAndEndsByThatSignal) {
    const std::string long_name = (folder_ / std::string(70, 'x')).string();
    const struct {
        const char* what;
        std::string name;
        bool there_before;  // made by someone before the process runs
        Prelude prelude;
        int signal_number;
        bool there_after;
    } cases[] = {
        {"an owned file", name_, true, RaiseOwning, SIGTERM, false},
        {"SIGQUIT", name_, true, RaiseOwning, SIGQUIT, false},
        {"SIGPIPE", name_, true, RaiseOwning, SIGPIPE, false},
        {"SIGALRM", name_, true, RaiseOwning, SIGALRM, false},
        {"SIGUSR1", name_, true, RaiseOwning, SIGUSR1, false},
        {"SIGUSR2", name_, true, RaiseOwning, SIGUSR2, false},
        {"SIGXCPU", name_, true, RaiseOwning, SIGXCPU, false},
        {"SIGVTALRM", name_, true, RaiseOwning, SIGVTALRM, false},
        {"SIGPROF", name_, true, RaiseOwning, SIGPROF, false},
        {"a real-time signal", name_, true, RaiseOwning, SIGRTMIN + 1, false},
        // The create succeeded: the file is ours, so it goes.
        {"during a create that succeeds", name_, false, RaiseDuringCreate, SIGINT, false},
        // The create failed because another process has that name: its file
        // stays.
        {"during a create that finds the name taken", name_, true, RaiseDuringCreate, SIGHUP,
         true},
        {"without an owned file", name_, true, RaiseOwningNothing, SIGTERM, true},
        // A name too long to store is never removed.
        {"with a name too long to store", long_name, true, RaiseOwning, SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(c.name);
        if (c.there_before) {
            Create(c.name);
        }
        EXPECT_EXIT(c.prelude(c.name, c.signal_number), testing::KilledBySignal(c.signal_number),
                    "");
        EXPECT_EQ(fs::exists(c.name), c.there_after);
    }
}

TEST_F(InterruptCleanup, SignalDuringTheRenameSparesTheNameAfterwards) {
    // Once renamed, the temporary name is no longer ours: a file that someone
    // else puts there in the meantime stays.
    Create(name_);
    const std::string output = (folder_ / "filtered.tif").string();
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            BeginTemporaryFileStep(name_.c_str());
            EndTemporaryFileStep(true);
            BeginTemporaryFileStep(name_.c_str());
            std::raise(SIGTERM);
            const bool renamed = std::rename(name_.c_str(), output.c_str()) == 0;
            std::ofstream(name_) << "another process's file";
            EndTemporaryFileStep(!renamed);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_TRUE(fs::exists(output));
    EXPECT_TRUE(fs::exists(name_));
}

TEST_F(InterruptCleanup, SignalIgnoredAtStartStaysIgnoredAndFileSizeSignalIsIgnored) {
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            std::signal(SIGQUIT, SIG_IGN);
            std::signal(SIGUSR1, SIG_IGN);
            InstallInterruptCleanup();
            std::raise(SIGHUP);
            std::raise(SIGQUIT);
            std::raise(SIGUSR1);
            std::raise(SIGXFSZ);
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
}

// A process forked after the handler was installed (the image work) is ended
// by the signal as by its default action, and the file, which belongs to the
// process that forked it, stays; that process's own cleanup still works.
TEST_F(InterruptCleanup, ForkedProcessEndsByTheSignalAndLeavesTheFile) {
    Create(name_);
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            BeginTemporaryFileStep(name_.c_str());
            EndTemporaryFileStep(true);
            for (const int signal_number : {SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) {
                const pid_t child = fork();
                if (child == 0) {
                    std::raise(signal_number);
                    std::_Exit(0);
                }
                int raw = 0;
                if (child < 0 || waitpid(child, &raw, 0) != child || !WIFSIGNALED(raw) ||
                    WTERMSIG(raw) != signal_number || !fs::exists(name_)) {
                    std::_Exit(1);
                }
            }
            std::raise(SIGINT);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
    EXPECT_FALSE(fs::exists(name_));
}

}  // namespace
