#include <FreeImage.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "freeimage/library_messages.h"
#include "messages/messages.h"
#include "protocol/exit_status.h"
#include "supervisor/interrupt_cleanup.h"
#include "supervisor/supervised_run.h"

namespace {

// Ends the process with `status` once stdout is flushed. The run has closed
// or put in place every file it owns by now, and the libraries' clean-up at
// exit only frees memory the system takes back anyway; skipping it saves
// about 0.35 ms, a thirtieth of a whole run on a 64 x 64 picture.
// Builds with the sanitizers keep it: their leak check runs at exit.
[[noreturn]] void EndProcess(int status) {
#ifdef KERNPIX_SANITIZED
    std::exit(status);
#else
    std::fflush(nullptr);
    _exit(status);
#endif
}

// Opens /dev/null on standard input, output and error where the caller
// started the program with one of them closed (`kernpix a.png 1 >&-`):
// otherwise the first file the run opens would take that number, and the
// messages meant for standard output would land in it.
void HoldStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: this one.
            if (open("/dev/null", O_RDWR) != descriptor) {
                _exit(kExitImageFailed);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    HoldStandardDescriptors();
    InstallInterruptCleanup();
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    SilenceLibtiffConsole();

    if (argc != 3) {
        ReportUsage();
        EndProcess(kExitUsage);
    }
    EndProcess(RunKernpix(argv[1], argv[2], Confinement::kWhereAvailable));
}
