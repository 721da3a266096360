// The selected drive and the ext2 partition on it, filled once by the
// partition scan and read by the sector access.
#pragma once

#include <cstdint>

namespace xtls {

constexpr uint32_t SECTOR_SIZE = 512;

struct drive_info {
    uint16_t drive = 0;             // BIOS drive: 0x00/0x01 diskettes, 0x80-0x83 hard disks
    uint16_t partition_number = 0;  // asked for by the user; 0 = first Linux partition
    // The drive offers the extended services: sectors are reached by 64-bit
    // number (functions 42h/43h), not by cylinder, head and sector.
    bool extended = false;
    uint64_t total_sectors = 0;  // function 48h, when extended
    uint16_t heads = 0;
    uint16_t sectors_per_track = 0;
    uint16_t cylinders = 0;
    uint64_t part_start = 0;   // absolute sector of the partition's first sector
    uint64_t part_length = 0;  // sectors
};

inline bool is_hard_disk(const drive_info& d) { return d.drive >= 0x80; }

}  // namespace xtls
