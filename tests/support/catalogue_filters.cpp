#include "catalogue_filters.h"

#include <cstdint>
#include <limits>

std::vector<const NumberedFilter*> CatalogueFilters() {
    std::vector<const NumberedFilter*> filters;
    for (int32_t number = std::numeric_limits<int16_t>::min();
         number <= std::numeric_limits<int16_t>::max(); ++number) {
        if (const NumberedFilter* filter = FindNumberedFilter(number)) {
            filters.push_back(filter);
        }
    }
    return filters;
}

std::vector<int32_t> NumbersOutsideTheCatalogue() {
    const auto count = static_cast<int32_t>(CatalogueFilters().size());
    return {0,
            count + 1,
            -1,
            -count,
            count + 100,
            std::numeric_limits<int32_t>::max(),
            std::numeric_limits<int32_t>::min()};
}
