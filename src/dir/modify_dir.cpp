#include "dir/modify_dir.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "dir/dir_block.h"
#include "dir/read_directory.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t MAX_NAME_LEN = 255;

// The directory's data, read whole.
std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory) {
    return read_directory(ctx, directory, search_read_messages());
}

// Block number of logical block k of the directory; 0 for a hole or a block
// beyond its map.
uint32_t directory_block(run_context& ctx, const ext2_inode& directory, uint32_t k) {
    std::optional<uint32_t> block = block_list(ctx, &directory);
    for (uint32_t i = 0; i < k && block; ++i) block = block_list(ctx, nullptr);
    return block.value_or(0);
}

// Writes back the directory block that holds offset `at` of data, and only
// that block.
void write_directory_block(run_context& ctx, const ext2_inode& directory, const std::vector<uint8_t>& data,
                           uint32_t at) {
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t k = at / bs;
    const uint32_t start = k * bs;
    const auto length = static_cast<uint32_t>(std::min<size_t>(bs, data.size() - start));
    const uint32_t block = directory_block(ctx, directory, k);
    if (block == 0 || writedisk(ctx, data.data() + start, static_cast<byte_location>(block) * bs, length) !=
                          static_cast<int32_t>(length)) {
        say(ctx, "Problem in modify_dir\n");
        end_process(-1);
    }
}

void store_directory(run_context& ctx, uint32_t directory_number, const ext2_inode& directory) {
    if (store_inode(ctx, directory_number, directory) != 0) {
        say(ctx, "Problem in modify_dir\n");
        end_process(-1);
    }
}

// Writes an entry's header and name at p: inode, rec_len, the name length
// (8 bits plus the file type on filetype volumes, 16 bits otherwise), the
// name's bytes. The bytes behind the name keep what they held.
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

// Where a new entry of entry size `needed` goes: a free entry that holds it
// is taken over whole; otherwise the first entry in use whose rec_len
// exceeds its own size plus `needed` (an exact fit is passed over) is split.
struct add_spot {
    dir_entry_view entry;
    bool take_over = false;
};

std::optional<add_spot> find_room(const dir_layout& layout, const std::vector<uint8_t>& data, uint16_t needed) {
    std::optional<add_spot> spot;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (!e.in_use()) {
            if (e.rec_len >= needed) spot = add_spot{e, true};
        } else if (static_cast<uint32_t>(dir_entry_size(e.name_len)) + needed < e.rec_len) {
            spot = add_spot{e, false};
        }
        return !spot;
    });
    return spot;
}

bool name_taken(const dir_layout& layout, const std::vector<uint8_t>& data, const std::string& name) {
    bool taken = false;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        taken = e.in_use() && e.name.size() == e.name_len && e.name == name;
        return !taken;
    });
    return taken;
}

bool growable(const run_context& ctx, const ext2_inode& directory, uint32_t& blocks_needed, const char*& reason) {
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t per_block = bs / 4;
    if (directory.i_size % bs != 0) {
        reason = "its size is not a whole number of blocks";
        return false;
    }
    const uint64_t k = directory.i_size / bs;  // the new block's logical number
    if (k < EXT2_DIRECT_BLOCKS) {
        blocks_needed = 1;
        return true;
    }
    if (k < EXT2_DIRECT_BLOCKS + per_block) {
        blocks_needed = k == EXT2_DIRECT_BLOCKS ? 2 : 1;  // the single indirect block first
        return true;
    }
    reason = "it would need a double indirect block";
    return false;
}

// Gives the directory a new block holding only the new entry; the block (and
// the single indirect block, when the directory reaches it) is taken first
// fit. The directory inode is stored with its new map, size and i_blocks.
void grow_directory(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                    const dir_layout& layout, const dir_entry_record& entry) {
    const uint32_t bs = ctx.volume.block_size;
    uint32_t needed = 0;
    const char* reason = "";
    if (!growable(ctx, directory, needed, reason)) {
        say(ctx, "No room for a new entry in the directory: %s\n", reason);
        end_process(-1);
    }
    const auto k = static_cast<uint32_t>(directory.i_size / bs);
    uint32_t cursor = 1;
    const uint32_t map = needed == 2 ? take_block(ctx, cursor) : 0;
    const uint32_t block = (needed == 2 && map == 0) ? 0 : take_block(ctx, cursor);
    if (block == 0) {
        say(ctx, "Disk full no more blocks free - could not completely copy file\n");
        end_process(-1);
    }

    std::vector<uint8_t> data(bs, 0);
    put_entry(layout, data.data(), entry.inode, bs, entry.name, entry.file_type);
    if (writedisk(ctx, data.data(), static_cast<byte_location>(block) * bs, bs) != static_cast<int32_t>(bs)) {
        say(ctx, "Problem in modify_dir\n");
        end_process(-1);
    }

    if (k < EXT2_DIRECT_BLOCKS) {
        directory.i_block[k] = block;
    } else {
        std::vector<uint8_t> map_data(bs, 0);
        const uint32_t map_block = map != 0 ? map : directory.i_block[EXT2_DIRECT_BLOCKS];
        if (map == 0 && (map_block == 0 || map_block >= ctx.volume.super.s_blocks_count ||
                         readdisk(ctx, map_data.data(), static_cast<byte_location>(map_block) * bs, bs) != bs)) {
            say(ctx, "Problem in modify_dir\n");
            end_process(-1);
        }
        put_le32(map_data.data() + 4 * (k - EXT2_DIRECT_BLOCKS), block);
        if (writedisk(ctx, map_data.data(), static_cast<byte_location>(map_block) * bs, bs) !=
            static_cast<int32_t>(bs)) {
            say(ctx, "Problem in modify_dir\n");
            end_process(-1);
        }
        directory.i_block[EXT2_DIRECT_BLOCKS] = map_block;
    }
    directory.i_size += bs;
    directory.i_blocks += blocks_to_i_blocks(ctx.volume, needed);
    directory.i_flags &= ~EXT2_INDEX_FL;
    // The new blocks are marked in use on the disk before the directory
    // names them: cut off in between, the volume holds only blocks that
    // nothing names.
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    store_directory(ctx, directory_number, directory);
}

// Reads the first bytes of an inode into a record of its own, leaving the
// shared inode buffer (which holds the directory) alone.
ext2_inode read_candidate(run_context& ctx, uint32_t inode) {
    uint8_t raw[INODE_RECORD_SIZE] = {};
    if (readdisk(ctx, raw, inode_location(ctx, inode), INODE_RECORD_SIZE) != INODE_RECORD_SIZE) {
        say(ctx, "Disk problem in modify_inode.\n");
        end_process(-1);
    }
    return decode_inode(raw);
}

void check_name(run_context& ctx, const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_LEN || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        say(ctx, "Invalid name for a directory entry: '%s'\n", name.c_str());
        end_process(-1);
    }
}

uint32_t add_entry(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                   std::vector<uint8_t>& data, const dir_entry_record& entry) {
    check_name(ctx, entry.name);
    const dir_layout layout = dir_layout_of(ctx.volume);
    // Two entries of one name would leave one of them unreachable.
    if (name_taken(layout, data, entry.name)) {
        say(ctx, "Directory entry '%s' exists already\n", entry.name.c_str());
        end_process(-1);
    }
    const uint16_t needed = dir_entry_size(static_cast<uint32_t>(entry.name.size()));
    const std::optional<add_spot> spot = find_room(layout, data, needed);
    if (!spot) {
        grow_directory(ctx, directory, directory_number, layout, entry);
        return 0;
    }
    // The flag goes first: a linear directory is sound at every step.
    if (directory.i_flags & EXT2_INDEX_FL) {
        ext2_inode linear = directory;
        linear.i_flags &= ~EXT2_INDEX_FL;
        store_directory(ctx, directory_number, linear);
    }
    const dir_entry_view& e = spot->entry;
    if (spot->take_over) {
        put_entry(layout, data.data() + e.offset, entry.inode, e.rec_len, entry.name, entry.file_type);
    } else {
        const uint16_t own = dir_entry_size(e.name_len);
        put_le16(data.data() + e.offset + 4, rec_len_to_disk(layout, own));
        put_entry(layout, data.data() + e.offset + own, entry.inode, e.rec_len - own, entry.name,
                  entry.file_type);
    }
    write_directory_block(ctx, directory, data, e.offset);
    return 0;
}

uint32_t remove_entry(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                      std::vector<uint8_t>& data, const std::string& name) {
    const dir_layout layout = dir_layout_of(ctx.volume);
    std::optional<dir_entry_view> found;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name.size() == e.name_len && e.name == name) found = e;
        return !found;
    });
    if (!found) return 0;
    const dir_entry_view& e = *found;

    if (inode_type(read_candidate(ctx, e.inode)) == S_DIR) {
        say(ctx, "Cannot delete directory %s\n", std::string(e.name).c_str());
        end_process(-1);
    }
    if (directory.i_flags & EXT2_INDEX_FL) {
        ext2_inode linear = directory;
        linear.i_flags &= ~EXT2_INDEX_FL;
        store_directory(ctx, directory_number, linear);
    }
    uint8_t* p = data.data() + e.offset;
    if (e.previous) {
        // The previous entry of the same block spans the removed one.
        uint8_t* prev = data.data() + *e.previous;
        const uint32_t merged = rec_len_from_disk(layout, get_le16(prev + 4)) + e.rec_len;
        put_le16(prev + 4, rec_len_to_disk(layout, merged));
        std::memset(p, 0, DIR_ENTRY_HEADER_SIZE + e.name_len);
    } else {
        // The first entry of a block has no previous entry to merge into:
        // it becomes a free entry that keeps its rec_len.
        put_le32(p, 0);
    }
    write_directory_block(ctx, directory, data, e.offset);
    return e.inode;
}

}  // namespace

dir_add_plan plan_dir_add(run_context& ctx, const ext2_inode& directory, uint32_t name_len) {
    dir_add_plan plan;
    const std::vector<uint8_t> data = read_directory(ctx, directory);
    if (find_room(dir_layout_of(ctx.volume), data, dir_entry_size(name_len))) return plan;
    plan.room = growable(ctx, directory, plan.blocks_needed, plan.reason) ? dir_room::needs_block
                                                                            : dir_room::cannot_grow;
    return plan;
}

uint32_t modify_dir(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const std::string& name, const dir_entry_record& entry, uint16_t operation) {
    // A private copy: the caller's record may be the shared inode buffer.
    const ext2_inode dir = directory;
    std::vector<uint8_t> data = read_directory(ctx, dir);
    switch (operation) {
        case DIR_ADD:
            return add_entry(ctx, dir, directory_number, data, entry);
        case DIR_REMOVE:
            return remove_entry(ctx, dir, directory_number, data, name);
        default:
            return 0;
    }
}

}  // namespace xtls
