// The one checked walk over a directory's data, shared by the search, the
// listing and the modification of directories.
//
// A directory is a sequence of blocks; each block is a chain of entries
// linked by rec_len, and no entry crosses a block. Every entry is checked
// before anything of it is used. A damaged entry ends the walk of its block
// only: nothing more is reported from that block and the walk goes on at the
// next block. Free entries (inode 0) are handed out like the others, so that
// the modification can see and reuse them; readers skip them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace xtls {

struct volume_info;

// What the walk needs to know of the volume.
struct dir_layout {
    uint32_t block_size = 1024;
    uint32_t inodes_count = 0;  // s_inodes_count: highest valid inode number
    bool file_type = false;     // 8-bit name_len plus a file-type byte (incompat filetype)
    // Every whole block ends in a 12-byte checksum entry (metadata_csum),
    // which looks like a free entry but is never given to a name.
    bool leaf_tails = false;
};

dir_layout dir_layout_of(const volume_info& vol);

// rec_len as stored and as meant. A 16-bit field cannot hold 65536, the
// length of an entry that fills a whole 64 KiB block: on such volumes that
// length is stored as 65535 (older tools wrote 0).
uint32_t rec_len_from_disk(const dir_layout& layout, uint16_t stored);
uint16_t rec_len_to_disk(const dir_layout& layout, uint32_t rec_len);

// Why an entry was refused.
enum class dir_damage : uint8_t {
    none = 0,
    header_past_block_end,  // fewer than 8 bytes left in the block
    zero_rec_len,
    unaligned_rec_len,      // rec_len not a multiple of 4
    rec_len_too_short,      // rec_len below 8 + name_len
    rec_len_past_block_end, // the entry runs past the end of its block
    inode_out_of_range,     // inode above s_inodes_count
};

// Text naming a damage, for messages ("rec_len is zero", ...).
const char* dir_damage_text(dir_damage damage);

// One checked entry. Offsets count from the start of the directory's data.
struct dir_entry_view {
    uint32_t offset = 0;
    uint32_t inode = 0;  // 0: a free entry
    uint32_t rec_len = 0;    // decoded: 65536 fills a 64 KiB block
    uint16_t name_len = 0;   // as stored (8 or 16 bits, by the layout)
    uint8_t file_type = 0;   // 0 on volumes without the filetype feature
    std::string_view name;   // name_len bytes, cut at a zero byte; points into the data
    // Offset of the entry before this one in the same block (free entries
    // included); nothing for the first entry of a block.
    std::optional<uint32_t> previous;

    bool in_use() const { return inode != 0; }
};

// Decodes and checks the entry at offset `at` of data, inside the block that
// holds `at` (the last block may be short when data ends inside it).
// Returns dir_damage::none and fills entry when the entry is sound; entry's
// previous is left empty.
dir_damage decode_dir_entry_at(const dir_layout& layout, std::span<const uint8_t> data,
                               uint32_t at, dir_entry_view& entry);

// Where a walk stands: the next entry to decode and the last entry handed
// out in the current block. A fresh cursor starts at the first block.
struct dir_cursor {
    uint32_t position = 0;
    std::optional<uint32_t> previous;
};

// The next sound entry at or after the cursor, free entries included; the
// cursor moves behind it. Nothing at the end of the data. A damaged entry
// skips the rest of its block; the first damage met is stored in *damage
// (when given and still none), with its offset in *damage_offset.
std::optional<dir_entry_view> next_dir_entry(const dir_layout& layout,
                                             std::span<const uint8_t> data, dir_cursor& cursor,
                                             dir_damage* damage = nullptr,
                                             uint32_t* damage_offset = nullptr);

// Calls visit(const dir_entry_view&) for every sound entry of data, free
// entries included, in stored order; visit returns false to stop the walk.
template <typename Visit>
void walk_dir_entries(const dir_layout& layout, std::span<const uint8_t> data, Visit&& visit) {
    dir_cursor cursor;
    while (auto entry = next_dir_entry(layout, data, cursor)) {
        if (!visit(*entry)) return;
    }
}

}  // namespace xtls
