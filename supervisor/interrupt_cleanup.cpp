#include "supervisor/interrupt_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

namespace {

// What the handler may do with the stored name.
enum TemporaryFileState : int {
    kNoFile = 0,    // nothing of ours to remove
    kInStep = 1,    // being created, linked, renamed or removed: hold the signal back
    kOwnedFile = 2  // exists and was created by this process: remove it
};

// Why steps hold signals back instead of letting the handler guess: the name
// is stored before the exclusive create, but until the create returns nobody
// knows whether the file is ours. Removing it from the handler then could
// delete a file of that name made by another process (the create failed with
// EEXIST and the loop is about to try a new name); not removing it could
// leave ours behind (the create succeeded a moment ago). Holding the signal
// for the few system calls of the step and deciding once its result is known
// avoids both. The same goes for the link that names an unnamed file (it may
// fail with EEXIST) and for the rename: after it, the name may already belong
// to someone else.
volatile std::sig_atomic_t state = kNoFile;
volatile std::sig_atomic_t held_signal = 0;
volatile std::sig_atomic_t work_process = 0;
// The process that installed the handler. A process forked from it (the image
// work) inherits the handler, but the file and the work process are not its
// own: there the handler only ends the process by the signal, so that the
// child needs no system call per signal to drop it.
volatile std::sig_atomic_t supervisor = 0;
char temporary_name[64] = "";

// The signals whose default action ends the process, except SIGKILL and
// SIGSTOP (which cannot be caught) and SIGXFSZ (ignored, see below). The
// real-time signals are added at run time.
const int kTerminatingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

template <typename Visit>
void ForEachTerminatingSignal(Visit visit) {
    for (const int signal_number : kTerminatingSignals) {
        visit(signal_number);
    }
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        visit(signal_number);
    }
#endif
}

void RemoveOwnedFile() {
    if (state == kOwnedFile && temporary_name[0] != '\0') {
        // kill, unlink, sigaction and raise are async-signal-safe (POSIX).
        unlink(temporary_name);
    }
}

void EndWorkProcess() {
    const pid_t pid = work_process;
    if (pid > 0) {
        kill(pid, SIGKILL);
    }
}

void DieBy(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    // The raised signal ends the process at once or, inside the handler
    // (where it is blocked), as soon as the handler returns.
    raise(signal_number);
}

void OnInterrupt(int signal_number) {
    const int saved_errno = errno;
    if (getpid() != supervisor) {
        DieBy(signal_number);
        errno = saved_errno;
        return;
    }
    if (state == kInStep) {
        if (held_signal == 0) {
            held_signal = signal_number;
        }
        errno = saved_errno;
        return;
    }
    EndWorkProcess();
    RemoveOwnedFile();
    DieBy(signal_number);
    errno = saved_errno;
}

}  // namespace

void InstallInterruptCleanup() {
    supervisor = getpid();
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // While the handler runs, every other signal it handles waits.
    sigemptyset(&action.sa_mask);
    ForEachTerminatingSignal([&](int signal_number) { sigaddset(&action.sa_mask, signal_number); });
    // One call per signal installs the handler and returns the old action.
    // All of them are blocked meanwhile, so that a signal that was ignored
    // (as SIGHUP under nohup) is never caught: one arriving in between waits,
    // and putting SIG_IGN back discards it.
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &action.sa_mask, &previous);
    ForEachTerminatingSignal([&](int signal_number) {
        struct sigaction old {};
        if (sigaction(signal_number, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
            sigaction(signal_number, &old, nullptr);
        }
    });
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void BeginTemporaryFileStep(const char* name) {
    state = kInStep;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const size_t length = std::strlen(name);
    const size_t kept = length < sizeof temporary_name ? length : 0;
    std::memcpy(temporary_name, name, kept);
    temporary_name[kept] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void EndTemporaryFileStep(bool owned) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state = owned ? kOwnedFile : kNoFile;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int signal_number = held_signal;
    if (signal_number != 0) {
        // A signal arriving now finds the state set and does the same.
        EndWorkProcess();
        RemoveOwnedFile();
        DieBy(signal_number);
        // Not reached: the default action of these signals ends the process.
        std::_Exit(128 + signal_number);
    }
}

void BlockCleanupSignals(sigset_t* previous) {
    sigset_t blocked;
    sigemptyset(&blocked);
    ForEachTerminatingSignal([&](int signal_number) { sigaddset(&blocked, signal_number); });
    // Signals the processor raises for a fault cannot wait.
    for (const int fault : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}) {
        sigdelset(&blocked, fault);
    }
    sigprocmask(SIG_BLOCK, &blocked, previous);
}

void RestoreSignalMask(const sigset_t* previous) {
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

void SetWorkProcess(pid_t pid) {
    work_process = pid;
}
