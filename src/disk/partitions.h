// Drive names, geometry and the PC partition tables.
#pragma once

#include <cstdint>

namespace xtls {

struct run_context;

// Sets drive_info.drive and partition_number from settings.drive_name;
// an unknown name ends the process.
void parse_drive_name(run_context& ctx);

// Fills the geometry and the partition's place in drive_info; in MODE_PART
// prints the drive's tables instead. 0, or -1 when the geometry cannot be read;
// other failures end the process.
int scan_partitions(run_context& ctx);

}  // namespace xtls
