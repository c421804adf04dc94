// The child's limits before the header, put in force by ConfineWithLimits
// in a process of the test's own: where the system refuses one of them
// (setrlimit refused by a seccomp filter the test installs), the process
// says which on standard error and aborts instead of going on without it.
#include "confinement/child_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "confinement/confinement.h"
#include "protocol/work_records.h"
#ifdef KERNPIX_HAVE_SECCOMP
#include "refused_calls.h"
#endif

namespace {

#ifdef KERNPIX_HAVE_SECCOMP
struct Ended {
    bool aborted;  // SIGABRT
    std::string err;
};

// ConfineWithLimits in a child process where setting `resource` (-1: none)
// for itself is refused.
Ended ConfineRefusing(int resource) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        static int refused[1];
        refused[0] = resource;
        const RefusedCall own_limit = {SYS_prlimit64,
                                       EPERM,
                                       2,
                                       {{ArgumentCheck::kMaskedOneOf, 1, 0xffffffffu, refused, 1},
                                        {ArgumentCheck::kWithBits, 2, 0xffffffffu, nullptr, 0}}};
        if (resource >= 0 && !RefuseCalls(&own_limit, 1)) {
            _exit(100);
        }
        const MachineBounds bounds{uint64_t{1} << 30, uint64_t{1} << 20, 60};
        const int writable[] = {STDERR_FILENO};
        ConfineWithLimits(bounds, nullptr, 0, writable, 1);
        _exit(0);
    }
    close(err[1]);
    std::string said;
    char bytes[256];
    for (ssize_t got; (got = read(err[0], bytes, sizeof bytes)) > 0;) {
        said.append(bytes, static_cast<size_t>(got));
    }
    close(err[0]);
    int raw = 0;
    EXPECT_EQ(waitpid(pid, &raw, 0), pid);
    EXPECT_FALSE(WIFEXITED(raw) && WEXITSTATUS(raw) == 100) << "the filter was not installed";
    return Ended{WIFSIGNALED(raw) && WTERMSIG(raw) == SIGABRT, said};
}
#endif

TEST(ChildSetup, LimitThatCannotBeSetStopsTheChild) {
#ifndef KERNPIX_HAVE_SECCOMP
    GTEST_SKIP() << "no seccomp filter to refuse setrlimit with";
#else
    if (!ConfinementWorksHere()) {
        GTEST_SKIP() << "no seccomp filter can be installed here (as under an emulator)";
    }
    const std::string start = "kernpix: the image work cannot be confined: ";
    const struct {
        const char* what;
        int resource;
        std::string err;
    } cases[] = {
#ifndef KERNPIX_SANITIZED  // no memory limit there: the sanitizers' shadow counts as data
        {"memory", RLIMIT_DATA, start + "its memory limit could not be set\n"},
#endif
        {"processor time", RLIMIT_CPU, start + "its processor-time limit could not be set\n"},
        {"file size", RLIMIT_FSIZE, start + "its file-size limit could not be set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ended ended = ConfineRefusing(c.resource);
        EXPECT_TRUE(ended.aborted);
        EXPECT_EQ(ended.err, c.err);
    }
    SCOPED_TRACE("nothing refused");
    const Ended ended = ConfineRefusing(-1);
    EXPECT_FALSE(ended.aborted);
    EXPECT_EQ(ended.err, "");
#endif
}

}  // namespace
