#include "ext2/block_map.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/features.h"
#include "ext2/file_map.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// Logical blocks of the file's contents: its size in whole blocks.
uint64_t file_blocks(const run_context& ctx, const ext2_inode& inode) {
    if (!has_block_map(ctx, inode)) return 0;
    const uint64_t size = inode_size(ctx, inode);
    const uint32_t bs = ctx.volume.block_size;
    return size / bs + (size % bs != 0 ? 1 : 0);
}

uint32_t map_entry(const std::vector<uint8_t>& map, uint32_t index) {
    return get_le32(map.data() + static_cast<size_t>(index) * 4);
}

bool block_in_volume(const volume_info& vol, uint32_t block) {
    return block >= vol.super.s_first_data_block && block < vol.super.s_blocks_count;
}

// --- the walk ---

[[noreturn]] void too_many_blocks(run_context& ctx) {
    say(ctx, "You want too many blocks in block_list.\n");
    end_process(-1);
}

// A block number met in the walk must lie in the volume and must not be one
// of the map blocks that lead to it (a map that loops).
void check_walk_number(run_context& ctx, uint32_t block, const uint32_t* path, uint32_t path_length) {
    if (!block_in_volume(ctx.volume, block)) {
        say(ctx, "Block number %lu out of range in block_list.\n", static_cast<unsigned long>(block));
        end_process(-1);
    }
    if (std::find(path, path + path_length, block) != path + path_length) {
        say(ctx, "Block map loops at block %lu in block_list.\n", static_cast<unsigned long>(block));
        end_process(-1);
    }
}

// Brings map block `block` into the cache of its height, reading it only
// when the cache holds another block. The delete walk frees it on reading.
const std::vector<uint8_t>& load_map(run_context& ctx, uint32_t height, uint32_t block) {
    walk_state& w = ctx.walk;
    std::vector<uint8_t>& buffer = height == 1 ? w.map1 : height == 2 ? w.map2 : w.map3;
    uint32_t& held = height == 1 ? w.map1_block : height == 2 ? w.map2_block : w.map3_block;
    if (held == block) return buffer;
    const uint32_t bs = ctx.volume.block_size;
    if (buffer.size() != bs) {
        try {
            buffer.assign(bs, 0);
        } catch (const std::bad_alloc&) {
            say(ctx, "Memory problem in block_list.\n");
            end_process(-1);
        }
    }
    held = 0;
    if (readdisk(ctx, buffer.data(), static_cast<byte_location>(block) * bs, bs) != bs) {
        say(ctx, "Disk problem in block_list.\n");
        end_process(-1);
    }
    held = block;
    return buffer;
}

// Block number of logical block `logical`: 0 for a hole.
uint32_t walk_block(run_context& ctx, uint64_t logical) {
    walk_state& w = ctx.walk;
    // Inside the map1 block the last step went through: its entry alone.
    if (w.leaf_depth > 0 && logical >= w.leaf_first && logical - w.leaf_first < w.per_block &&
        w.map1_block == w.leaf_path[w.leaf_depth - 1]) {
        const uint32_t block = map_entry(w.map1, static_cast<uint32_t>(logical - w.leaf_first));
        if (block != 0) check_walk_number(ctx, block, w.leaf_path.data(), w.leaf_depth);
        return block;
    }
    const std::optional<map_position> pos = locate_block(logical, w.per_block);
    if (!pos) too_many_blocks(ctx);
    uint32_t path[3];
    uint32_t path_length = 0;
    uint32_t block = w.direct[pos->slot];
    for (uint32_t k = 0; k < pos->depth; ++k) {
        if (block == 0) return 0;  // a missing map block: its whole range is a hole
        check_walk_number(ctx, block, path, path_length);
        path[path_length++] = block;
        block = map_entry(load_map(ctx, pos->depth - k, block), pos->entry[k]);
    }
    if (pos->depth > 0) {
        w.leaf_depth = pos->depth;
        w.leaf_first = logical - pos->entry[pos->depth - 1];
        std::copy(path, path + path_length, w.leaf_path.begin());
    }
    if (block != 0) check_walk_number(ctx, block, path, path_length);
    return block;
}

void release_maps(walk_state& w) {
    for (std::vector<uint8_t>* map : {&w.map1, &w.map2, &w.map3}) {
        map->clear();
        map->shrink_to_fit();
    }
    w.map1_block = w.map2_block = w.map3_block = 0;
    w.leaf_depth = 0;
}

// --- the whole-map check ---

struct map_check {
    run_context& ctx;
    uint64_t total;
    uint32_t per_block;
    // Blocks below this one lie both in the volume and in the partition: as
    // many different blocks as a map can name.
    uint64_t block_limit;
    // The blocks met, as runs of consecutive blocks [start, end): a file
    // laid out in order costs a few runs instead of one entry per block.
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    uint64_t seen_blocks = 0;
    // The map blocks met: one named again is refused when met, before it is
    // read again (a damaged map can name one map block in every entry).
    std::unordered_set<uint32_t> map_blocks;
    std::vector<uint8_t> buffers[3];
};

// Reports the lowest block that `seen` holds twice; false when there is none.
bool named_twice(map_check& c) {
    std::sort(c.seen.begin(), c.seen.end());
    // Sorted by start, the first run that begins inside one before it
    // begins at the lowest block named twice.
    uint64_t reach = 0;
    for (const auto& [start, end] : c.seen) {
        if (start < reach) {
            say(c.ctx, "Block %lu named twice in the map in check_block_map.\n", static_cast<unsigned long>(start));
            return true;
        }
        reach = std::max(reach, end);
    }
    return false;
}

void add_seen(map_check& c, uint32_t block) {
    if (!c.seen.empty() && c.seen.back().second == block) {
        ++c.seen.back().second;
    } else {
        c.seen.emplace_back(block, uint64_t{block} + 1);
    }
    ++c.seen_blocks;
}

// Checks `block` of the given height (0: a data block) whose range of
// logical blocks starts at `first`, and everything below it.
bool check_subtree(map_check& c, uint32_t block, uint32_t height, uint64_t first) {
    if (block == 0) return true;
    const volume_info& vol = c.ctx.volume;
    if (!block_in_volume(vol, block) || block >= c.block_limit) {
        say(c.ctx, "Block number %lu out of range in check_block_map.\n", static_cast<unsigned long>(block));
        return false;
    }
    if (is_metadata(vol, block)) {
        say(c.ctx, "Block %lu of the map is file-system metadata in check_block_map.\n",
            static_cast<unsigned long>(block));
        return false;
    }
    if (height > 0 && !c.map_blocks.insert(block).second) {
        say(c.ctx, "Block %lu named twice in the map in check_block_map.\n", static_cast<unsigned long>(block));
        return false;
    }
    add_seen(c, block);
    // More blocks than there are: some block is named twice already.
    if (c.seen_blocks > c.block_limit && named_twice(c)) return false;
    if (height == 0) return true;
    std::vector<uint8_t>& map = c.buffers[height - 1];
    const uint32_t bs = vol.block_size;
    map.assign(bs, 0);
    if (readdisk(c.ctx, map.data(), static_cast<byte_location>(block) * bs, bs) != bs) {
        say(c.ctx, "Disk problem in check_block_map.\n");
        return false;
    }
    uint64_t span = 1;  // logical blocks under one entry
    for (uint32_t h = 1; h < height; ++h) span *= c.per_block;
    for (uint32_t e = 0; e < c.per_block && first + e * span < c.total; ++e)
        if (!check_subtree(c, map_entry(map, e), height - 1, first + e * span)) return false;
    return true;
}

}  // namespace

// --- map arithmetic ---

std::optional<map_position> locate_block(uint64_t logical, uint32_t per_block) {
    map_position pos;
    const uint64_t p = per_block;
    if (logical < EXT2_DIRECT_BLOCKS) {
        pos.slot = static_cast<uint32_t>(logical);
        return pos;
    }
    logical -= EXT2_DIRECT_BLOCKS;
    if (logical < p) {
        pos.depth = 1;
        pos.slot = 12;
        pos.entry[0] = static_cast<uint32_t>(logical);
        return pos;
    }
    logical -= p;
    if (logical < p * p) {
        pos.depth = 2;
        pos.slot = 13;
        pos.entry[0] = static_cast<uint32_t>(logical / p);
        pos.entry[1] = static_cast<uint32_t>(logical % p);
        return pos;
    }
    logical -= p * p;
    if (logical < p * p * p) {
        pos.depth = 3;
        pos.slot = 14;
        pos.entry[0] = static_cast<uint32_t>(logical / (p * p));
        pos.entry[1] = static_cast<uint32_t>(logical / p % p);
        pos.entry[2] = static_cast<uint32_t>(logical % p);
        return pos;
    }
    return std::nullopt;
}

uint64_t map_capacity(uint32_t per_block) {
    const uint64_t p = per_block;
    return EXT2_DIRECT_BLOCKS + p + p * p + p * p * p;
}

// --- inodes ---

uint64_t inode_size(const run_context& ctx, const ext2_inode& inode) {
    const ext2_super_block& sb = ctx.volume.super;
    uint64_t size = inode.i_size;
    const bool high = inode_type(inode) == S_REG ? (sb.s_feature_ro_compat & RO_COMPAT_LARGE_FILE) != 0
                                                 : inode_type(inode) == S_DIR && (sb.s_feature_incompat & INCOMPAT_LARGEDIR);
    if (high && sb.s_rev_level >= 1)
        size |= static_cast<uint64_t>(inode.i_dir_acl) << 32;
    return size;
}

bool has_block_map(const run_context& ctx, const ext2_inode& inode) {
    if (inode.i_flags & EXT4_INLINE_DATA_FL) return false;
    switch (inode_type(inode)) {
        case S_REG:
        case S_DIR:
            return true;
        case S_LNK:
            // Linux never gives a fast link the extent flag: a link that has
            // it is mapped by its tree.
            if (inode.i_flags & EXT4_EXTENTS_FL) return true;
            // A fast link keeps its text in i_block and owns no data block;
            // an extended-attribute block alone does not make it slow.
            if (inode.i_blocks == 0) return false;
            if (inode.i_file_acl != 0 && inode.i_blocks == ctx.volume.block_size / SECTOR_SIZE) return false;
            return true;
        default:
            return false;
    }
}

// --- block_list ---

std::optional<uint32_t> block_list(run_context& ctx, const ext2_inode* inode) {
    walk_state& w = ctx.walk;
    if (inode) {
        release_maps(w);
        w.per_block = ctx.volume.block_size / 4;
        w.direct = inode->i_block;
        w.count = 0;
        w.total = file_blocks(ctx, *inode);
        w.active = true;
        w.extents = file_map_kind(ctx, *inode) == map_kind::extents;
        w.runs.clear();
        // The whole tree is read and checked before the first block is
        // handed out: nothing of a damaged file is used.
        if (w.extents && !load_extent_tree(ctx, *inode, w.total, w.runs)) end_process(-1);
        if (!w.extents && w.total > map_capacity(w.per_block)) too_many_blocks(ctx);
    }
    if (!w.active) return std::nullopt;
    if (w.count >= w.total) {
        release_maps(w);
        w.runs.clear();
        w.runs.shrink_to_fit();
        w.active = false;
        return std::nullopt;
    }
    if (w.extents) return extent_lookup(w.runs, w.count++);
    return walk_block(ctx, w.count++);
}

bool check_block_map(run_context& ctx, const ext2_inode& inode, std::vector<owned_run>* owned) {
    map_check c{ctx, file_blocks(ctx, inode), ctx.volume.block_size / 4,
                volume_byte_limit(ctx) / ctx.volume.block_size, {}, 0, {}, {}};
    if (c.total > map_capacity(c.per_block)) {
        say(ctx, "You want too many blocks in check_block_map.\n");
        return false;
    }
    uint64_t first = 0;
    for (uint32_t slot = 0; slot < EXT2_N_BLOCKS && first < c.total; ++slot) {
        const uint32_t height = slot < EXT2_DIRECT_BLOCKS ? 0 : slot - EXT2_DIRECT_BLOCKS + 1;
        if (!check_subtree(c, inode.i_block[slot], height, first)) return false;
        uint64_t span = 1;
        for (uint32_t h = 0; h < height; ++h) span *= c.per_block;
        first += span;
    }
    if (named_twice(c)) return false;
    if (owned) {
        // Sorted by named_twice, and no two overlap.
        owned->clear();
        for (const auto& [start, end] : c.seen) {
            if (!owned->empty() && uint64_t{owned->back().start} + owned->back().length == start)
                owned->back().length += static_cast<uint32_t>(end - start);
            else
                owned->push_back({start, static_cast<uint32_t>(end - start)});
        }
    }
    return true;
}

// --- read_inode ---

namespace {

void release_stream(stream_state& s) {
    s.run_buffer.clear();
    s.run_buffer.shrink_to_fit();
    // Without its buffer the stream cannot go on: later calls deliver nothing.
    s.file_size = s.delivered = 0;
    s.run_pos = s.run_blocks = 0;
    s.run_start.reset();
    s.lookahead.reset();
    s.inline_bytes.clear();
    s.inline_data = false;
}

// Loads the run that starts at run_start: on a hard disk as many following
// blocks as lie consecutively on the disk (up to 48) in one request, on a
// diskette one block; a hole gives zeros and runs only with other holes.
bool load_run(run_context& ctx) {
    stream_state& s = ctx.stream;
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t start = *s.run_start;
    s.run_blocks = 1;
    if (start == 0) {
        while (s.run_blocks < RUN_BLOCKS && s.lookahead == 0u) {
            s.lookahead = block_list(ctx, nullptr);
            ++s.run_blocks;
        }
        std::memset(s.run_buffer.data(), 0, static_cast<size_t>(s.run_blocks) * bs);
    } else {
        const bool merge = is_hard_disk(ctx.drive);
        while (merge && s.run_blocks < RUN_BLOCKS && s.lookahead &&
               static_cast<uint64_t>(*s.lookahead) == static_cast<uint64_t>(start) + s.run_blocks) {
            s.lookahead = block_list(ctx, nullptr);
            ++s.run_blocks;
        }
        const uint32_t bytes = s.run_blocks * bs;
        if (readdisk(ctx, s.run_buffer.data(), static_cast<byte_location>(start) * bs, bytes) != bytes) {
            say(ctx, "Disk problem in read_inode.\n");
            return false;
        }
    }
    s.run_pos = 0;
    s.run_start = s.lookahead;
    s.lookahead = block_list(ctx, nullptr);
    return true;
}

}  // namespace

int64_t read_inode(run_context& ctx, const ext2_inode* inode, uint8_t* destination, uint32_t length,
                   int operation) {
    stream_state& s = ctx.stream;
    if (operation == READ_RELEASE) {
        release_stream(s);
        return 0;
    }
    const uint32_t bs = ctx.volume.block_size;
    if (inode && refuse_undecodable(ctx, *inode)) return -1;
    if (inode && file_map_kind(ctx, *inode) == map_kind::inline_data) {
        if (!inline_contents(ctx, *inode, s.inline_bytes)) return -1;
        s.inline_data = true;
        s.file_size = s.inline_bytes.size();
        s.delivered = 0;
    } else if (inode) {
        s.inline_data = false;
    }
    if (s.inline_data) {
        const uint64_t n = std::min<uint64_t>(length, s.file_size - s.delivered);
        if (n > 0) std::memcpy(destination, s.inline_bytes.data() + s.delivered, static_cast<size_t>(n));
        s.delivered += n;
        if (operation == READ_RELEASE_AFTER) release_stream(s);
        return static_cast<int64_t>(n);
    }
    if (inode) {
        // A run never holds more blocks than the file has: a directory of
        // one block needs one, not RUN_BLOCKS (the buffer is made for every
        // stream, and allocating and clearing pages is what costs here).
        const uint64_t size = inode_size(ctx, *inode);
        const uint64_t blocks = std::min<uint64_t>(RUN_BLOCKS, size / bs + (size % bs != 0 ? 1 : 0));
        if (s.run_buffer.size() < blocks * bs) {
            try {
                s.run_buffer.assign(static_cast<size_t>(blocks) * bs, 0);
            } catch (const std::bad_alloc&) {
                say(ctx, "Memory problem in read_inode.\n");
                return -1;
            }
        }
        s.file_size = size;
        s.delivered = 0;
        s.run_pos = 0;
        s.run_blocks = 0;
        s.run_start = block_list(ctx, inode);
        s.lookahead = block_list(ctx, nullptr);
    }
    uint64_t count = 0;
    while (count < length && s.delivered < s.file_size) {
        if (s.run_pos >= static_cast<uint64_t>(s.run_blocks) * bs) {
            if (!s.run_start || s.run_buffer.empty()) break;
            if (operation == READ_DATA && *s.run_start == 0) break;  // a hole begins
            if (!load_run(ctx)) return -1;
        }
        const uint64_t in_run = static_cast<uint64_t>(s.run_blocks) * bs - s.run_pos;
        const uint64_t n = std::min({static_cast<uint64_t>(length) - count, s.file_size - s.delivered, in_run});
        std::memcpy(destination + count, s.run_buffer.data() + s.run_pos, static_cast<size_t>(n));
        s.run_pos += static_cast<uint32_t>(n);
        s.delivered += n;
        count += n;
    }
    if (operation == READ_RELEASE_AFTER) release_stream(s);
    return static_cast<int64_t>(count);
}

// --- write_inode ---

uint64_t skip_stream_hole(run_context& ctx) {
    stream_state& s = ctx.stream;
    const uint32_t bs = ctx.volume.block_size;
    if (s.inline_data || s.run_pos < static_cast<uint64_t>(s.run_blocks) * bs) return 0;
    uint64_t blocks = 0;
    while (s.run_start && *s.run_start == 0) {
        ++blocks;
        s.run_start = s.lookahead;
        s.lookahead = block_list(ctx, nullptr);
    }
    const uint64_t bytes = std::min<uint64_t>(blocks * bs, s.file_size - s.delivered);
    s.delivered += bytes;
    return bytes;
}

int64_t write_inode(run_context& ctx, const ext2_inode* inode, const uint8_t* source, uint32_t length) {
    if (!inode) {
        say(ctx, "Can not call write_inode with i==NULL\n");
        return -1;
    }
    // The map is checked whole first: a damaged one must not lead a write
    // into another file's blocks or the file-system metadata.
    if (!check_block_map(ctx, *inode)) return -1;
    const uint32_t bs = ctx.volume.block_size;
    uint64_t taken = 0;
    std::optional<uint32_t> block = block_list(ctx, inode);
    while (taken < length && block) {
        const uint64_t n = std::min<uint64_t>(bs, length - taken);
        // Only whole blocks are written; holes stay holes.
        if (n == bs && *block != 0) {
            if (writedisk(ctx, source + taken, static_cast<byte_location>(*block) * bs, bs) !=
                static_cast<int32_t>(bs)) {
                say(ctx, "Disk problem in read_inode.\n");
                return -1;
            }
        }
        taken += n;
        if (taken < length) block = block_list(ctx, nullptr);
    }
    return static_cast<int64_t>(taken);
}

// --- one logical block ---

std::optional<uint32_t> map_logical_block(run_context& ctx, const ext2_inode& inode, uint64_t logical) {
    const uint32_t bs = ctx.volume.block_size;
    if (bs < 1024 || !has_block_map(ctx, inode)) return std::nullopt;
    const std::optional<map_position> pos = locate_block(logical, bs / 4);
    if (!pos) return std::nullopt;
    uint32_t block = inode.i_block[pos->slot];
    uint8_t entry[4];
    for (uint32_t k = 0; k < pos->depth; ++k) {
        if (block == 0) return 0u;  // a missing map block: its whole range is a hole
        if (!block_in_volume(ctx.volume, block)) return std::nullopt;
        const byte_location at = static_cast<byte_location>(block) * bs + static_cast<byte_location>(pos->entry[k]) * 4;
        if (readdisk(ctx, entry, at, 4) != 4) {
            say(ctx, "Disk problem in block_list.\n");
            end_process(-1);
        }
        block = get_le32(entry);
    }
    if (block != 0 && !block_in_volume(ctx.volume, block)) return std::nullopt;
    return block;
}

}  // namespace xtls
