// Writing a changed directory back: its blocks (signed on metadata_csum
// volumes), its inode, and the blocks it grows by.
#include <algorithm>
#include <vector>

#include "dir/dir_change.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/checksums.h"
#include "ext2/extent_write.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// Block number of logical block k of the directory; 0 for a hole or a block
// beyond its map.
uint32_t directory_block(run_context& ctx, const ext2_inode& directory, uint32_t k) {
    return lookup_file_block(ctx, directory, k).value_or(0);
}

[[noreturn]] void disk_full(run_context& ctx) {
    say(ctx, "Disk full no more blocks free - could not completely copy file\n");
    end_process(-1);
}

// An extent-mapped directory's new block: the goal when it is free (the
// last extent grows), else first fit; a tree block after it when the tree
// needs one. The new blocks are marked in use on the disk before the tree
// names them.
void append_extent_block(run_context& ctx, ext2_inode& directory, const growth_plan& plan,
                         const std::vector<uint8_t>& contents) {
    const uint32_t bs = ctx.volume.block_size;
    const auto k = static_cast<uint32_t>(directory.i_size / bs);
    uint32_t cursor = plan.follows ? plan.goal : 1;
    const uint32_t block = take_block(ctx, cursor);
    if (block == 0 || (plan.follows && block != plan.goal)) disk_full(ctx);
    uint32_t tree_cursor = 1;
    const uint32_t tree_block = extent_growth_blocks(plan.growth) > 0 ? take_block(ctx, tree_cursor) : 0;
    if (extent_growth_blocks(plan.growth) > 0 && tree_block == 0) disk_full(ctx);
    write_dir_block(ctx, directory, block, contents.data(), bs);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    const grown_extent_tree grown =
        grow_extent_tree(ctx.volume.checksums, directory, plan.tail, plan.growth, k, block, tree_block);
    for (const extent_tree_block& b : grown.blocks) {
        if (writedisk(ctx, b.data.data(), static_cast<byte_location>(b.number) * bs, bs) != static_cast<int32_t>(bs))
            modify_problem(ctx);
    }
    directory.i_block = grown.i_block;
}

// A directory mapped by the indirect map: the new block (after the single
// indirect block when the directory reaches it) taken first fit, written,
// and named in the map.
void append_indirect_block(run_context& ctx, ext2_inode& directory, uint32_t needed,
                           const std::vector<uint8_t>& contents) {
    const uint32_t bs = ctx.volume.block_size;
    const auto k = static_cast<uint32_t>(directory.i_size / bs);
    uint32_t cursor = 1;
    const uint32_t map = needed == 2 ? take_block(ctx, cursor) : 0;
    const uint32_t block = (needed == 2 && map == 0) ? 0 : take_block(ctx, cursor);
    if (block == 0) disk_full(ctx);
    write_dir_block(ctx, directory, block, contents.data(), bs);
    if (k < EXT2_DIRECT_BLOCKS) {
        directory.i_block[k] = block;
        return;
    }
    std::vector<uint8_t> map_data(bs, 0);
    const uint32_t map_block = map != 0 ? map : directory.i_block[EXT2_DIRECT_BLOCKS];
    if (map == 0 && (map_block == 0 || map_block >= ctx.volume.super.s_blocks_count ||
                     readdisk(ctx, map_data.data(), static_cast<byte_location>(map_block) * bs, bs) != bs))
        modify_problem(ctx);
    put_le32(map_data.data() + 4 * (k - EXT2_DIRECT_BLOCKS), block);
    if (writedisk(ctx, map_data.data(), static_cast<byte_location>(map_block) * bs, bs) != static_cast<int32_t>(bs))
        modify_problem(ctx);
    directory.i_block[EXT2_DIRECT_BLOCKS] = map_block;
}

}  // namespace

void modify_problem(run_context& ctx) {
    say(ctx, "Problem in modify_dir\n");
    end_process(-1);
}

void refuse_add(run_context& ctx, const char* reason) {
    say(ctx, "No room for a new entry in the directory: %s\n", reason);
    end_process(-1);
}

void write_dir_block(run_context& ctx, const ext2_inode& directory, uint32_t block, const uint8_t* data,
                     uint32_t length) {
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    std::vector<uint8_t> signed_block;
    if (vol.checksums.kind == checksum_kind::metadata && length == bs) {
        signed_block.assign(data, data + bs);
        if (!sign_dir_block(vol.checksums, directory.number, directory.i_generation, signed_block.data()))
            modify_problem(ctx);
        data = signed_block.data();
    }
    if (block == 0 || writedisk(ctx, data, static_cast<byte_location>(block) * bs, length) !=
                          static_cast<int32_t>(length))
        modify_problem(ctx);
}

// Writes back the directory block that holds offset `at` of data, and only
// that block.
void write_directory_block(run_context& ctx, const ext2_inode& directory, const std::vector<uint8_t>& data,
                           uint32_t at) {
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t k = at / bs;
    const uint32_t start = k * bs;
    const auto length = static_cast<uint32_t>(std::min<size_t>(bs, data.size() - start));
    write_dir_block(ctx, directory, directory_block(ctx, directory, k), data.data() + start, length);
}

void store_directory(run_context& ctx, uint32_t directory_number, const ext2_inode& directory) {
    if (store_inode(ctx, directory_number, directory) != 0) {
        say(ctx, "Problem in modify_dir\n");
        end_process(-1);
    }
}

// The directory's record after an entry is added or removed: modification
// and change time set to now, as Linux sets them; the index flag is cleared
// unless the change kept the index up to date, so no stale index is used.
ext2_inode changed_directory(run_context& ctx, const ext2_inode& directory, bool keep_index) {
    ext2_inode changed = directory;
    if (!keep_index) changed.i_flags &= ~EXT2_INDEX_FL;
    const auto now = static_cast<uint32_t>(ctx.plat.current_time());
    changed.i_mtime = now;
    changed.i_ctime = now;
    return changed;
}

growth_plan plan_growth(run_context& ctx, const ext2_inode& directory, uint32_t taken_through) {
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    const uint32_t per_block = bs / 4;
    growth_plan plan;
    if (directory.i_size % bs != 0) {
        plan.reason = "its size is not a whole number of blocks";
        return plan;
    }
    const uint64_t k = directory.i_size / bs;  // the new block's logical number
    if (file_map_kind(ctx, directory) == map_kind::extents) {
        plan.extents = true;
        if (!read_extent_tail(ctx, directory, plan.tail)) end_process(-1);
        const std::optional<extent_run>& last = plan.tail.last;
        if (k >= UINT32_MAX || (last && last->logical + last->length > k)) {
            plan.reason = "its extent tree maps blocks past its size";
            return plan;
        }
        // The kernel's goal: the block right behind the last extent.
        if (last && static_cast<uint64_t>(last->physical) + last->length < vol.super.s_blocks_count) {
            plan.goal = last->physical + last->length;
            plan.follows = plan.goal > taken_through && !is_metadata(vol, plan.goal) &&
                           modifyBlockBitmap(ctx, plan.goal, BITMAP_TEST) == 0;
        }
        plan.growth = plan_extent_growth(plan.tail, k, plan.follows);
        if (plan.growth == extent_growth::full) {
            plan.reason = "its extent tree is full";
            return plan;
        }
        plan.blocks = 1 + extent_growth_blocks(plan.growth);
        plan.possible = true;
        return plan;
    }
    if (k < EXT2_DIRECT_BLOCKS) {
        plan.blocks = 1;
    } else if (k < EXT2_DIRECT_BLOCKS + per_block) {
        plan.blocks = k == EXT2_DIRECT_BLOCKS ? 2 : 1;  // the single indirect block first
    } else {
        plan.reason = "it would need a double indirect block";
        return plan;
    }
    plan.possible = true;
    return plan;
}


// The plan of a DIR_ADD that needs a new block.
dir_add_plan growth_of(run_context& ctx, const ext2_inode& directory, uint32_t taken_through) {
    const growth_plan growth = plan_growth(ctx, directory, taken_through);
    dir_add_plan plan;
    plan.room = growth.possible ? dir_room::needs_block : dir_room::cannot_grow;
    plan.blocks_needed = growth.blocks;
    plan.reason = growth.reason;
    return plan;
}

void append_block(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                  const std::vector<uint8_t>& contents, bool keep_index) {
    directory = changed_directory(ctx, directory, keep_index);
    const uint32_t bs = ctx.volume.block_size;
    const growth_plan plan = plan_growth(ctx, directory, 0);
    if (!plan.possible) {
        say(ctx, "No room for a new entry in the directory: %s\n", plan.reason);
        end_process(-1);
    }
    if (plan.extents) {
        append_extent_block(ctx, directory, plan, contents);
    } else {
        append_indirect_block(ctx, directory, plan.blocks, contents);
    }
    directory.i_size += bs;
    directory.i_blocks += blocks_to_i_blocks(ctx.volume, plan.blocks);
    // The new blocks are marked in use on the disk before the directory
    // names them: cut off in between, the volume holds only blocks that
    // nothing names.
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    store_directory(ctx, directory_number, directory);
}

}  // namespace xtls
