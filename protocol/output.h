#pragma once

// The result the image work hands back through its output descriptor: the
// name it gets once the supervisor has checked and committed it, and what
// the check can find wrong with it (the work may have been taken over by a
// crafted file and written what it liked).

// The file a run writes, in the working folder.
inline constexpr char kOutputName[] = "filtered.tif";

enum class OutputFault {
    kNone,
    kTooLarge,  // more bytes than the file-size limit in force
    kHoles,     // a sparse file: bytes never written (a seek past the end)
    kNotTiff,   // no TIFF header ("II*\0" or "MM\0*") at its start
};
