#pragma once

#include <sys/types.h>

// A run stopped by a signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, the
// real-time signals and the rest; SIGKILL cannot be caught) ends the image
// work process, removes the temporary file it was writing and then ends by
// that same signal with its default action, so the caller sees the usual
// 128 + n and nothing new is printed. In a process forked from the one that
// installed the handler, the handler only ends that process by the signal,
// as its default action would: the file and the work process belong to the
// parent. An output file without a name (output_file.h) needs no removal:
// it goes with the last descriptor; only the short steps that give it a
// temporary name and rename it over an existing "filtered.tif" (or the whole
// run, where the file system cannot make one without a name) have a name to
// remove.

// InstallInterruptCleanup installs the handler for every such signal (a
// signal that was ignored when the program started, as under nohup, stays
// ignored: it is blocked until SIG_IGN is given back, so it is never caught)
// and ignores
// SIGXFSZ, so that a file-size limit makes the write fail with EFBIG instead
// of killing the process.
void InstallInterruptCleanup();

// BeginTemporaryFileStep is called right before a step that may create,
// link, rename or remove the temporary file `name`; until the matching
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
// around fork so that a signal arriving meanwhile is acted on only once the
// new process is named by SetWorkProcess (and the handler can end it).
void BlockCleanupSignals(sigset_t* previous);
void RestoreSignalMask(const sigset_t* previous);

// SetWorkProcess names the process doing the image work (0: none); the
// handler ends it with SIGKILL before it removes the temporary file.
void SetWorkProcess(pid_t pid);
