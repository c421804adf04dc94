#pragma once

#include "freeimage/owned_bitmap.h"

// Reading and writing image files for the helper programs, each of which
// names itself as `program` in its messages.

// ReadImageFile loads `path` as kernpix loads its input (identified by its
// content, else by its name; flags 0), without the checks before decoding.
// When that gives no bitmap it prints "<program>: cannot read <path>" and
// returns an empty one.
Bitmap ReadImageFile(const char* path, const char* program);

// WriteImageFile saves `bitmap` to `path` in the format that the file's
// extension names, with the library's save `flags`, then releases it. PGM
// and PPM are written in their binary forms (the library takes the
// extensions for the text forms). Returns the exit status for the calling
// program: 0 when the file was written, 1 after printing
// "<program>: cannot write <path>".
int WriteImageFile(Bitmap bitmap, const char* path, int flags, const char* program);
