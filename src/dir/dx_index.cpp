/*
 * Reads the hash index of a directory and finds the leaf block in which a name belongs. dx_probe
 * decodes the root, hashes the name and goes down one node per level, keeping a frame with the
 * node and the entry taken at each step in a dx_path. dx_next_leaf moves that same path on to a
 * following leaf while the hash continues there, so it needs a path from a successful dx_probe.
 * Blocks come from the caller's reader, and each one is checked against dx_params before its
 * entries are followed.
 */
#include "dir/dx_index.h"

#include <algorithm>

#include "dir/dir_block.h"
#include "disk/le_bytes.h"
#include "ext2/block_map.h"
#include "ext2/features.h"
#include "ext2/records.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// Levels of nodes between the root and the leaves; the root itself is not counted, so a path has
// at most three frames with large_dir and two without.
uint32_t max_levels(const dx_params& params) { return params.large_dir ? 2 : 1; }

// Limit, count and entries of the index block part starting at `at`; every
// entry's block must be a block of the directory other than the root, and
// the hashes must not decrease.
dx_damage decode_entries(const dx_params& params, std::span<const uint8_t> block, uint32_t at,
                         uint32_t expected_limit, dx_node& node) {
    const uint8_t* p = block.data() + at;
    node.entries_at = at;
    // The first slot differs from the rest: where others keep a hash it holds limit and count, two
    // bytes each, followed by its block number.
    node.limit = get_le16(p);
    const uint32_t count = get_le16(p + 2);
    // The limit must match exactly and is tested before the count. As the count may not exceed it,
    // the loop below stays within the entries' space in the block.
    if (node.limit != expected_limit) return dx_damage::bad_limit;
    if (count == 0 || count > node.limit) return dx_damage::bad_count;
    node.entries.assign(count, dx_entry{});
    for (uint32_t i = 0; i < count; ++i) {
        dx_entry& e = node.entries[i];
        e.hash = i == 0 ? 0 : get_le32(p + DX_ENTRY_SIZE * i);
        e.block = get_le32(p + DX_ENTRY_SIZE * i + 4);
        // Block 0 is the root, so pointing at it would form a loop. With dir_blocks 10, the
        // numbers 1 to 9 pass.
        if (e.block == 0 || e.block >= params.dir_blocks) return dx_damage::block_outside_directory;
        // Starts at the third entry, since the first one's hash is 0 and nothing can be below it.
        // Equal hashes are allowed.
        if (i > 1 && e.hash < node.entries[i - 1].hash) return dx_damage::hashes_decreasing;
    }
    return dx_damage::none;
}

// The entry of node to follow for hash: the last one whose hash is not above
// it (the first entry stands for hash 0, so there always is one).
uint32_t entry_for(const dx_node& node, uint32_t hash) {
    // Finds the first entry above hash and steps back one. For hashes 0, 100, 200, 300 and hash
    // 250, low goes from 1 to 3, then high drops to 3, and entry 2 (200) is returned. The search
    // starts at 1, so the result cannot fall below 0.
    size_t low = 1, high = node.entries.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (node.entries[mid].hash > hash) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return static_cast<uint32_t>(low - 1);
}

// Reads and decodes the node block that frame's entry names, as the next frame.
dx_damage descend(const dx_params& params, const dx_block_reader& read, std::vector<dx_frame>& frames,
                  uint32_t hash, bool first_entry) {
    const dx_frame& parent = frames.back();
    // The number is copied out here; the push_back below may move the frames and leave parent
    // dangling.
    const uint32_t logical = parent.node.entries[parent.at].block;
    std::vector<uint8_t> block;
    if (!read(logical, block)) return dx_damage::unreadable_block;
    dx_frame frame;
    const dx_damage damage = decode_dx_node(params, block, logical, frame.node);
    // Returning before the push keeps undecoded nodes out of the path.
    if (damage != dx_damage::none) return damage;
    frame.at = first_entry ? 0 : entry_for(frame.node, hash);
    frames.push_back(std::move(frame));
    return dx_damage::none;
}

}  // namespace

dx_params dx_params_of(const run_context& ctx, const ext2_inode& directory) {
    dx_params params;
    params.block_size = ctx.volume.block_size;
    // A partial block at the end is not counted: 10,000 bytes in 4096-byte blocks give 2. Larger
    // counts are capped, not wrapped, and a block size of 0 gives no blocks.
    params.dir_blocks = params.block_size
        ? static_cast<uint32_t>(std::min<uint64_t>(inode_size(ctx, directory) / params.block_size, UINT32_MAX))
        : 0;
    params.metadata_csum = (ctx.volume.super.s_feature_ro_compat & RO_COMPAT_METADATA_CSUM) != 0;
    params.large_dir = (ctx.volume.super.s_feature_incompat & INCOMPAT_LARGEDIR) != 0;
    params.hash = dx_hash_setup_of(ctx.volume.super);
    return params;
}

// Slots that fit behind the dot entries and the info, the one with limit and count included. For
// 4096-byte blocks that is (4096 - 32) / 8 = 508, or 507 when a checksum tail takes 8 bytes.
uint32_t dx_root_limit(const dx_params& params) {
    const uint32_t space = params.block_size - DX_ROOT_INFO_AT - DX_ROOT_INFO_LENGTH;
    return (space - (params.metadata_csum ? DX_TAIL_SIZE : 0)) / DX_ENTRY_SIZE;
}

// A node has only an 8-byte header before its slots: 511 for 4096-byte blocks, 510 with the
// checksum tail.
uint32_t dx_node_limit(const dx_params& params) {
    const uint32_t space = params.block_size - DX_NODE_ENTRIES_AT;
    return (space - (params.metadata_csum ? DX_TAIL_SIZE : 0)) / DX_ENTRY_SIZE;
}

const char* dx_damage_text(dx_damage damage) {
    switch (damage) {
        case dx_damage::none: return "no damage";
        case dx_damage::unreadable_block: return "an index block cannot be read";
        case dx_damage::bad_root_entries: return "the root's \".\" and \"..\" are not an index root's";
        case dx_damage::reserved_not_zero: return "the root's reserved field is not zero";
        case dx_damage::unknown_hash_version: return "unknown hash version";
        case dx_damage::bad_info_length: return "the root's info length is not 8";
        case dx_damage::too_many_levels: return "too many indirect levels";
        case dx_damage::bad_limit: return "an index block's limit does not fit the block";
        case dx_damage::bad_count: return "an index block's count is 0 or above its limit";
        case dx_damage::bad_node_header: return "an index node does not start with an empty entry spanning it";
        case dx_damage::hashes_decreasing: return "index hashes decrease";
        case dx_damage::block_outside_directory: return "an index entry names a block outside the directory";
    }
    return "unknown damage";
}

dx_damage decode_dx_root(const dx_params& params, std::span<const uint8_t> block, dx_root& root) {
    const dir_layout layout{params.block_size, UINT32_MAX, false};
    const uint8_t* p = block.data();
    // Must precede the reads at fixed offsets below, which assume that the dot entries, the info
    // and the first slot fit.
    if (block.size() < params.block_size || params.block_size < 64) return dx_damage::bad_root_entries;
    // "." takes 12 bytes and the record of ".." runs to the end of the block (4084 of 4096), so
    // code that reads entries in sequence steps over the index hidden inside it.
    if (get_le16(p + 4) != 12 || p[6] != 1 || p[8] != '.' ||
        rec_len_from_disk(layout, get_le16(p + 16)) != params.block_size - 12 || p[18] != 2 ||
        p[20] != '.' || p[21] != '.') {
        return dx_damage::bad_root_entries;
    }
    if (get_le32(p + DX_ROOT_INFO_AT) != 0) return dx_damage::reserved_not_zero;
    root.hash_version = p[DX_ROOT_INFO_AT + 4];
    if (root.hash_version > DX_HASH_TEA) return dx_damage::unknown_hash_version;
    if (p[DX_ROOT_INFO_AT + 5] != DX_ROOT_INFO_LENGTH) return dx_damage::bad_info_length;
    // 0 means that the root's own entries name leaves; each further level puts one layer of nodes
    // in between.
    root.levels = p[DX_ROOT_INFO_AT + 6];
    if (root.levels > max_levels(params)) return dx_damage::too_many_levels;
    root.node.logical = 0;
    return decode_entries(params, block, DX_ROOT_INFO_AT + DX_ROOT_INFO_LENGTH, dx_root_limit(params), root.node);
}

dx_damage decode_dx_node(const dx_params& params, std::span<const uint8_t> block, uint32_t logical,
                         dx_node& node) {
    const dir_layout layout{params.block_size, UINT32_MAX, false};
    if (block.size() < params.block_size || params.block_size < 64) return dx_damage::bad_node_header;
    // A node looks like a single unused entry (inode 0) as long as the block, which hides the
    // index from a sequential reader.
    if (get_le32(block.data()) != 0 || rec_len_from_disk(layout, get_le16(block.data() + 4)) != params.block_size) {
        return dx_damage::bad_node_header;
    }
    node.logical = logical;
    return decode_entries(params, block, DX_NODE_ENTRIES_AT, dx_node_limit(params), node);
}

// Reverse of decode_entries, writing at the entries_at it recorded. The caller must keep the
// entries within limit and give a block with room for them. Headers and slots behind the last
// entry are not touched, and no checksum is renewed here.
void encode_dx_entries(const dx_node& node, std::span<uint8_t> block) {
    uint8_t* p = block.data() + node.entries_at;
    put_le16(p, static_cast<uint16_t>(node.limit));
    put_le16(p + 2, static_cast<uint16_t>(node.entries.size()));
    for (size_t i = 0; i < node.entries.size(); ++i) {
        // Entry 0 has no hash on disk; writing one would overwrite the limit and count set above.
        if (i > 0) put_le32(p + DX_ENTRY_SIZE * i, node.entries[i].hash);
        put_le32(p + DX_ENTRY_SIZE * i + 4, node.entries[i].block);
    }
}

dx_damage dx_probe(const dx_params& params, std::string_view name, const dx_block_reader& read,
                   dx_path& path) {
    path = dx_path{};
    std::vector<uint8_t> block;
    if (!read(0, block)) return dx_damage::unreadable_block;
    dx_damage damage = decode_dx_root(params, block, path.root);
    if (damage != dx_damage::none) return damage;
    // The version stored in the root is not used directly: the volume's hash setup takes part in
    // choosing the one to hash with.
    const uint8_t version = effective_hash_version(params.hash, path.root.hash_version);
    if (!name_hash(version, name, params.hash.seed, path.hash)) return dx_damage::unknown_hash_version;
    dx_frame top;
    top.node = path.root.node;
    top.at = entry_for(top.node, path.hash.major);
    path.frames.push_back(std::move(top));
    // Afterwards there are levels + 1 frames, and the entry taken in the last one names the leaf.
    // After damage the path is incomplete and names none.
    for (uint32_t level = 0; level < path.root.levels; ++level) {
        damage = descend(params, read, path.frames, path.hash.major, false);
        if (damage != dx_damage::none) return damage;
    }
    return dx_damage::none;
}

// False means either that no further leaf can hold the hash or that a block was damaged. Only
// descend sets damage, so the caller must set it to none beforehand to tell the two apart.
bool dx_next_leaf(const dx_params& params, const dx_block_reader& read, dx_path& path, dx_damage& damage) {
    // Climb to the lowest frame that has an entry after the one taken.
    size_t level = path.frames.size();
    while (level > 0) {
        dx_frame& frame = path.frames[level - 1];
        if (frame.at + 1 < frame.node.entries.size()) break;
        --level;
    }
    if (level == 0) return false;
    dx_frame& frame = path.frames[level - 1];
    ++frame.at;
    // Bit 0 of an index hash marks a leaf that continues the hash of the one before, so it is
    // masked off. For major hash 0x1000 an entry of 0x1001 goes on and 0x1002 ends the search. The
    // frame has already moved by then, so the path no longer stands at the last leaf.
    if ((frame.node.entries[frame.at].hash & ~1u) != path.hash.major) return false;
    // Go down again along the first entries.
    path.frames.resize(level);
    while (path.frames.size() < static_cast<size_t>(path.root.levels) + 1) {
        // The entry just stepped to covers everything below it, and its continuation begins in the
        // leftmost leaf. Choosing by hash could skip leaves that share it.
        damage = descend(params, read, path.frames, path.hash.major, true);
        if (damage != dx_damage::none) return false;
    }
    return true;
}

}  // namespace xtls
