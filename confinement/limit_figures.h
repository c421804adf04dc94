#pragma once

// Resource limits (rlimits) as this program's figures: a count of bytes or
// seconds, kUnlimited (work_records.h) for none.

#include <sys/resource.h>

#include <cstdint>

// AsLimit is `figure` as an rlimit, RLIM_INFINITY for kUnlimited.
rlim_t AsLimit(uint64_t figure);

// CallerSoftLimit and CallerHardLimit are this process's soft and hard
// limits on `resource`; kUnlimited when there is none or it cannot be read.
uint64_t CallerSoftLimit(__rlimit_resource resource);
uint64_t CallerHardLimit(__rlimit_resource resource);
