#pragma once

#include <cstddef>

// WriteAll writes all `length` bytes at `bytes` to `descriptor` with
// write(2), going on after a short write or an interrupted call; where the
// stream is gone, the rest is dropped. Async-signal-safe, and without stdio,
// so that it keeps its place among other write(2) bytes.
void WriteAll(int descriptor, const char* bytes, std::size_t length);
