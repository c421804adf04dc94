// Fuzz target for the filter-number reader: any text must read as C's strtol
// would read it in base 10 (leading white space, one sign, then digits up to
// the first non-digit), except that a value outside int32_t reads as 0; and a
// number selects a filter exactly when it is 1 to N, the number of filters in
// the catalogue.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "catalogue_filters.h"
#include "filter/catalogue.h"
#include "filter/filter_number.h"

namespace {

int32_t ExpectedNumber(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader sees a C string, as main passes it argv: up to the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string argument = text.substr(0, text.find('\0'));

    const int32_t number = ReadFilterNumber(argument.c_str());
    const int32_t expected = ExpectedNumber(argument);
    if (number != expected) {
        std::fprintf(stderr, "filter_number_fuzz: read %d, expected %d\n", number, expected);
        std::abort();
    }
    static const auto filters = static_cast<int32_t>(CatalogueFilters().size());
    const NumberedFilter* filter = FindNumberedFilter(number);
    if ((filter != nullptr) != (number >= 1 && number <= filters) ||
        (filter != nullptr && filter->number != number)) {
        std::fprintf(stderr, "filter_number_fuzz: %d selects the wrong filter\n", number);
        std::abort();
    }
    return 0;
}
