#pragma once

#include <FreeImage.h>

// SaveFilteredImage writes `bitmap` to "filtered.tif" in the working folder,
// in the library's TIFF format with its default flags. The file is streamed
// into a new temporary file beside it and renamed over "filtered.tif" only
// once every byte has been written and flushed, so a failed run never
// truncates or removes an existing "filtered.tif".
// Returns true when the file was written. On failure the temporary file is
// removed and, where the reason is known, one line saying why is printed.
// With InstallInterruptCleanup in place, a run stopped by a signal removes
// the temporary file too.
bool SaveFilteredImage(FIBITMAP* bitmap);
