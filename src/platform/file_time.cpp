/*
 * Shifts the epoch in whole seconds and handles the fraction apart, so both conversions use
 * integers only.
 */
#include "platform/file_time.h"

namespace xtls {

namespace {

constexpr int64_t SECONDS_1601_TO_1970 = 11644473600;
constexpr uint64_t TICKS_PER_SECOND = 10000000;

}  // namespace

uint64_t ticks_of(host_time t) {
    // Without this, a negative sum cast to uint64_t would become a huge tick count.
    if (t.seconds < -SECONDS_1601_TO_1970) return 0;
    return static_cast<uint64_t>(t.seconds + SECONDS_1601_TO_1970) * TICKS_PER_SECOND + t.nanoseconds / 100;
}

host_time time_of_ticks(uint64_t ticks) {
    host_time t;
    t.seconds = static_cast<int64_t>(ticks / TICKS_PER_SECOND) - SECONDS_1601_TO_1970;
    t.nanoseconds = static_cast<uint32_t>(ticks % TICKS_PER_SECOND) * 100;
    return t;
}

}  // namespace xtls
