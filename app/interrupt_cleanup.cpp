#include "interrupt_cleanup.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// What the handler may do with the stored name.
enum TemporaryFileState : int {
    kNoFile = 0,    // nothing of ours to remove
    kInStep = 1,    // being created, renamed or removed: hold the signal back
    kOwnedFile = 2  // exists and was created by this process: remove it
};

// Why steps hold signals back instead of letting the handler guess: the name
// is stored before the exclusive create, but until the create returns nobody
// knows whether the file is ours. Removing it from the handler then could
// delete a file of that name made by another process (the create failed with
// EEXIST and the loop is about to try a new name); not removing it could
// leave ours behind (the create succeeded a moment ago). Holding the signal
// for the few system calls of the step and deciding once its result is known
// avoids both. The same goes for the rename: after it, the name may already
// belong to someone else.
volatile std::sig_atomic_t state = kNoFile;
volatile std::sig_atomic_t held_signal = 0;
char temporary_name[64] = "";

void RemoveOwnedFile() {
    if (state == kOwnedFile && temporary_name[0] != '\0') {
        // unlink, signal and raise are async-signal-safe (POSIX).
        unlink(temporary_name);
    }
}

void DieBy(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void OnInterrupt(int signal_number) {
    if (state == kInStep) {
        if (held_signal == 0) {
            held_signal = signal_number;
        }
        // Where a handler is reset on delivery, put it back for the next one.
        std::signal(signal_number, OnInterrupt);
        return;
    }
    RemoveOwnedFile();
    // The raised signal ends the process at once or, where a signal is
    // blocked while its handler runs, as soon as this handler returns.
    DieBy(signal_number);
}

void CatchUnlessIgnored(int signal_number) {
    if (std::signal(signal_number, OnInterrupt) == SIG_IGN) {
        std::signal(signal_number, SIG_IGN);
    }
}

}  // namespace

void InstallInterruptCleanup() {
    CatchUnlessIgnored(SIGINT);
    CatchUnlessIgnored(SIGTERM);
#ifdef SIGHUP
    CatchUnlessIgnored(SIGHUP);
#endif
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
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
        RemoveOwnedFile();
        DieBy(signal_number);
        // Not reached: the default action of these signals ends the process.
        std::_Exit(128 + signal_number);
    }
}
