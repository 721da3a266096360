// The geometry a host drive reports through "get drive parameters": given
// in XTLS_HDn_CHS, standard for a diskette of its size, or found in a hard
// disk's partition table, as a BIOS finds the translation a disk was
// partitioned with.
#pragma once

#include <cstdint>

namespace xtls {

// A drive's geometry as the stand-in reports it.
struct disk_geometry {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
};

// "C/H/S" as the XTLS_HDn_CHS variables give it. False on any other text
// or values out of range (cylinders 1-65535, heads 1-256, sectors 0-63;
// 0 sectors is accepted here and makes the drive absent).
bool parse_chs_text(const char* text, disk_geometry& geometry);

// A diskette image of size bytes: the standard sizes, else 2 heads and 18
// sectors per track.
disk_geometry diskette_geometry(uint64_t size);

// A hard-disk image of size bytes whose first sector is first_sector (null
// when the image is shorter than a sector): the translation under which the
// partition table's cylinder/head/sector addresses agree with its 32-bit
// sector fields (255/63 first, then 16/63, then any other pair), else 16/63
// up to 504 MiB and 255/63 above; at most 1024 cylinders.
disk_geometry hard_disk_geometry(uint64_t size, const uint8_t* first_sector);

}  // namespace xtls
