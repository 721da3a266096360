/*
 * Changes single names in directories that already exist: an entry is removed, pointed at another
 * inode, or ".." gets a new parent. Each change loads a copy of the directory's inode, finds the
 * entry, patches it in a memory buffer and writes it back. An inline directory is changed through
 * its inode alone; otherwise the inode is stored first and the entry's block after it. A name that
 * is not found comes back as 0, while failed loads, stores and block writes end the process.
 */
#include "dir/directory_entries.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "dir/dir_block.h"
#include "dir/dir_change.h"
#include "dir/read_directory.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/checksums.h"
#include "ext2/features.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// An inline directory's entries lie in i_block behind the parent's number.
constexpr uint32_t INLINE_PARENT_SIZE = 4;
// Inode flag of a directory that has a hash index; store_changed drops it on volumes without the
// dir_index feature.
constexpr uint32_t EXT2_INDEX_FLAG = 0x1000;

// Does not return, so code behind a failed check may use the value checked, as write_block does
// with the looked-up block number.
[[noreturn]] void problem(run_context& ctx) {
    say(ctx, "Problem in modify_dir\n");
    end_process(-1);
}

// Returned by value, so a caller can alter its copy and nothing counts until store_changed hands
// it to store_inode.
ext2_inode load_copy(run_context& ctx, uint32_t number) {
    const ext2_inode* loaded = load_inode(ctx, number);
    if (loaded == nullptr) end_process(-1);
    return *loaded;
}

bool is_inline(const run_context& ctx, const ext2_inode& directory) {
    return file_map_kind(ctx, directory) == map_kind::inline_data;
}

// The inline directory's i_block as bytes.
std::array<uint8_t, SYMLINK_INLINE_MAX> inline_bytes(const ext2_inode& directory) {
    // Each word is written little-endian to restore disk order: a parent number of 2 in i_block[0]
    // becomes the bytes 02 00 00 00.
    std::array<uint8_t, SYMLINK_INLINE_MAX> bytes{};
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(bytes.data() + 4 * k, directory.i_block[k]);
    return bytes;
}

// Takes the inode by value: the caller's own copy keeps its old times and flags, and still serves
// write_block, which needs the number, the generation and the block map.
void store_changed(run_context& ctx, uint32_t number, ext2_inode directory) {
    const int64_t now = ctx.plat.current_time();
    directory.i_mtime = static_cast<uint32_t>(now);
    set_change_time(directory, now);
    if ((ctx.volume.super.s_feature_compat & COMPAT_DIR_INDEX) == 0) directory.i_flags &= ~EXT2_INDEX_FLAG;
    if (store_inode(ctx, number, directory) != 0) end_process(-1);
}

// Writes logical block k of the directory from data, signed for it on
// metadata_csum volumes.
void write_block(run_context& ctx, const ext2_inode& directory, uint32_t k, const uint8_t* data) {
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    // Signing alters the block, so it is done on a copy and the caller's data stays as it was.
    std::vector<uint8_t> block(data, data + bs);
    if (vol.checksums.kind == checksum_kind::metadata &&
        !sign_dir_block(vol.checksums, directory.number, directory.i_generation, block.data()))
        problem(ctx);
    // Only blocks already mapped are rewritten. A hole (0) is an error here, as nothing in this
    // function allocates a block.
    const std::optional<uint32_t> physical = lookup_file_block(ctx, directory, k);
    if (!physical || *physical == 0 ||
        writedisk(ctx, block.data(), static_cast<byte_location>(*physical) * bs, bs) != static_cast<int32_t>(bs))
        problem(ctx);
}

}  // namespace

bool directory_is_empty(run_context& ctx, const ext2_inode& directory) {
    const std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
    bool empty = true;
    walk_dir_entries(dir_layout_of(ctx.volume), data, [&](const dir_entry_view& e) {
        // The result is overwritten for each entry, so the walk has to stop at the first other
        // name. With no entries at all the directory counts as empty.
        empty = !e.in_use() || e.name == "." || e.name == "..";
        return empty;
    });
    return empty;
}

namespace {

// Finds the in-use entry named exactly `name` and lets edit change it in
// place: in the inode of an inline directory (an entry kept in its
// system.data attribute is refused), else in its block, written back
// signed, after the directory's inode with its new times. Returns the
// entry's inode before the edit, 0 when there is none.
template <typename Edit>
uint32_t edit_entry(run_context& ctx, uint32_t directory_number, const std::string& name, Edit&& edit) {
    const ext2_inode directory = load_copy(ctx, directory_number);
    if (is_inline(ctx, directory)) {
        std::array<uint8_t, SYMLINK_INLINE_MAX> bytes = inline_bytes(directory);
        dir_layout layout = dir_layout_of(ctx.volume);
        // The inline area is treated as one small block without a checksum tail. Offsets in it
        // count from behind the parent's number, so edit must get the span entries and not bytes.
        layout.block_size = SYMLINK_INLINE_MAX - INLINE_PARENT_SIZE;
        layout.leaf_tails = false;
        const std::span<uint8_t> entries(bytes.data() + INLINE_PARENT_SIZE, layout.block_size);
        const std::optional<dir_entry_view> e = find_entry(layout, entries, name);
        if (!e) {
            // Not in i_block: in the system.data attribute, or nowhere.
            const std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
            if (!find_entry(dir_layout_of(ctx.volume), data, name)) return 0;
            say(ctx, "Cannot change '%s': the inline directory keeps it in an extended attribute, which xtls does not "
                     "rewrite\n",
                name.c_str());
            end_process(-1);
        }
        edit(layout, entries, *e);
        ext2_inode changed = directory;
        // The patched bytes become i_block words again; the parent's number in the first word
        // comes through unchanged. One inode store then carries both the entry and the new times.
        for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) changed.i_block[k] = get_le32(bytes.data() + 4 * k);
        store_changed(ctx, directory_number, changed);
        return e->inode;
    }
    std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
    const dir_layout layout = dir_layout_of(ctx.volume);
    const std::optional<dir_entry_view> e = find_entry(layout, data, name);
    if (!e) return 0;
    const uint32_t bs = ctx.volume.block_size;
    // Offsets count through the whole directory: with 4096-byte blocks an entry at 9000 lies in
    // block 2, bytes 8192 to 12287.
    const uint32_t k = e->offset / bs;
    // write_block copies a full block, so data must reach the end of block k. In the example
    // above, 12288 bytes are needed.
    if (data.size() < (uint64_t{k} + 1) * bs) problem(ctx);
    // The inode first: a directory without its index flag is sound at every
    // step, and one with it stays so.
    store_changed(ctx, directory_number, directory);
    edit(layout, std::span<uint8_t>(data), *e);
    write_block(ctx, directory, k, data.data() + uint64_t{k} * bs);
    return e->inode;
}

}  // namespace

uint32_t remove_any_entry(run_context& ctx, uint32_t directory_number, const std::string& name) {
    return edit_entry(ctx, directory_number, name, [](const dir_layout& layout, std::span<uint8_t> data,
                                                      const dir_entry_view& e) { unlink_entry(layout, data, e); });
}

uint32_t retarget_entry(run_context& ctx, uint32_t directory_number, const std::string& name, uint32_t inode,
                        uint8_t file_type) {
    return edit_entry(ctx, directory_number, name,
                      [&](const dir_layout& layout, std::span<uint8_t> data, const dir_entry_view& e) {
                          // The inode number is the first field of an entry. Its record length and
                          // name stay, so no space in the block moves.
                          put_le32(data.data() + e.offset, inode);
                          // Without the filetype feature, byte 7 is the high half of the name
                          // length and must be left alone.
                          if (layout.file_type) data[e.offset + 7] = file_type;
                      });
}

uint8_t entry_file_type(uint16_t mode) {
    // The mask drops the permission bits: mode 0x41ED (a directory with 0755) becomes 0x4000 and
    // gives 2. An unknown type gives 0.
    switch (mode & S_TYPE_MASK) {
        case S_REG: return 1;
        case S_DIR: return 2;
        case S_CHR: return 3;
        case S_BLK: return 4;
        case S_FIFO: return 5;
        case S_SOCK: return 6;
        case S_LNK: return 7;
        default: return 0;
    }
}

uint32_t parent_of(run_context& ctx, const ext2_inode& directory) {
    const std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
    uint32_t parent = 0;
    walk_dir_entries(dir_layout_of(ctx.volume), data, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name == "..") parent = e.inode;
        // Ends the walk once a parent is found, or at the first entry behind the first block.
        return parent == 0 && e.offset < ctx.volume.block_size;
    });
    return parent;
}

void set_parent_entry(run_context& ctx, uint32_t directory_number, uint32_t parent) {
    ext2_inode directory = load_copy(ctx, directory_number);
    if (is_inline(ctx, directory)) {
        // i_block holds numbers in host order here, so the parent is assigned without a byte
        // conversion.
        directory.i_block[0] = parent;
        store_changed(ctx, directory_number, directory);
        return;
    }
    const uint32_t bs = ctx.volume.block_size;
    const std::optional<uint32_t> physical = lookup_file_block(ctx, directory, 0);
    std::vector<uint8_t> block(bs, 0);
    if (!physical || *physical == 0 ||
        readdisk(ctx, block.data(), static_cast<byte_location>(*physical) * bs, bs) != bs)
        problem(ctx);
    // ".." follows "." in the first block (in an indexed directory too,
    // whose root keeps them both).
    std::optional<uint32_t> at;
    // Looks at two entries at most: the one at offset 0 and its successor. With "." taking 12
    // bytes, ".." is found at 12 and its inode number fills bytes 12 to 15.
    walk_dir_entries(dir_layout_of(ctx.volume), std::span<const uint8_t>(block), [&](const dir_entry_view& e) {
        if (e.name_len == 2 && e.name == "..") at = e.offset;
        return !at && e.offset == 0;
    });
    // Nothing has been written up to this check, so a block without ".." in that place leaves the
    // directory unchanged.
    if (!at) problem(ctx);
    put_le32(block.data() + *at, parent);
    store_changed(ctx, directory_number, directory);
    write_block(ctx, directory, 0, block.data());
}

}  // namespace xtls
