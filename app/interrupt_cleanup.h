#pragma once

#include <sys/types.h>

// A run stopped by a signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, the
// real-time signals and the rest; SIGKILL cannot be caught) ends the image
// work process, removes the temporary file it was writing and then ends by
// that same signal with its default action, so the caller sees the usual
// 128 + n and nothing new is printed.

// InstallInterruptCleanup installs the handler for every such signal (a
// signal that was ignored when the program started, as under nohup, stays
// ignored: the old disposition is asked first and never changed) and ignores
// SIGXFSZ, so that a file-size limit makes the write fail with EFBIG instead
// of killing the process.
void InstallInterruptCleanup();

// BeginTemporaryFileStep is called right before a step that may create,
// rename or remove the temporary file `name`; until the matching
// EndTemporaryFileStep, an arriving signal is held back. A name of 64 bytes or
// more is never removed by the handler.
void BeginTemporaryFileStep(const char* name);

// EndTemporaryFileStep ends that step: `owned` says whether the file `name`
// now exists and was created by this process, so that a later signal removes
// it. A signal held back during the step is acted on here: the file is
// removed if owned and the process ends by that signal.
void EndTemporaryFileStep(bool owned);

// BlockCleanupSignals blocks every signal the handler catches and stores the
// previous mask in *previous, to be given back to RestoreSignalMask; used
// around fork so that a signal never reaches the new process before it has
// dropped the handler.
void BlockCleanupSignals(sigset_t* previous);
void RestoreSignalMask(const sigset_t* previous);

// SetWorkProcess names the process doing the image work (0: none); the
// handler ends it with SIGKILL before it removes the temporary file.
void SetWorkProcess(pid_t pid);

// DropCleanupInChild, called in a newly forked process, puts every signal
// that the handler catches back to its default action (ignored ones stay
// ignored): the handler and its file belong to the parent.
void DropCleanupInChild();
