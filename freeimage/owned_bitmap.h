#pragma once

#include <FreeImage.h>

#include <memory>

// A bitmap that releases itself with FreeImage_Unload when it goes out of
// scope; empty when there is no bitmap.
using Bitmap = std::unique_ptr<FIBITMAP, void (*)(FIBITMAP*)>;

// Own takes over `bitmap`, which may be nullptr.
inline Bitmap Own(FIBITMAP* bitmap) {
    return Bitmap(bitmap, FreeImage_Unload);
}
