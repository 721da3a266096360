/*
 * Decodes directory entries from raw bytes and steps from one to the next, refusing an entry whose
 * fields do not fit its block. next_dir_entry calls decode_dir_entry_at at the position held in
 * the caller's cursor, then moves that cursor by the checked length or, on damage, to the next
 * block. The volume facts both need travel in dir_layout, so walking needs no access to the volume
 * itself.
 */
#include "dir/dir_block.h"

#include <algorithm>

#include "disk/le_bytes.h"
#include "ext2/features.h"
#include "ext2/records.h"
#include "ext2/volume.h"

namespace xtls {

namespace {

constexpr uint32_t BIG_BLOCK = 65536;
constexpr uint16_t BIG_BLOCK_REC_LEN = 0xFFFF;

}  // namespace

dir_layout dir_layout_of(const volume_info& vol) {
    dir_layout layout;
    layout.block_size = vol.block_size;
    layout.inodes_count = vol.super.s_inodes_count;
    layout.file_type = (vol.super.s_feature_incompat & INCOMPAT_FILETYPE) != 0;
    layout.leaf_tails = vol.checksums.kind == checksum_kind::metadata;
    return layout;
}

uint32_t rec_len_from_disk(const dir_layout& layout, uint16_t stored) {
    // On smaller blocks both values pass through unchanged and are refused later: 0 as zero, 65535
    // as not a multiple of 4.
    if (layout.block_size >= BIG_BLOCK && (stored == BIG_BLOCK_REC_LEN || stored == 0)) return BIG_BLOCK;
    return stored;
}

uint16_t rec_len_to_disk(const dir_layout& layout, uint32_t rec_len) {
    if (layout.block_size >= BIG_BLOCK && rec_len >= BIG_BLOCK) return BIG_BLOCK_REC_LEN;
    return static_cast<uint16_t>(rec_len);
}

const char* dir_damage_text(dir_damage damage) {
    switch (damage) {
        case dir_damage::none: return "no damage";
        case dir_damage::header_past_block_end: return "entry header runs past the block's end";
        case dir_damage::zero_rec_len: return "rec_len is zero";
        case dir_damage::unaligned_rec_len: return "rec_len is not a multiple of 4";
        case dir_damage::rec_len_too_short: return "rec_len is too small for the name";
        case dir_damage::rec_len_past_block_end: return "rec_len runs past the block's end";
        case dir_damage::inode_out_of_range: return "inode number out of range";
    }
    return "unknown damage";
}

dir_damage decode_dir_entry_at(const dir_layout& layout, std::span<const uint8_t> data,
                               uint32_t at, dir_entry_view& entry) {
    const uint64_t size = data.size();
    // With 4096-byte blocks, offset 5000 lies in the block from 4096 to 8192. The division needs a
    // block size other than 0, which next_dir_entry checks before it calls.
    const uint64_t block_start = static_cast<uint64_t>(at) / layout.block_size * layout.block_size;
    const uint64_t block_end = std::min<uint64_t>(block_start + layout.block_size, size);
    // The first test must come first: it keeps the unsigned subtraction from wrapping when at is
    // past the end.
    if (at >= block_end || block_end - at < DIR_ENTRY_HEADER_SIZE) {
        return dir_damage::header_past_block_end;
    }
    const uint8_t* p = data.data() + at;
    const uint32_t inode = get_le32(p);
    const uint32_t rec_len = rec_len_from_disk(layout, get_le16(p + 4));
    const uint16_t name_len = layout.file_type ? p[6] : get_le16(p + 6);
    if (rec_len == 0) return dir_damage::zero_rec_len;
    if (rec_len % 4 != 0) return dir_damage::unaligned_rec_len;
    // A 5-byte name needs 13 bytes, so with the multiple of 4 required above, 16 is the shortest
    // length accepted.
    if (rec_len < DIR_ENTRY_HEADER_SIZE + name_len) return dir_damage::rec_len_too_short;
    // Together with the check before it, this keeps the whole name inside the data, which the
    // string_view below relies on.
    if (rec_len > block_end - at) return dir_damage::rec_len_past_block_end;
    // Inode 0 passes, as free entries are handed out too.
    if (inode > layout.inodes_count) return dir_damage::inode_out_of_range;

    entry.offset = at;
    entry.inode = inode;
    entry.rec_len = rec_len;
    entry.name_len = name_len;
    entry.file_type = layout.file_type ? p[7] : 0;
    const char* name = reinterpret_cast<const char*>(p + DIR_ENTRY_HEADER_SIZE);
    entry.name = std::string_view(name, static_cast<size_t>(std::find(name, name + name_len, '\0') - name));
    entry.previous.reset();
    return dir_damage::none;
}

std::optional<dir_entry_view> next_dir_entry(const dir_layout& layout,
                                             std::span<const uint8_t> data, dir_cursor& cursor,
                                             dir_damage* damage, uint32_t* damage_offset) {
    if (layout.block_size == 0) return std::nullopt;
    while (cursor.position < data.size()) {
        const uint32_t at = cursor.position;
        // An entry ending exactly at a block's end leaves the cursor on the next block's start,
        // where no earlier entry may count as its neighbour.
        if (at % layout.block_size == 0) cursor.previous.reset();
        dir_entry_view entry;
        const dir_damage found = decode_dir_entry_at(layout, data, at, entry);
        if (found != dir_damage::none) {
            // Only the first damage is kept; later ones still skip their block.
            if (damage && *damage == dir_damage::none) {
                *damage = found;
                if (damage_offset) *damage_offset = at;
            }
            // Nothing more from this block; go on with the next one.
            const uint64_t next_block = (static_cast<uint64_t>(at) / layout.block_size + 1) * layout.block_size;
            // Damage at 5000 with 4096-byte blocks continues at 8192, or at the end of shorter
            // data, which ends the loop.
            cursor.position = static_cast<uint32_t>(std::min<uint64_t>(next_block, data.size()));
            cursor.previous.reset();
            continue;
        }
        entry.previous = cursor.previous;
        cursor.previous = at;
        // An accepted rec_len is at least the header's size, so each step moves forward.
        cursor.position = at + entry.rec_len;
        return entry;
    }
    return std::nullopt;
}

}  // namespace xtls
