/*
 * Converts between raw table sector bytes and partition entries, and between absolute sectors and
 * packed cylinder/head/sector addresses. Slot access finds the entry's bytes and hands them to the
 * entry codec, which uses the little-endian helpers for its 32-bit fields. The functions keep no
 * state and check neither buffer sizes nor slot numbers, so callers must pass a full sector and a
 * valid slot.
 */
#include "disk/partition_table.h"

#include "disk/le_bytes.h"

namespace xtls {

chs_bytes pack_chs(uint16_t cylinder, uint8_t head, uint8_t sector) {
    chs_bytes chs;
    chs.head = head;
    // Cylinder 1023 with sector 63 gives 0x3F | 0xC0 = 0xFF here, and 0xFF in the cylinder byte.
    chs.sector_byte = static_cast<uint8_t>((sector & 0x3F) | (((cylinder >> 8) & 0x03) << 6));
    chs.cylinder_byte = static_cast<uint8_t>(cylinder & 0xFF);
    return chs;
}

chs_bytes chs_of_sector(uint64_t sector, uint16_t heads, uint16_t sectors_per_track) {
    const uint64_t per_cylinder = static_cast<uint64_t>(heads) * sectors_per_track;
    // Zero heads or sectors per track would make the divisions below divide by zero; the result is
    // then an all-zero address.
    if (per_cylinder == 0) return chs_bytes{};
    const uint64_t cylinder = sector / per_cylinder;
    if (cylinder > 1023)
        return pack_chs(1023, static_cast<uint8_t>(heads - 1),
                        static_cast<uint8_t>(sectors_per_track));
    // Sectors count from 1 within a track, heads and cylinders from 0. With 255 heads and 63
    // sectors, sector 2048 becomes 0/32/33.
    return pack_chs(static_cast<uint16_t>(cylinder),
                    static_cast<uint8_t>((sector / sectors_per_track) % heads),
                    static_cast<uint8_t>(sector % sectors_per_track + 1));
}

uint64_t sector_of_chs(const chs_bytes& chs, uint16_t heads, uint16_t sectors_per_track) {
    return (static_cast<uint64_t>(chs.cylinder()) * heads + chs.head) * sectors_per_track +
           chs.sector() - 1;
}

namespace {
chs_bytes decode_chs(const uint8_t* p) { return chs_bytes{p[0], p[1], p[2]}; }
void encode_chs(uint8_t* p, const chs_bytes& chs) {
    p[0] = chs.head;
    p[1] = chs.sector_byte;
    p[2] = chs.cylinder_byte;
}
}  // namespace

partition_entry decode_partition_entry(const uint8_t* bytes) {
    partition_entry e;
    e.boot = bytes[0];
    e.start = decode_chs(bytes + 1);
    e.type = bytes[4];
    e.end = decode_chs(bytes + 5);
    e.start_sector = get_le32(bytes + 8);
    e.sector_count = get_le32(bytes + 12);
    return e;
}

void encode_partition_entry(uint8_t* bytes, const partition_entry& entry) {
    bytes[0] = entry.boot;
    encode_chs(bytes + 1, entry.start);
    bytes[4] = entry.type;
    encode_chs(bytes + 5, entry.end);
    put_le32(bytes + 8, entry.start_sector);
    put_le32(bytes + 12, entry.sector_count);
}

partition_entry table_entry(const uint8_t* sector, int slot) {
    // Slot 4 starts at byte 446 + 3 * 16 = 494 and ends just before the signature.
    return decode_partition_entry(sector + PARTITION_TABLE_OFFSET +
                                  static_cast<size_t>(slot - 1) * PARTITION_ENTRY_SIZE);
}

void set_table_entry(uint8_t* sector, int slot, const partition_entry& entry) {
    encode_partition_entry(
        sector + PARTITION_TABLE_OFFSET + static_cast<size_t>(slot - 1) * PARTITION_ENTRY_SIZE,
        entry);
}

bool has_table_signature(const uint8_t* sector) {
    return sector[TABLE_SIGNATURE_OFFSET] == 0x55 && sector[TABLE_SIGNATURE_OFFSET + 1] == 0xAA;
}

void set_table_signature(uint8_t* sector) {
    sector[TABLE_SIGNATURE_OFFSET] = 0x55;
    sector[TABLE_SIGNATURE_OFFSET + 1] = 0xAA;
}

}  // namespace xtls
