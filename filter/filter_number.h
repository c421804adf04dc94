#pragma once

#include <cstdint>

// ReadFilterNumber reads the filter argument as a signed decimal number:
// leading white space is skipped, one optional '+' or '-' is taken, then
// decimal digits up to the first character that is not one. Text without
// digits reads as 0. A value that does not fit in int32_t also reads as 0, so
// it selects no filter instead of wrapping round to one.
int32_t ReadFilterNumber(const char* text);
