// Linear directories: entries chained by rec_len inside each block, a new
// entry put into the first place that holds it, a new block when none does.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dir/dir_change.h"
#include "disk/le_bytes.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

void put_entry(const dir_layout& layout, uint8_t* p, uint32_t inode, uint32_t rec_len,
               const std::string& name, uint8_t file_type) {
    put_le32(p, inode);
    put_le16(p + 4, rec_len_to_disk(layout, rec_len));
    if (layout.file_type) {
        p[6] = static_cast<uint8_t>(name.size());
        p[7] = file_type;
    } else {
        put_le16(p + 6, static_cast<uint16_t>(name.size()));
    }
    std::memcpy(p + DIR_ENTRY_HEADER_SIZE, name.data(), name.size());
}

std::optional<add_spot> find_room(const dir_layout& layout, std::span<const uint8_t> data, uint16_t needed) {
    std::optional<add_spot> spot;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (!e.in_use()) {
            const bool tail = layout.leaf_tails && e.rec_len == DIR_TAIL_SIZE &&
                              e.offset % layout.block_size == layout.block_size - DIR_TAIL_SIZE;
            if (!tail && e.rec_len >= needed) spot = add_spot{e, true};
        } else if (static_cast<uint32_t>(dir_entry_size(e.name_len)) + needed < e.rec_len) {
            spot = add_spot{e, false};
        }
        return !spot;
    });
    return spot;
}

// Puts the entry into the first place of block that holds it (as find_room
// chooses); false when none does.
bool place_entry(const dir_layout& layout, std::span<uint8_t> block, const dir_entry_record& entry) {
    const uint16_t needed = dir_entry_size(static_cast<uint32_t>(entry.name.size()));
    const std::optional<add_spot> spot = find_room(layout, block, needed);
    if (!spot) return false;
    const dir_entry_view& e = spot->entry;
    if (spot->take_over) {
        put_entry(layout, block.data() + e.offset, entry.inode, e.rec_len, entry.name, entry.file_type);
    } else {
        const uint16_t own = dir_entry_size(e.name_len);
        put_le16(block.data() + e.offset + 4, rec_len_to_disk(layout, own));
        put_entry(layout, block.data() + e.offset + own, entry.inode, e.rec_len - own, entry.name,
                  entry.file_type);
    }
    return true;
}

// Takes the entry at e out of the entries of data: the previous entry of
// its block spans it, or, first in its block, it becomes a free entry.
void unlink_entry(const dir_layout& layout, std::span<uint8_t> data, const dir_entry_view& e) {
    uint8_t* p = data.data() + e.offset;
    if (e.previous) {
        uint8_t* prev = data.data() + *e.previous;
        const uint32_t merged = rec_len_from_disk(layout, get_le16(prev + 4)) + e.rec_len;
        put_le16(prev + 4, rec_len_to_disk(layout, merged));
        std::memset(p, 0, DIR_ENTRY_HEADER_SIZE + e.name_len);
    } else {
        put_le32(p, 0);
    }
}

std::optional<dir_entry_view> find_entry(const dir_layout& layout, std::span<const uint8_t> data,
                                         std::string_view name) {
    std::optional<dir_entry_view> found;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name.size() == e.name_len && e.name == name) found = e;
        return !found;
    });
    return found;
}

// The smallest record an entry can have: header and name, to 4 bytes.
uint32_t packed_size(uint32_t name_len) { return (DIR_ENTRY_HEADER_SIZE + name_len + 3) & ~3u; }

// Copies the entries of source at offsets (header and name) one behind the
// other into out, each in its smallest record, the last one spanning the
// rest. With no entries, one free entry spans out.
void pack_entries(const dir_layout& layout, std::span<const uint8_t> source, const std::vector<uint32_t>& offsets,
                  std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    uint32_t at = 0;
    uint32_t last = 0;
    for (uint32_t offset : offsets) {
        dir_entry_view e;
        decode_dir_entry_at(layout, source, offset, e);
        const uint32_t size = packed_size(e.name_len);
        std::copy_n(source.data() + offset, DIR_ENTRY_HEADER_SIZE + e.name_len, out.data() + at);
        put_le16(out.data() + at + 4, rec_len_to_disk(layout, size));
        last = at;
        at += size;
    }
    put_le16(out.data() + last + 4, rec_len_to_disk(layout, static_cast<uint32_t>(out.size()) - last));
}

void put_leaf_tail(uint8_t* tail) {
    std::fill(tail, tail + DIR_LEAF_TAIL_SIZE, uint8_t{0});
    put_le16(tail + 4, static_cast<uint16_t>(DIR_LEAF_TAIL_SIZE));
    tail[7] = 0xDE;
}

namespace linear_dir {

namespace {

// A new block holding only the new entry, for a directory without an index.
void grow_directory(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const dir_layout& layout, const dir_entry_record& entry) {
    const uint32_t bs = ctx.volume.block_size;
    std::vector<uint8_t> data(bs, 0);
    // On metadata_csum volumes the block ends in its checksum entry.
    const uint32_t space = bs - (layout.leaf_tails ? DIR_LEAF_TAIL_SIZE : 0);
    put_entry(layout, data.data(), entry.inode, space, entry.name, entry.file_type);
    if (layout.leaf_tails) put_leaf_tail(data.data() + space);
    append_block(ctx, directory, directory_number, data, false);
}

}  // namespace

dir_add_plan plan_add(dir_change& change, std::string_view name, uint32_t taken_through) {
    if (find_room(change.layout, change.data, dir_entry_size(static_cast<uint32_t>(name.size())))) return {};
    if (indexed_dir::can_make_indexed(change)) {
        dir_add_plan plan;
        plan.room = dir_room::needs_block;
        plan.blocks_needed = indexed_dir::MAKE_INDEXED_BLOCKS;
        return plan;
    }
    return growth_of(change.ctx, change.directory, 1, taken_through);
}

std::optional<uint32_t> place_fitting(dir_change& change, const dir_entry_record& entry) {
    const uint32_t bs = change.ctx.volume.block_size;
    const uint16_t needed = dir_entry_size(static_cast<uint32_t>(entry.name.size()));
    const std::optional<add_spot> spot = find_room(change.layout, change.data, needed);
    if (!spot) return std::nullopt;
    const size_t start = spot->entry.offset / bs * bs;
    place_entry(change.layout, std::span<uint8_t>(change.data.data() + start, std::min<size_t>(bs, change.data.size() - start)),
                entry);
    return static_cast<uint32_t>(spot->entry.offset / bs);
}

void insert(dir_change& change, const dir_entry_record& entry) {
    run_context& ctx = change.ctx;
    if (const std::optional<uint32_t> k = place_fitting(change, entry)) {
        // The inode goes first: a directory without its index flag is
        // sound at every step.
        store_directory(ctx, change.number, changed_directory(ctx, change.directory, false));
        write_directory_block(ctx, change.directory, change.data, *k * ctx.volume.block_size);
        return;
    }
    if (indexed_dir::can_make_indexed(change)) {
        indexed_dir::make_indexed(change, entry);
        return;
    }
    grow_directory(ctx, change.directory, change.number, change.layout, entry);
}

void remove(dir_change& change, const dir_entry_view& e, bool keep_index) {
    run_context& ctx = change.ctx;
    store_directory(ctx, change.number, changed_directory(ctx, change.directory, keep_index));
    unlink_entry(change.layout, change.data, e);
    write_directory_block(ctx, change.directory, change.data, e.offset);
}

}  // namespace linear_dir

}  // namespace xtls
