// The PC partition table: a 512-byte sector with four 16-byte entries at
// byte 446 and the signature 0x55, 0xAA at bytes 510 and 511. Entries are
// decoded and encoded here field by field; nothing else touches their bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xtls {

constexpr size_t PARTITION_TABLE_OFFSET = 446;
constexpr size_t PARTITION_ENTRY_SIZE = 16;
constexpr int PARTITION_SLOTS = 4;
constexpr size_t TABLE_SIGNATURE_OFFSET = 510;

constexpr uint8_t PARTITION_EMPTY = 0x00;
constexpr uint8_t PARTITION_EXTENDED = 0x05;
constexpr uint8_t PARTITION_EXTENDED_LBA = 0x0F;
constexpr uint8_t PARTITION_LINUX = 0x83;

// A cylinder/head/sector address as an entry stores it: the head byte, the
// sector in bits 0-5 with cylinder bits 8-9 in bits 6-7, and cylinder bits 0-7.
struct chs_bytes {
    uint8_t head = 0;
    uint8_t sector_byte = 0;
    uint8_t cylinder_byte = 0;

    uint16_t cylinder() const {
        return static_cast<uint16_t>(cylinder_byte | ((sector_byte >> 6) << 8));
    }
    uint8_t sector() const { return static_cast<uint8_t>(sector_byte & 0x3F); }
};

// Packs cylinder (10 bits), head and sector (1 to 63) as an entry stores them.
chs_bytes pack_chs(uint16_t cylinder, uint8_t head, uint8_t sector);

// The address of an absolute sector under heads and sectors per track; a
// sector whose cylinder is above 1023 gets the usual stand-in 1023 / last head
// / last sector, as the 10-bit field cannot hold it.
chs_bytes chs_of_sector(uint64_t sector, uint16_t heads, uint16_t sectors_per_track);

// The absolute sector an address names under heads and sectors per track.
uint64_t sector_of_chs(const chs_bytes& chs, uint16_t heads, uint16_t sectors_per_track);

struct partition_entry {
    uint8_t boot = 0;  // boot indicator; non-zero: bootable
    chs_bytes start;
    uint8_t type = PARTITION_EMPTY;
    chs_bytes end;
    uint32_t start_sector = 0;  // 32-bit start field
    uint32_t sector_count = 0;  // 32-bit number of sectors
};

partition_entry decode_partition_entry(const uint8_t* bytes);
void encode_partition_entry(uint8_t* bytes, const partition_entry& entry);

// Entry of a table sector by slot, 1 to 4.
partition_entry table_entry(const uint8_t* sector, int slot);
void set_table_entry(uint8_t* sector, int slot, const partition_entry& entry);

bool has_table_signature(const uint8_t* sector);
void set_table_signature(uint8_t* sector);

inline bool is_extended_type(uint8_t type) {
    return type == PARTITION_EXTENDED || type == PARTITION_EXTENDED_LBA;
}

}  // namespace xtls
