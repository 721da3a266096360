// Times of Windows files (100-nanosecond ticks counted from 1601) and the
// program's times (seconds from 1970 and nanoseconds): plain code, tested
// on any host.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace xtls {

// The ticks of t, its nanoseconds cut to whole ticks; times before 1601
// become 1601 itself.
uint64_t ticks_of(host_time t);
host_time time_of_ticks(uint64_t ticks);

}  // namespace xtls
