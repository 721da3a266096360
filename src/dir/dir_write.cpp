// Writing a changed directory back: its blocks (signed on metadata_csum
// volumes), its inode, and the blocks it grows by.
#include <algorithm>
#include <array>
#include <optional>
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
// last extent grows), else first fit; the tree blocks the growth takes
// after it. The new blocks are marked in use on the disk before the tree
// names them; new tree blocks are written before the one that names them.
void append_extent_block(run_context& ctx, ext2_inode& directory, const growth_plan& plan,
                         const std::vector<uint8_t>& contents) {
    const uint32_t bs = ctx.volume.block_size;
    const auto k = static_cast<uint32_t>(directory.i_size / bs);
    uint32_t cursor = plan.follows ? plan.goal : 1;
    const uint32_t block = take_block(ctx, cursor);
    if (block == 0 || (plan.follows && block != plan.goal)) disk_full(ctx);
    uint32_t tree_cursor = 1;
    std::vector<uint32_t> tree_blocks(extent_growth_blocks(plan.tail, plan.growth));
    for (uint32_t& t : tree_blocks) {
        t = take_block(ctx, tree_cursor);
        if (t == 0) disk_full(ctx);
    }
    write_dir_block(ctx, directory, block, contents.data(), bs);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    const grown_extent_tree grown =
        grow_extent_tree(ctx.volume.checksums, directory, plan.tail, plan.growth, k, block, tree_blocks);
    for (const extent_tree_block& b : grown.blocks) {
        if (writedisk(ctx, b.data.data(), static_cast<byte_location>(b.number) * bs, bs) != static_cast<int32_t>(bs))
            modify_problem(ctx);
    }
    directory.i_block = grown.i_block;
}

// Map blocks a new block at pos needs first: every map block of its path
// that it is the first block of (an entry 0 there and at every level below).
uint32_t new_map_blocks(const map_position& pos) {
    uint32_t n = 0;
    for (uint32_t level = 0; level < pos.depth; ++level) {
        bool first = true;
        for (uint32_t j = level; j < pos.depth; ++j) first = first && pos.entry[j] == 0;
        if (first) ++n;
    }
    return n;
}

// A directory mapped by the indirect map: the map blocks its new block
// starts (outermost first) and the new block taken first fit; the block
// and the new map blocks are written before the one map block (or the
// inode) that names the first of them.
void append_indirect_block(run_context& ctx, ext2_inode& directory, const std::vector<uint8_t>& contents) {
    const uint32_t bs = ctx.volume.block_size;
    const std::optional<map_position> pos = locate_block(directory.i_size / bs, bs / 4);
    if (!pos) modify_problem(ctx);
    const uint32_t fresh = new_map_blocks(*pos);
    const uint32_t kept = pos->depth - fresh;  // map blocks of the path that exist
    std::array<uint32_t, 3> maps{};
    uint32_t cursor = 1;
    for (uint32_t level = kept; level < pos->depth; ++level) {
        maps[level] = take_block(ctx, cursor);
        if (maps[level] == 0) disk_full(ctx);
    }
    const uint32_t block = take_block(ctx, cursor);
    if (block == 0) disk_full(ctx);
    write_dir_block(ctx, directory, block, contents.data(), bs);
    // The existing part of the path, read down to the map block that will
    // name the first new one.
    std::vector<uint8_t> map_data(bs, 0);
    for (uint32_t level = 0; level < kept; ++level) {
        maps[level] = level == 0 ? directory.i_block[pos->slot] : get_le32(map_data.data() + 4 * pos->entry[level - 1]);
        if (maps[level] == 0 || maps[level] >= ctx.volume.super.s_blocks_count ||
            readdisk(ctx, map_data.data(), static_cast<byte_location>(maps[level]) * bs, bs) != bs)
            modify_problem(ctx);
    }
    const auto write_map = [&](uint32_t number, const std::vector<uint8_t>& bytes) {
        if (writedisk(ctx, bytes.data(), static_cast<byte_location>(number) * bs, bs) != static_cast<int32_t>(bs))
            modify_problem(ctx);
    };
    // The new map blocks, deepest first, each naming the one below it.
    for (uint32_t level = pos->depth; level-- > kept;) {
        std::vector<uint8_t> fresh_map(bs, 0);
        put_le32(fresh_map.data() + 4 * pos->entry[level], level + 1 == pos->depth ? block : maps[level + 1]);
        write_map(maps[level], fresh_map);
    }
    const uint32_t first_new = pos->depth == 0 ? block : (kept < pos->depth ? maps[kept] : block);
    if (kept == 0) {
        directory.i_block[pos->slot] = first_new;
        return;
    }
    put_le32(map_data.data() + 4 * pos->entry[kept - 1], first_new);
    write_map(maps[kept - 1], map_data);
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
void write_directory_block(run_context& ctx, const ext2_inode& directory, std::span<const uint8_t> data,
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
        plan.blocks = 1 + extent_growth_blocks(plan.tail, plan.growth);
        plan.possible = true;
        return plan;
    }
    const std::optional<map_position> pos = locate_block(k, per_block);
    if (!pos) {
        plan.reason = "its block map is full";
        return plan;
    }
    plan.blocks = 1 + new_map_blocks(*pos);
    plan.possible = true;
    return plan;
}


// The plan of a DIR_ADD that needs `count` new directory blocks.
dir_add_plan growth_of(run_context& ctx, const ext2_inode& directory, uint32_t count, uint32_t taken_through) {
    const growth_plan growth = plan_growth(ctx, directory, taken_through);
    dir_add_plan plan;
    plan.room = growth.possible ? dir_room::needs_block : dir_room::cannot_grow;
    plan.blocks_needed = growth.blocks;
    plan.reason = growth.reason;
    const uint32_t bs = ctx.volume.block_size;
    for (uint32_t more = 1; growth.possible && more < count; ++more) {
        if (growth.extents) {
            plan.blocks_needed += 2;  // the block, and a tree block at most
            continue;
        }
        const std::optional<map_position> pos = locate_block(directory.i_size / bs + more, bs / 4);
        if (!pos) {
            plan.room = dir_room::cannot_grow;
            plan.reason = "its block map is full";
            break;
        }
        plan.blocks_needed += 1 + new_map_blocks(*pos);
    }
    return plan;
}

// Gives the directory new blocks holding `blocks`, in order; each block
// (and the map or tree blocks it needs first) is taken first fit and
// written before anything names it. The directory inode is stored once,
// with its new map, size and i_blocks, after the bitmap that marks the new
// blocks in use.
ext2_inode append_blocks(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                         const std::vector<std::vector<uint8_t>>& blocks, index_flag flag) {
    directory = changed_directory(ctx, directory, flag != index_flag::clear);
    if (flag == index_flag::set) directory.i_flags |= EXT2_INDEX_FL;
    const uint32_t bs = ctx.volume.block_size;
    for (const std::vector<uint8_t>& contents : blocks) {
        const growth_plan plan = plan_growth(ctx, directory, 0);
        if (!plan.possible) refuse_add(ctx, plan.reason);
        if (plan.extents) {
            append_extent_block(ctx, directory, plan, contents);
        } else {
            append_indirect_block(ctx, directory, contents);
        }
        directory.i_size += bs;
        directory.i_blocks += blocks_to_i_blocks(ctx.volume, plan.blocks);
    }
    // The new blocks are marked in use on the disk before the directory
    // names them: cut off in between, the volume holds only blocks that
    // nothing names.
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    store_directory(ctx, directory_number, directory);
    return directory;
}

ext2_inode append_block(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                        const std::vector<uint8_t>& contents, bool keep_index) {
    return append_blocks(ctx, directory, directory_number, {contents},
                         keep_index ? index_flag::keep : index_flag::clear);
}

bool can_replace_whole(run_context& ctx, const ext2_inode& directory) {
    const uint32_t bs = ctx.volume.block_size;
    if (directory.i_size != bs) return false;
    switch (file_map_kind(ctx, directory)) {
        case map_kind::indirect:
            return directory.i_block[0] != 0;
        case map_kind::extents:
            // Depth 0: the inode holds the extents itself.
            return (directory.i_block[1] >> 16) == 0 && lookup_file_block(ctx, directory, 0).value_or(0) != 0;
        default:
            return false;
    }
}

ext2_inode replace_whole(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                         const std::vector<std::vector<uint8_t>>& blocks) {
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t old_block = lookup_file_block(ctx, directory, 0).value_or(0);
    if (old_block == 0 || blocks.empty() || blocks.size() > EXT2_DIRECT_BLOCKS) modify_problem(ctx);
    std::vector<uint32_t> numbers;
    uint32_t cursor = 1;
    for (size_t k = 0; k < blocks.size(); ++k) {
        numbers.push_back(take_block(ctx, cursor));
        if (numbers.back() == 0) disk_full(ctx);
    }
    directory = changed_directory(ctx, directory, true);
    directory.i_flags |= EXT2_INDEX_FL;
    for (size_t k = 0; k < blocks.size(); ++k) write_dir_block(ctx, directory, numbers[k], blocks[k].data(), bs);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    if (file_map_kind(ctx, directory) == map_kind::extents) {
        std::vector<extent_run> runs;
        for (size_t k = 0; k < numbers.size(); ++k) add_extent_block(runs, k, numbers[k]);
        const built_extent_tree tree =
            build_extent_tree(ctx.volume.checksums, directory_number, directory.i_generation, runs, {});
        if (!tree.blocks.empty()) modify_problem(ctx);
        directory.i_block = tree.i_block;
    } else {
        directory.i_block = {};
        for (size_t k = 0; k < numbers.size(); ++k) directory.i_block[k] = numbers[k];
    }
    directory.i_size = static_cast<uint32_t>(blocks.size() * bs);
    directory.i_blocks = blocks_to_i_blocks(ctx.volume, static_cast<uint32_t>(blocks.size()));
    store_directory(ctx, directory_number, directory);
    // The old block is given back only now: named by nothing and still
    // marked in use, a cut here leaves space for e2fsck to reclaim.
    release_block(ctx, old_block);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    return directory;
}

}  // namespace xtls
