#include "confinement/limit_figures.h"

#include "protocol/work_records.h"

namespace {

uint64_t AsFigure(rlim_t limit) {
    return limit == RLIM_INFINITY ? kUnlimited : static_cast<uint64_t>(limit);
}

}  // namespace

rlim_t AsLimit(uint64_t figure) {
    return figure == kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(figure);
}

uint64_t CallerSoftLimit(__rlimit_resource resource) {
    struct rlimit limit {};
    return getrlimit(resource, &limit) == 0 ? AsFigure(limit.rlim_cur) : kUnlimited;
}

uint64_t CallerHardLimit(__rlimit_resource resource) {
    struct rlimit limit {};
    return getrlimit(resource, &limit) == 0 ? AsFigure(limit.rlim_max) : kUnlimited;
}
