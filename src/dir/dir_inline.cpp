// Inline directories: the parent's number and the entries kept in the
// inode itself, and the move to a block when they fill it.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "dir/dir_change.h"
#include "disk/le_bytes.h"
#include "ext2/bitmaps.h"
#include "ext2/extent_write.h"
#include "ext2/features.h"
#include "ext2/file_map.h"
#include "ext2/volume.h"
#include "ext2/xattr.h"
#include "run_context.h"

namespace xtls::inline_dir {

namespace {

// An inline directory keeps its parent's number in the first 4 bytes of
// i_block and entries in the other 56 (the last entry's rec_len ends
// there), then, when i_size is above 60, more entries in the value of the
// inode's "system.data" attribute (their own chain, ending at the value's
// end). Entries are added and removed in either place, i_block first, so a
// change rewrites the inode alone; when neither holds a new entry the
// directory moves to a block of its own.
constexpr uint32_t INLINE_PARENT = 4;
constexpr uint32_t INLINE_SPACE = SYMLINK_INLINE_MAX - INLINE_PARENT;
constexpr uint32_t XATTR_ENTRY_SIZE = 16;  // before the name

// Where the value of system.data lies in the inode's extra space, and its
// entry.
struct system_data_place {
    size_t entry = 0;       // offset of its entry in extra
    size_t entry_size = 0;  // header and name, to 4 bytes
    size_t value = 0;       // offset of its value in extra
    size_t size = 0;
    size_t first = 0;       // offset of the first entry (value offsets count from it)
};

std::optional<system_data_place> find_system_data(const ext2_inode& inode) {
    const std::vector<uint8_t>& extra = inode.extra;
    if (extra.size() < 4) return std::nullopt;
    const size_t start = get_le16(extra.data());  // i_extra_isize
    if (start % 4 != 0 || start + 4 > extra.size() || get_le32(extra.data() + start) != XATTR_MAGIC)
        return std::nullopt;
    const size_t first = start + 4;
    for (size_t at = first; at + 4 <= extra.size() && get_le32(extra.data() + at) != 0;) {
        if (at + XATTR_ENTRY_SIZE > extra.size()) return std::nullopt;
        const uint8_t* e = extra.data() + at;
        const size_t name_len = e[0];
        const size_t entry_size = (XATTR_ENTRY_SIZE + name_len + 3) & ~size_t{3};
        if (at + entry_size > extra.size()) return std::nullopt;
        if (e[1] == XATTR_INDEX_SYSTEM && name_len == 4 && std::equal(e + XATTR_ENTRY_SIZE, e + XATTR_ENTRY_SIZE + 4, "data")) {
            system_data_place place{at, entry_size, first + get_le16(e + 2), get_le32(e + 8), first};
            if (get_le32(e + 4) != 0 || place.value + place.size > extra.size()) return std::nullopt;
            return place;
        }
        at += entry_size;
    }
    return std::nullopt;
}

// The inode's entries as two chains: those of i_block, walked as one block
// of 56 bytes, and those of system.data's value.
struct inline_entries {
    std::array<uint8_t, SYMLINK_INLINE_MAX> bytes{};
    std::vector<uint8_t> extra;
    std::optional<system_data_place> rest;
    dir_layout layout;       // for i_block
    dir_layout rest_layout;  // for the value
    std::span<uint8_t> entries() { return std::span<uint8_t>(bytes.data() + INLINE_PARENT, INLINE_SPACE); }
    std::span<uint8_t> rest_entries() {
        if (!rest || rest->size == 0) return {};
        return std::span<uint8_t>(extra.data() + rest->value, rest->size);
    }
};

inline_entries inline_entries_of(const run_context& ctx, const ext2_inode& directory) {
    inline_entries in;
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(in.bytes.data() + 4 * k, directory.i_block[k]);
    in.layout = dir_layout_of(ctx.volume);
    in.layout.block_size = INLINE_SPACE;
    in.layout.leaf_tails = false;
    in.extra = directory.extra;
    in.rest = find_system_data(directory);
    in.rest_layout = in.layout;
    // Only as much of the value as i_size says holds entries.
    if (in.rest) {
        const uint64_t beyond = directory.i_size > SYMLINK_INLINE_MAX ? directory.i_size - SYMLINK_INLINE_MAX : 0;
        in.rest->size = static_cast<size_t>(std::min<uint64_t>(in.rest->size, beyond));
        in.rest_layout.block_size = static_cast<uint32_t>(std::max<size_t>(in.rest->size, 1));
    }
    return in;
}

void store_inline(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                  const inline_entries& in) {
    ext2_inode changed = changed_directory(ctx, directory, true);
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) changed.i_block[k] = get_le32(in.bytes.data() + 4 * k);
    changed.extra = in.extra;
    store_directory(ctx, directory_number, changed);
}

// Where a new entry goes: i_block, else the value of system.data.
enum class inline_room : uint8_t { i_block, attribute, none };

inline_room room_for(inline_entries& in, uint32_t name_len) {
    const uint16_t needed = dir_entry_size(name_len);
    if (find_room(in.layout, in.entries(), needed)) return inline_room::i_block;
    if (!in.rest_entries().empty() && find_room(in.rest_layout, in.rest_entries(), needed))
        return inline_room::attribute;
    return inline_room::none;
}

// Takes system.data out of the inode's extra space as Linux does when the
// contents move to a block: its value goes (the values below it move up by
// its size) and its entry goes (the entries behind it move down).
void remove_system_data(std::vector<uint8_t>& extra, const system_data_place& place, size_t full_size) {
    const size_t padded = (full_size + 3) & ~size_t{3};
    const size_t first = place.first;
    // The lowest value of the area.
    size_t low = extra.size();
    size_t end = first;
    while (end + 4 <= extra.size() && get_le32(extra.data() + end) != 0) {
        const uint8_t* e = extra.data() + end;
        if (get_le32(e + 4) == 0 && get_le32(e + 8) > 0) low = std::min<size_t>(low, first + get_le16(e + 2));
        end += (XATTR_ENTRY_SIZE + e[0] + 3) & ~size_t{3};
    }
    if (padded > 0 && place.value >= low) {
        std::memmove(extra.data() + low + padded, extra.data() + low, place.value - low);
        std::fill(extra.data() + low, extra.data() + low + padded, uint8_t{0});
        for (size_t at = first; at < end;) {
            uint8_t* e = extra.data() + at;
            const size_t offset = get_le16(e + 2);
            if (at != place.entry && get_le32(e + 4) == 0 && get_le32(e + 8) > 0 && first + offset < place.value)
                put_le16(e + 2, static_cast<uint16_t>(offset + padded));
            at += (XATTR_ENTRY_SIZE + e[0] + 3) & ~size_t{3};
        }
    }
    std::memmove(extra.data() + place.entry, extra.data() + place.entry + place.entry_size,
                 end - place.entry - place.entry_size);
    std::fill(extra.data() + end - place.entry_size, extra.data() + end, uint8_t{0});
}

// The directory moved to a block of its own, as Linux moves it: "." and
// ".." of 12 bytes each, then the entries of i_block and of system.data as
// they were (the last one stretched to the block's end, before the checksum
// entry on metadata_csum volumes), and the new entry. The block is written
// first; then one inode write names it (an extent on extent volumes, else
// the first direct block), clears the inline flag and takes system.data
// away.
void move_to_block(dir_change& change, const dir_entry_record& entry) {
    run_context& ctx = change.ctx;
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t space = bs - (change.layout.leaf_tails ? DIR_LEAF_TAIL_SIZE : 0);
    std::vector<uint8_t> block(change.data.begin(), change.data.begin() + bs);
    uint32_t last = 0;
    walk_dir_entries(change.layout, std::span<const uint8_t>(block.data(), bs), [&](const dir_entry_view& e) {
        last = e.offset;
        return true;
    });
    put_le16(block.data() + last + 4, rec_len_to_disk(change.layout, space - last));
    if (change.layout.leaf_tails) put_leaf_tail(block.data() + space);
    if (!place_entry(change.layout, std::span<uint8_t>(block.data(), space), entry)) refuse_add(ctx, "no room in a block");

    uint32_t cursor = 1;
    const uint32_t number = take_block(ctx, cursor);
    if (number == 0) {
        say(ctx, "Disk full no more blocks free - could not completely copy file\n");
        end_process(-1);
    }
    ext2_inode moved = changed_directory(ctx, change.directory, false);
    moved.i_flags &= ~EXT4_INLINE_DATA_FL;
    write_dir_block(ctx, moved, number, block.data(), bs);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    if ((ctx.volume.super.s_feature_incompat & INCOMPAT_EXTENTS) != 0) {
        moved.i_flags |= EXT4_EXTENTS_FL;
        const built_extent_tree tree = build_extent_tree(ctx.volume.checksums, change.number, moved.i_generation,
                                                         {extent_run{0, number, 1, false}}, {});
        moved.i_block = tree.i_block;
    } else {
        moved.i_block = {};
        moved.i_block[0] = number;
    }
    if (const std::optional<system_data_place> place = find_system_data(moved))
        remove_system_data(moved.extra, *place, place->size);
    moved.i_size = bs;
    moved.i_blocks = blocks_to_i_blocks(ctx.volume, 1);
    store_directory(ctx, change.number, moved);
}

}  // namespace

bool is_inline(const run_context& ctx, const ext2_inode& directory) {
    return file_map_kind(ctx, directory) == map_kind::inline_data;
}

dir_add_plan plan_add(dir_change& change, std::string_view name) {
    dir_add_plan plan;
    inline_entries in = inline_entries_of(change.ctx, change.directory);
    if (room_for(in, static_cast<uint32_t>(name.size())) == inline_room::none) {
        plan.room = dir_room::needs_block;
        plan.blocks_needed = 1;
    }
    return plan;
}

void insert(dir_change& change, const dir_entry_record& entry) {
    inline_entries in = inline_entries_of(change.ctx, change.directory);
    switch (room_for(in, static_cast<uint32_t>(entry.name.size()))) {
        case inline_room::i_block:
            place_entry(in.layout, in.entries(), entry);
            break;
        case inline_room::attribute:
            place_entry(in.rest_layout, in.rest_entries(), entry);
            break;
        case inline_room::none:
            move_to_block(change, entry);
            return;
    }
    store_inline(change.ctx, change.directory, change.number, in);
}

void remove(dir_change& change, std::string_view name) {
    run_context& ctx = change.ctx;
    inline_entries in = inline_entries_of(ctx, change.directory);
    if (const std::optional<dir_entry_view> e = find_entry(in.layout, in.entries(), name)) {
        unlink_entry(in.layout, in.entries(), *e);
    } else if (const std::optional<dir_entry_view> r = find_entry(in.rest_layout, in.rest_entries(), name)) {
        unlink_entry(in.rest_layout, in.rest_entries(), *r);
    } else {
        modify_problem(ctx);
    }
    store_inline(ctx, change.directory, change.number, in);
}

}  // namespace xtls::inline_dir
