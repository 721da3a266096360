#include "dir/make_directory.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "commands/held_change.h"
#include "dir/dir_block.h"
#include "dir/modify_dir.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/checksums.h"
#include "ext2/extent_write.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "ext2/xattr.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint8_t FILE_TYPE_DIRECTORY = 2;
// A directory marked as the top of a tree of its own: its children spread
// over the groups as the root's do.
constexpr uint32_t EXT4_TOPDIR_FL = 0x00020000;
// An inline directory: the parent's number, then one free entry over the
// rest of i_block.
constexpr uint32_t INLINE_PARENT_SIZE = 4;

[[noreturn]] void refuse(run_context& ctx, const char* message) {
    say(ctx, "%s", message);
    end_process(-1);
}

bool uses_extents(const volume_info& vol) { return (vol.super.s_feature_incompat & INCOMPAT_EXTENTS) != 0; }

// New directories are kept in the inode, as the kernel makes them, on
// inline_data volumes whose inodes have room for the system.data attribute.
bool makes_inline(const volume_info& vol) {
    return (vol.super.s_feature_incompat & INCOMPAT_INLINE_DATA) != 0 && !new_extra_part(vol).empty();
}

uint32_t group_count(const volume_info& vol) { return static_cast<uint32_t>(vol.groups.size()); }

struct group_stats {
    uint64_t free_inodes = 0;
    uint64_t free_blocks = 0;
    uint64_t used_dirs = 0;
};

group_stats stats_of(const ext2_group_desc& gd) {
    return {gd.bg_free_inodes_count, gd.bg_free_blocks_count, gd.bg_used_dirs_count};
}

// The lowest free inode of the group (the reserved ones left out); 0 when
// its bitmap has none or its count says none.
uint32_t free_inode_in_group(run_context& ctx, uint32_t group) {
    const volume_info& vol = ctx.volume;
    if (vol.groups[group].bg_free_inodes_count == 0) return 0;
    const uint32_t per_group = vol.super.s_inodes_per_group;
    const uint64_t first = static_cast<uint64_t>(group) * per_group + 1;
    const uint64_t end = std::min<uint64_t>(first + per_group, uint64_t{vol.super.s_inodes_count} + 1);
    return next_free_inode(ctx, static_cast<uint32_t>(std::max<uint64_t>(first, first_inode(vol))), end);
}

// The directory's first block: "." and "..", the rest of the block to
// "..", and on metadata_csum volumes the checksum entry, signed.
std::vector<uint8_t> first_directory_block(const volume_info& vol, uint32_t self, uint32_t parent) {
    const dir_layout layout = dir_layout_of(vol);
    const uint32_t bs = vol.block_size;
    std::vector<uint8_t> data(bs, 0);
    const uint32_t space = bs - (layout.leaf_tails ? DIR_TAIL_SIZE : 0);
    const auto put = [&](uint32_t at, uint32_t inode, uint32_t rec_len, const char* name, uint16_t name_len) {
        uint8_t* p = data.data() + at;
        put_le32(p, inode);
        put_le16(p + 4, rec_len_to_disk(layout, rec_len));
        if (layout.file_type) {
            p[6] = static_cast<uint8_t>(name_len);
            p[7] = FILE_TYPE_DIRECTORY;
        } else {
            put_le16(p + 6, name_len);
        }
        std::copy(name, name + name_len, p + DIR_ENTRY_HEADER_SIZE);
    };
    const uint16_t dot_size = dir_entry_size(1);
    put(0, self, dot_size, ".", 1);
    put(dot_size, parent, space - dot_size, "..", 2);
    if (layout.leaf_tails) {
        uint8_t* tail = data.data() + space;
        put_le16(tail + 4, static_cast<uint16_t>(DIR_TAIL_SIZE));
        tail[7] = 0xDE;
        sign_dir_block(vol.checksums, self, 0, data.data());
    }
    return data;
}

// The inline form: the parent's number in the first 4 bytes of i_block, one
// free entry over the other 56; i_size 60; an empty system.data attribute
// in the inode.
void make_inline(const volume_info& vol, uint32_t parent, ext2_inode& inode) {
    std::array<uint8_t, SYMLINK_INLINE_MAX> bytes{};
    put_le32(bytes.data(), parent);
    const dir_layout layout = dir_layout_of(vol);
    put_le16(bytes.data() + INLINE_PARENT_SIZE + 4,
             rec_len_to_disk(layout, SYMLINK_INLINE_MAX - INLINE_PARENT_SIZE));
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) inode.i_block[k] = get_le32(bytes.data() + 4 * k);
    inode.i_flags = EXT4_INLINE_DATA_FL;
    inode.i_size = SYMLINK_INLINE_MAX;
    std::vector<uint8_t> block;
    inode.extra = new_extra_part(vol);
    place_xattrs({xattr{XATTR_INDEX_SYSTEM, "data", {}}}, vol.block_size, inode.extra, block);
}

}  // namespace

directory_cost new_directory_cost(const run_context& ctx) {
    directory_cost cost;
    cost.blocks = makes_inline(ctx.volume) ? 0 : 1;
    return cost;
}

bool directory_links_room(const run_context& ctx, const ext2_inode& directory) {
    return (ctx.volume.super.s_feature_ro_compat & RO_COMPAT_DIR_NLINK) != 0 ||
           directory.i_links_count < DIRECTORY_LINK_MAX;
}

uint16_t links_with_subdirectory(const run_context& ctx, uint16_t links) {
    const bool nlink = (ctx.volume.super.s_feature_ro_compat & RO_COMPAT_DIR_NLINK) != 0;
    if (nlink && (links == 1 || links + 1u > DIRECTORY_LINK_MAX)) return 1;
    return static_cast<uint16_t>(links + 1);
}

std::optional<uint32_t> choose_directory_group(run_context& ctx, uint32_t parent_number) {
    const volume_info& vol = ctx.volume;
    const uint32_t groups = group_count(vol);
    if (groups == 0) return std::nullopt;
    uint64_t free_inodes = 0, free_blocks = 0, dirs = 0;
    for (const ext2_group_desc& gd : vol.groups) {
        free_inodes += gd.bg_free_inodes_count;
        free_blocks += gd.bg_free_blocks_count;
        dirs += gd.bg_used_dirs_count;
    }
    const uint64_t average_inodes = free_inodes / groups;
    const uint64_t average_blocks = free_blocks / groups;
    const ext2_inode* parent = load_inode(ctx, parent_number);
    const bool top = parent_number == EXT2_ROOT_INODE || (parent != nullptr && (parent->i_flags & EXT4_TOPDIR_FL));
    const uint32_t parent_group = inode_group(vol, parent_number) % groups;

    if (top) {
        std::optional<uint32_t> best;
        uint64_t best_dirs = UINT64_MAX;
        for (uint32_t g = 0; g < groups; ++g) {
            const group_stats s = stats_of(vol.groups[g]);
            if (s.free_inodes == 0 || s.used_dirs >= best_dirs) continue;
            if (s.free_inodes < average_inodes || s.free_blocks < average_blocks) continue;
            best = g;
            best_dirs = s.used_dirs;
        }
        if (best) return best;
    } else {
        const uint64_t per_group_inodes = vol.super.s_inodes_per_group;
        const uint64_t per_group_blocks = vol.super.s_blocks_per_group;
        const uint64_t max_dirs = dirs / groups + per_group_inodes / 16;
        const uint64_t min_inodes = std::max<uint64_t>(
            average_inodes > per_group_inodes / 4 ? average_inodes - per_group_inodes / 4 : 0, 1);
        const uint64_t min_blocks = average_blocks > per_group_blocks / 4 ? average_blocks - per_group_blocks / 4 : 0;
        for (uint32_t i = 0; i < groups; ++i) {
            const uint32_t g = (parent_group + i) % groups;
            const group_stats s = stats_of(vol.groups[g]);
            if (s.used_dirs >= max_dirs || s.free_inodes < min_inodes || s.free_blocks < min_blocks) continue;
            return g;
        }
    }
    // Any group with at least the average of free inodes, then any with one.
    for (const uint64_t least : {std::max<uint64_t>(average_inodes, 1), uint64_t{1}}) {
        for (uint32_t i = 0; i < groups; ++i) {
            const uint32_t g = (parent_group + i) % groups;
            if (vol.groups[g].bg_free_inodes_count >= least) return g;
        }
    }
    return std::nullopt;
}

uint32_t make_directory_inode(run_context& ctx, uint32_t parent_number, const new_object_attributes& attributes,
                              uint64_t entry_bytes) {
    volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;

    // The inode: the chosen group's lowest free one, else the lowest free
    // one of the groups that follow.
    uint32_t number = 0;
    if (const std::optional<uint32_t> group = choose_directory_group(ctx, parent_number)) {
        for (uint32_t i = 0; i < group_count(vol) && number == 0; ++i)
            number = free_inode_in_group(ctx, (*group + i) % group_count(vol));
    }
    if (number == 0) refuse(ctx, "Disk full no free inodes or blocks\n");
    const uint32_t group = inode_group(vol, number);

    take_inode(ctx, number, true);
    modifyInodeBitmap(ctx, 0, BITMAP_WRITE_BACK);

    ext2_inode inode;
    apply_new_object_attributes(vol, attributes, inode);
    inode.i_links_count = 2;
    if (makes_inline(vol) && entry_bytes <= INLINE_DIRECTORY_ROOM) {
        make_inline(vol, parent_number, inode);
    } else {
        // The block: the first free one of the inode's group, as Linux
        // keeps a directory's blocks near its inode; else the volume's
        // first free one.
        uint32_t cursor = static_cast<uint32_t>(group_first_block(vol, group));
        uint32_t block = take_block(ctx, cursor);
        if (block == 0) {
            cursor = 1;
            block = take_block(ctx, cursor);
        }
        if (block == 0) refuse(ctx, "Disk full no free inodes or blocks\n");
        const std::vector<uint8_t> data = first_directory_block(vol, number, parent_number);
        {
            // Nothing names the block before the directory's entry is
            // written: it goes to its place at once.
            const new_blocks_in_place new_blocks(ctx);
            if (writedisk(ctx, data.data(), static_cast<byte_location>(block) * bs, bs) != static_cast<int32_t>(bs))
                refuse(ctx, "Disk problem in make_directory.\n");
        }
        modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
        if (uses_extents(vol)) {
            inode.i_flags = EXT4_EXTENTS_FL;
            inode.i_block = build_extent_tree(vol.checksums, number, 0, {extent_run{0, block, 1, false}}, {}).i_block;
        } else {
            inode.i_block[0] = block;
        }
        inode.i_size = bs;
        inode.i_blocks = blocks_to_i_blocks(vol, 1);
    }
    write_groups(ctx);
    // The parent counts the new directory's ".." before the directory's
    // inode names it, and before any entry names the directory: cut off in
    // between, it counts one link too many (reclaimable), never one too few.
    const ext2_inode* loaded = load_inode(ctx, parent_number);
    if (loaded == nullptr) end_process(-1);
    ext2_inode parent = *loaded;
    parent.i_links_count = links_with_subdirectory(ctx, parent.i_links_count);
    if (store_inode(ctx, parent_number, parent) != 0) end_process(-1);
    if (store_new_object(ctx, number, inode, resolve_times(attributes, ctx.plat.current_time())) != 0)
        end_process(-1);

    // Not clean, so that Linux checks the volume, unless the journal keeps
    // it consistent throughout.
    if (!change_journaled(ctx)) vol.super.s_state = 0;
    if (write_super(ctx) == -1) refuse(ctx, "Error Writing Superblock\n");
    return number;
}

void link_new_directory(run_context& ctx, uint32_t parent_number, const std::string& name, uint32_t child) {
    const ext2_inode* loaded = load_inode(ctx, parent_number);
    if (loaded == nullptr) end_process(-1);
    const ext2_inode parent = *loaded;
    dir_entry_record entry;
    entry.inode = child;
    entry.name = name;
    entry.file_type = FILE_TYPE_DIRECTORY;
    const uint32_t free_before = ctx.volume.super.s_free_blocks_count;
    modify_dir(ctx, parent, parent_number, "", entry, DIR_ADD);
    if (ctx.volume.super.s_free_blocks_count != free_before) {
        // The parent's new block is counted.
        write_groups(ctx);
        if (write_super(ctx) == -1) refuse(ctx, "Error Writing Superblock\n");
    }
}

}  // namespace xtls
