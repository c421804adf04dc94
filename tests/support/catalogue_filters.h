#pragma once

#include <cstdint>
#include <vector>

#include "filter/catalogue.h"

// The table of filters as the tests take it, so that a new row is tested
// everywhere without a test naming its number.

// Every filter that a number from -32768 to 32767 selects, in the order of
// their numbers. The numbers are looked up one by one rather than counted
// from 1, so that a row with a wrong number shows as a gap (which
// FilterCatalogue.EachNumberFromOneRunsAKernelOfItsOwn reports) instead of
// hiding the rows after it.
std::vector<const NumberedFilter*> CatalogueFilters();

// Numbers that select no filter, for a table numbered 1 to N (N =
// CatalogueFilters().size()): 0 and N + 1 on either side of it, -1 and -N
// below zero, N + 100 far above it and the ends of int32_t.
std::vector<int32_t> NumbersOutsideTheCatalogue();
