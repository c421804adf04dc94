#pragma once

// A run stopped by SIGINT, SIGTERM or SIGHUP removes the temporary file it was
// writing and then ends by that same signal with its default action, so the
// caller sees the usual 128 + n and nothing new is printed.

// InstallInterruptCleanup installs the handler for SIGINT, SIGTERM and SIGHUP
// (a signal that was ignored when the program started, as under nohup, stays
// ignored) and ignores SIGXFSZ where the platform has it, so that a file-size
// limit makes the write fail with EFBIG instead of killing the process.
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
