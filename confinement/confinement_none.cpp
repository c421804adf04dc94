// The confinement where this build has none (another system, or Linux built
// with -DKERNPIX_SECCOMP=OFF): the image work runs unconfined. Another
// system's sandbox would take this file's place.
#include "confinement/confinement.h"

bool ConfineThisProcess(const int*, int, const int*, int) {
    return false;
}

bool ConfinementWorksHere() {
    return false;
}
