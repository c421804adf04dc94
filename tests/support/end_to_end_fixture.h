#pragma once

// The EndToEnd fixture: runs the real kernpix binary (KERNPIX_BINARY) in a
// fresh temporary folder and captures its standard output, standard error and
// exit status.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "freeimage/library_messages.h"
#include "test_images.h"

namespace fs = std::filesystem;

// The shell prefix for a run of the real binary under a 4 GB address-space
// cap, above what a legitimate test picture needs and below what a bound
// that failed would take. Sanitizer builds reserve terabytes of shadow
// memory, so there the runs are uncapped.
#ifdef KERNPIX_SANITIZED
inline const char kFourGigabyteCap[] = "";
#else
inline const char kFourGigabyteCap[] = "ulimit -v 3906250;";
#endif

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Checks a run's exit status and standard output, and that it wrote nothing
// on standard error.
inline void ExpectOutcome(const Outcome& run, int status, const std::string& out) {
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, status);
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        SilenceLibtiffConsole();
        std::string pattern = (fs::temp_directory_path() / "kernpix-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    // Runs kernpix with `args` in the work folder; `shell_prefix` is run by
    // the same shell first (for limits such as ulimit).
    Outcome Kernpix(const std::vector<std::string>& args, const std::string& shell_prefix = "") {
        return Finish(std::system(KernpixCommand(args, shell_prefix).c_str()));
    }

    // Starts the same command as Kernpix without waiting for it, with
    // SIGINT, SIGTERM, SIGHUP and the other signals the tests send at their
    // default action and none blocked
    // (whatever the test runner inherited). Returns the process id, which
    // becomes kernpix's own once the shell has run the prefix; -1 on failure.
    pid_t StartKernpix(const std::vector<std::string>& args, const std::string& shell_prefix = "") {
        const std::string command = KernpixCommand(args, shell_prefix);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
                                        SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ}) {
            sigaddset(&signals, signal_number);
        }
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char shell[] = "/bin/sh";
        char option[] = "-c";
        char* argv[] = {shell, option, const_cast<char*>(command.c_str()), nullptr};
        pid_t pid = -1;
        const int error = posix_spawn(&pid, shell, nullptr, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        return error == 0 ? pid : -1;
    }

    // The outcome of a raw wait status: the exit status, or 128 + the number
    // of the signal that ended the process, and what it printed.
    Outcome Finish(int raw) {
        const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return Outcome{status, ReadFile(root_ / "stdout"), ReadFile(root_ / "stderr")};
    }

    void Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& name) {
        ASSERT_TRUE(FreeImage_Save(format, bitmap, (work_ / name).c_str(), 0)) << name;
    }

    std::set<std::string> WorkFiles() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    Bitmap LoadOutput() {
        return Own(FreeImage_Load(FIF_TIFF, (work_ / "filtered.tif").c_str(), 0));
    }

    fs::path root_;
    fs::path work_;

    // Runs kernpix with `args` as Kernpix does, but with its standard output
    // going into a pipe (read by cat into the same file); the status is
    // kernpix's own.
    Outcome KernpixIntoAPipe(const std::vector<std::string>& args) {
        const std::string status_file = (root_ / "status").string();
        std::string command = "cd " + Quote(work_.string()) + " && { " + Quote(KERNPIX_BINARY);
        for (const std::string& arg : args) {
            command += " " + Quote(arg);
        }
        command += " 2>" + Quote((root_ / "stderr").string()) + " </dev/null; echo $? >" +
                   Quote(status_file) + "; } | cat >" + Quote((root_ / "stdout").string());
        if (std::system(command.c_str()) != 0) {
            return Outcome{-1, "", ""};
        }
        return Outcome{std::stoi(ReadFile(status_file)), ReadFile(root_ / "stdout"),
                       ReadFile(root_ / "stderr")};
    }

private:
    std::string KernpixCommand(const std::vector<std::string>& args,
                               const std::string& shell_prefix) {
        std::string command = "cd " + Quote(work_.string()) + " && " + shell_prefix + " exec " +
                              Quote(KERNPIX_BINARY);
        for (const std::string& arg : args) {
            command += " " + Quote(arg);
        }
        return command + " >" + Quote((root_ / "stdout").string()) + " 2>" +
               Quote((root_ / "stderr").string()) + " </dev/null";
    }
};
