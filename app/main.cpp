#include <FreeImage.h>

#include <cstdio>

#include "exit_status.h"
#include "interrupt_cleanup.h"
#include "library_messages.h"
#include "supervised_run.h"

int main(int argc, char** argv) {
    InstallInterruptCleanup();
    FreeImage_SetOutputMessage(ReportLibraryMessage);
    SilenceLibtiffConsole();

    if (argc != 3) {
        std::printf("Usage : kernpix <input_file> <filter_number>\n");
        return kExitUsage;
    }
    return RunKernpix(argv[1], argv[2], Confinement::kWhereAvailable);
}
