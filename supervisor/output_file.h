#pragma once

#include <cstdint>
#include <string>

#include "protocol/output.h"

// The output file as the supervising process owns it: made before the image
// work starts, put in place as "filtered.tif" once the work has written it,
// or thrown away. The work itself only writes through the descriptor
// (save_output.h), and a failed run never truncates or removes an existing
// "filtered.tif".
//
// Where the file system allows it, the file is made without a name in the
// working folder (O_TMPFILE) and gets one only at commit: "filtered.tif"
// itself where no file of that name exists, else a new temporary name, which
// is then renamed over the old file so that replacing it stays one atomic
// step. A run that ends in any way before that, SIGKILL included, leaves
// nothing: the file goes with its last descriptor. Elsewhere (a file system
// that refuses O_TMPFILE, or no /proc to link it through) the file is
// created under a temporary name beside "filtered.tif" from the start.

// The temporary file: its name (empty while it has none), its descriptor
// (-1 when it could not be created) and the reason it could not be (an errno
// value, else 0).
struct TemporaryOutput {
    std::string name;
    int descriptor;
    int error;
};

// CreateTemporaryOutput makes a new file for reading and writing in the
// working folder, with permissions from the umask: unnamed where the file
// system allows it, else under a new, unique name beside "filtered.tif"
// (exclusively: an existing name is never reused). With
// InstallInterruptCleanup in place, a run stopped by a signal removes a
// named one. Returns it; on failure its descriptor is -1 and its error says
// why.
TemporaryOutput CreateTemporaryOutput();

// The attempt to make the unnamed file: a descriptor, or -1 with errno set.
using UnnamedFileOpener = int (*)();

// CreateTemporaryOutputWith is CreateTemporaryOutput with `open_unnamed` in
// place of open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666): the tests' way to
// play a file system that refuses it. Any failure of it falls back to the
// named file, whose create then gives the result's error if it fails too.
TemporaryOutput CreateTemporaryOutputWith(UnnamedFileOpener open_unnamed);

// CheckWrittenOutput looks at the written temporary file before it gets a
// name: its size within `most_bytes` (kUnlimited in work_records.h: none),
// no hole before its end (where the file system cannot tell, it reports
// none), and a TIFF header. Returns the first fault found, or kNone.
OutputFault CheckWrittenOutput(const TemporaryOutput& output, uint64_t most_bytes);

// CommitTemporaryOutput puts the written temporary file in place as
// "filtered.tif": an unnamed one by a link where no file of that name
// exists, else by a link to a temporary name and a rename. When that
// replaces an existing "filtered.tif", the file's bytes are flushed to the
// disk first and the folder after the rename, so that a power loss leaves
// the old file or the new one, whole. Closes the descriptor. Returns 0 once
// the file is in place; otherwise removes it and returns the errno value of
// the failure (never 0), for the write-failure line. Prints nothing.
int CommitTemporaryOutput(TemporaryOutput* output);

// DiscardTemporaryOutput closes and, if named, removes the temporary file,
// if any.
void DiscardTemporaryOutput(TemporaryOutput* output);
