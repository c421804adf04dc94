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

TEST_F(InterruptCleanup, SignalRemovesTheOwnedFileAndEndsByThatSignal) {
    Create(name_);
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            BeginTemporaryFileStep(name_.c_str());
            EndTemporaryFileStep(true);
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(fs::exists(name_));
}

TEST_F(InterruptCleanup, SignalDuringTheCreateWaitsForItsOutcome) {
    // The create succeeded: the file is ours, so it goes.
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            BeginTemporaryFileStep(name_.c_str());
            std::raise(SIGINT);
            std::FILE* file = std::fopen(name_.c_str(), "wx");
            EndTemporaryFileStep(file != nullptr);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
    EXPECT_FALSE(fs::exists(name_));

    // The create failed because another process has that name: its file stays.
    Create(name_);
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            BeginTemporaryFileStep(name_.c_str());
            std::raise(SIGHUP);
            std::FILE* file = std::fopen(name_.c_str(), "wx");
            EndTemporaryFileStep(file != nullptr);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGHUP), "");
    EXPECT_TRUE(fs::exists(name_));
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

TEST_F(InterruptCleanup, WithoutAnOwnedFileNothingIsRemoved) {
    Create(name_);
    const std::string long_name = (folder_ / std::string(70, 'x')).string();
    Create(long_name);
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    // A name too long to store is never removed.
    EXPECT_EXIT(
        {
            InstallInterruptCleanup();
            BeginTemporaryFileStep(long_name.c_str());
            EndTemporaryFileStep(true);
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_TRUE(fs::exists(name_));
    EXPECT_TRUE(fs::exists(long_name));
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

// Not only the three interrupt signals: every signal whose default action
// ends the process removes the owned file and ends the process by itself.
TEST_F(InterruptCleanup, EveryTerminatingSignalRemovesTheOwnedFile) {
    for (const int signal_number : {SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                                    SIGVTALRM, SIGPROF, SIGRTMIN + 1}) {
        SCOPED_TRACE(signal_number);
        Create(name_);
        EXPECT_EXIT(
            {
                InstallInterruptCleanup();
                BeginTemporaryFileStep(name_.c_str());
                EndTemporaryFileStep(true);
                std::raise(signal_number);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal_number), "");
        EXPECT_FALSE(fs::exists(name_));
    }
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
