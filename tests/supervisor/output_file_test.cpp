// The supervisor's output file in one process, in a folder of its own: where
// it has a name while it is written (none where the file system makes
// unnamed files; filtered.tif.XXXXXXXX.part where it refuses them, played
// here by an open that fails as such a file system's does), what a commit
// and a discard leave, and what a signal leaves, SIGKILL included.
#include "supervisor/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "supervisor/interrupt_cleanup.h"
#include "unnamed_files.h"

namespace {

namespace fs = std::filesystem;

int RefusedAsByAFileSystemWithoutIt() {
    errno = EOPNOTSUPP;
    return -1;
}

int RefusedAsByAKernelWithoutIt() {
    errno = EISDIR;
    return -1;
}

struct Naming {
    const char* what;
    UnnamedFileOpener refusal;  // null: the program's own attempt
};
const Naming kNamings[] = {
    {"where unnamed files can be made", nullptr},
    {"on a file system without O_TMPFILE", RefusedAsByAFileSystemWithoutIt},
    {"on a kernel without O_TMPFILE", RefusedAsByAKernelWithoutIt},
};

TemporaryOutput Create(const Naming& naming) {
    return naming.refusal == nullptr ? CreateTemporaryOutput()
                                     : CreateTemporaryOutputWith(naming.refusal);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(int descriptor, const std::string& bytes) {
    return write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Commits `output` where the commit must fail: it gives `error` (the
// reason of the write-failure line the supervisor then prints), prints
// nothing itself and leaves no descriptor open.
void ExpectFailedCommit(TemporaryOutput* output, int error) {
    testing::internal::CaptureStdout();
    const int commit_error = CommitTemporaryOutput(output);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(commit_error, error) << std::strerror(commit_error);
    EXPECT_EQ(output->descriptor, -1);
}

const char kPrevious[] = "the previous filtered.tif\n";
const char kWritten[] = "the new result\n";

class OutputFile : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kernpix-of-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        previous_folder_ = fs::current_path();
        fs::current_path(folder_);
        previous_umask_ = umask(027);
        unnamed_ = MakesUnnamedFiles(folder_);
    }
    void TearDown() override {
        umask(previous_umask_);
        fs::current_path(previous_folder_);
        fs::remove_all(folder_);
    }

    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // The names a folder that held `before` holds while the file made with
    // `naming` is open: one temporary name more where it could not be made
    // unnamed.
    bool HoldsTheExpectedNames(const Naming& naming, const std::set<std::string>& before) {
        std::set<std::string> now = Names();
        if (naming.refusal == nullptr && unnamed_) {
            return now == before;
        }
        for (auto name = now.begin(); name != now.end(); ++name) {
            if (name->rfind("filtered.tif.", 0) == 0 && name->size() == 26 &&
                name->compare(21, 5, ".part") == 0 && before.count(*name) == 0) {
                now.erase(name);
                return now == before;
            }
        }
        return false;
    }

    fs::path folder_;
    fs::path previous_folder_;
    mode_t previous_umask_ = 0;
    bool unnamed_ = false;
};

TEST_F(OutputFile, CommitPutsTheBytesInPlaceAndLeavesNoOtherName) {
    for (const Naming& naming : kNamings) {
        for (const bool replaces : {false, true}) {
            SCOPED_TRACE(testing::Message() << naming.what << (replaces ? ", replacing" : ""));
            fs::remove(folder_ / "filtered.tif");
            if (replaces) {
                std::ofstream(folder_ / "filtered.tif") << kPrevious;
            }
            const std::set<std::string> before = Names();
            TemporaryOutput output = Create(naming);
            ASSERT_GE(output.descriptor, 0) << std::strerror(output.error);
            EXPECT_TRUE(HoldsTheExpectedNames(naming, before));
            ASSERT_TRUE(WriteAll(output.descriptor, kWritten));
            ASSERT_EQ(CommitTemporaryOutput(&output), 0);
            EXPECT_EQ(output.descriptor, -1);
            EXPECT_EQ(Names(), std::set<std::string>{"filtered.tif"});
            EXPECT_EQ(ReadFile(folder_ / "filtered.tif"), kWritten);
            EXPECT_EQ(fs::hard_link_count(folder_ / "filtered.tif"), 1u);
            // Permissions from the umask (027), as for any new file.
            EXPECT_EQ(fs::status(folder_ / "filtered.tif").permissions(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
    }
}

// What the image work hands back is looked at before it gets a name: a
// file it wrote as it liked (a script, a sparse file, more than its limit)
// is refused, a TIFF of either byte order within its limit is not.
TEST_F(OutputFile, CheckRefusesWhatIsNoTiffWithinItsLimit) {
    const std::string tiff_le = std::string("II*\0", 4) + std::string(60, 'p');
    const std::string tiff_be = std::string("MM\0*", 4) + std::string(60, 'p');
    const struct {
        const char* what;
        std::string bytes;
        off_t hole_before;  // bytes skipped by a seek before `bytes`, at its start
        uint64_t limit;
        OutputFault fault;
    } cases[] = {
        {"a little-endian TIFF", tiff_le, 0, 64, OutputFault::kNone},
        {"a big-endian TIFF, no limit", tiff_be, 0, ~uint64_t{0}, OutputFault::kNone},
        {"a byte past the limit", tiff_le, 0, 63, OutputFault::kTooLarge},
        {"a shell script", "#!/bin/sh\necho hijacked > ../x\n", 0, 64, OutputFault::kNotTiff},
        {"BigTIFF (not what the encoder writes)", std::string("II+\0", 4) + "\x08", 0, 64,
         OutputFault::kNotTiff},
        {"nothing", "", 0, 64, OutputFault::kNotTiff},
        {"a header, then a hole of 1 MB", tiff_le, 1 << 20, uint64_t{2} << 20, OutputFault::kHoles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryOutput output = CreateTemporaryOutput();
        ASSERT_GE(output.descriptor, 0);
        if (c.hole_before > 0) {
            ASSERT_TRUE(WriteAll(output.descriptor, c.bytes.substr(0, 4)));
            ASSERT_EQ(lseek(output.descriptor, c.hole_before, SEEK_CUR), c.hole_before + 4);
            ASSERT_TRUE(WriteAll(output.descriptor, c.bytes.substr(4)));
        } else {
            ASSERT_TRUE(WriteAll(output.descriptor, c.bytes));
        }
        const bool sparse_here =
            lseek(output.descriptor, 0, SEEK_HOLE) != lseek(output.descriptor, 0, SEEK_END);
        if (c.fault == OutputFault::kHoles && !sparse_here) {
            // A file system that makes no holes or cannot tell of them.
            DiscardTemporaryOutput(&output);
            continue;
        }
        EXPECT_EQ(CheckWrittenOutput(output, c.limit), c.fault);
        DiscardTemporaryOutput(&output);
    }
}

TEST_F(OutputFile, DiscardLeavesTheFolderAsItWas) {
    std::ofstream(folder_ / "filtered.tif") << kPrevious;
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.what);
        TemporaryOutput output = Create(naming);
        ASSERT_GE(output.descriptor, 0) << std::strerror(output.error);
        ASSERT_TRUE(WriteAll(output.descriptor, kWritten));
        DiscardTemporaryOutput(&output);
        EXPECT_EQ(output.descriptor, -1);
        EXPECT_EQ(Names(), std::set<std::string>{"filtered.tif"});
        EXPECT_EQ(ReadFile(folder_ / "filtered.tif"), kPrevious);
    }
}

TEST_F(OutputFile, FailedCommitRemovesTheFileAndSaysWhy) {
    fs::create_directory(folder_ / "filtered.tif");
    std::ofstream(folder_ / "filtered.tif" / "kept.txt") << "kept\n";
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.what);
        TemporaryOutput output = Create(naming);
        ASSERT_GE(output.descriptor, 0) << std::strerror(output.error);
        ExpectFailedCommit(&output, EISDIR);
        EXPECT_EQ(Names(), std::set<std::string>{"filtered.tif"});
        EXPECT_EQ(ReadFile(folder_ / "filtered.tif" / "kept.txt"), "kept\n");
    }
}

int UnnamedFileInSharedMemory() {
    return open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// An unnamed file that cannot be linked into the folder (here one made on
// another file system): the commit fails with the link's reason and leaves no
// name, whether or not there is a file to replace.
TEST_F(OutputFile, FailedLinkLeavesNoNameAndSaysWhy) {
    struct stat shared {};
    struct stat here {};
    if (stat("/dev/shm", &shared) != 0 || stat(folder_.c_str(), &here) != 0 ||
        shared.st_dev == here.st_dev || !MakesUnnamedFiles("/dev/shm")) {
        GTEST_SKIP() << "no other file system that makes unnamed files";
    }
    for (const bool replaces : {false, true}) {
        SCOPED_TRACE(replaces ? "replacing" : "not replacing");
        if (replaces) {
            std::ofstream(folder_ / "filtered.tif") << kPrevious;
        }
        const std::set<std::string> before = Names();
        TemporaryOutput output = CreateTemporaryOutputWith(UnnamedFileInSharedMemory);
        ASSERT_GE(output.descriptor, 0) << std::strerror(output.error);
        ASSERT_TRUE(output.name.empty());
        ExpectFailedCommit(&output, EXDEV);
        EXPECT_EQ(Names(), before);
        if (replaces) {
            EXPECT_EQ(ReadFile(folder_ / "filtered.tif"), kPrevious);
        }
    }
}

// A folder that takes no file gives the reason that creating a named file
// gives (where the folder was removed, O_TMPFILE itself would say EPERM).
TEST_F(OutputFile, FolderThatTakesNoFileGivesTheReasonOfANamedCreate) {
    fs::create_directory(folder_ / "gone");
    fs::current_path(folder_ / "gone");
    fs::remove(folder_ / "gone");
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.what);
        const TemporaryOutput output = Create(naming);
        EXPECT_EQ(output.descriptor, -1);
        EXPECT_EQ(output.error, ENOENT) << std::strerror(output.error);
    }
}

// A signal the cleanup catches leaves nothing whichever way the file was
// made. SIGKILL cannot be caught: an unnamed file goes with the process, a
// named one (the fallback) stays behind.
TEST_F(OutputFile, SignalsLeaveNothingButSigkillSparesOnlyAnUnnamedFile) {
    std::ofstream(folder_ / "filtered.tif") << kPrevious;
    const std::set<std::string> before = Names();
    for (const Naming& naming : kNamings) {
        for (const int signal_number : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(testing::Message() << naming.what << ", signal " << signal_number);
            EXPECT_EXIT(
                {
                    InstallInterruptCleanup();
                    const TemporaryOutput output = Create(naming);
                    if (output.descriptor < 0 || !WriteAll(output.descriptor, kWritten)) {
                        std::_Exit(1);
                    }
                    std::raise(signal_number);
                    std::_Exit(0);
                },
                testing::KilledBySignal(signal_number), "");
            const bool leaves_a_name =
                signal_number == SIGKILL && !(naming.refusal == nullptr && unnamed_);
            if (leaves_a_name) {
                EXPECT_TRUE(HoldsTheExpectedNames(naming, before));
                for (const std::string& name : Names()) {
                    if (name != "filtered.tif") {
                        fs::remove(folder_ / name);
                    }
                }
            } else {
                EXPECT_EQ(Names(), before);
            }
            EXPECT_EQ(ReadFile(folder_ / "filtered.tif"), kPrevious);
        }
    }
}

}  // namespace
