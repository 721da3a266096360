/*
 * Turns the extent tree rooted in an inode's i_block into flat lists, either of the file's extents
 * or of all the blocks the tree owns. Both loaders rebuild the root as on-disk bytes and hand it
 * to walk_node, which validates a node, reads and checks its children and recurses in logical
 * order. A tree_walk carries the state shared by the whole descent: the output, the tree blocks
 * already met and the next logical block allowed. extent_lookup then searches the sorted list with
 * no disk access.
 */
#include "ext2/extent_tree.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/checksums.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t HEADER = 12;
constexpr uint32_t ENTRY = 12;

struct tree_walk {
    run_context& ctx;
    const ext2_inode& inode;
    // Extents are cut at this block; UINT64_MAX means no cut, which extent_tree_blocks uses to see
    // preallocated blocks too.
    uint64_t file_blocks;
    std::vector<extent_run>& out;
    std::unordered_set<uint64_t> nodes;  // tree blocks met: one named twice is refused
    uint64_t next_logical = 0;           // extents must start at or after this
};

// Returns false so that a caller can report and fail in one statement.
bool damaged(tree_walk& w, const char* what) {
    say(w.ctx, "Extent tree of inode %lu is damaged: %s (volume damaged)\n",
        static_cast<unsigned long>(w.inode.number), what);
    return false;
}

// A run of blocks inside the volume (and the partition) and clear of metadata.
bool blocks_usable(const run_context& ctx, uint64_t start, uint64_t length) {
    // length has to be at least 1, because the last block is worked out as start + length - 1;
    // walk_node refuses empty extents before calling.
    const volume_info& vol = ctx.volume;
    if (start < vol.super.s_first_data_block || start + length > vol.super.s_blocks_count ||
        (start + length) * vol.block_size > volume_byte_limit(ctx))
        return false;
    // Relies on the metadata runs being sorted and disjoint: the last run starting at or before
    // our last block is then the only one that could overlap. For blocks 100 to 107, a metadata
    // run ending at 100 (exclusive) passes and one ending at 101 does not.
    const auto after = std::upper_bound(vol.metadata.begin(), vol.metadata.end(), start + length - 1,
                                        [](uint64_t b, const metadata_run& r) { return b < r.start; });
    return after == vol.metadata.begin() || std::prev(after)->end <= start;
}

// One node of the tree: its header and entries lie in node[0, size).
// Logical blocks of this subtree lie in [low, high).
bool walk_node(tree_walk& w, const uint8_t* node, uint32_t size, uint32_t expected_depth, bool root,
               uint64_t low, uint64_t high) {
    if (get_le16(node) != EXTENT_MAGIC) return damaged(w, "bad magic number");
    const uint32_t entries = get_le16(node + 2);
    const uint32_t max = get_le16(node + 4);
    const uint32_t depth = get_le16(node + 6);
    // Has to hold before any entry is read. The 60-byte root fits 12 + 4 * 12, so its limit can be
    // 4 at most.
    if (max == 0 || HEADER + max * ENTRY > size) return damaged(w, "entry limit does not fit its node");
    if (entries > max) return damaged(w, "more entries than its limit");
    // The root states the depth and each level below must be exactly one less, which bounds the
    // recursion whatever the blocks contain.
    if (root ? depth > EXTENT_MAX_DEPTH : depth != expected_depth) return damaged(w, "inconsistent depth");
    const uint32_t bs = w.ctx.volume.block_size;
    for (uint32_t e = 0; e < entries; ++e) {
        const uint8_t* p = node + HEADER + e * ENTRY;
        const uint64_t logical = get_le32(p);
        // next_logical carries over from leaf to leaf, so order is enforced across the whole tree
        // and not just within one node.
        if (logical < w.next_logical || logical < low || logical >= high)
            return damaged(w, "extents out of order or overlapping");
        if (logical >= w.file_blocks) return true;  // past the file's size: not part of it
        if (depth == 0) {
            uint32_t length = get_le16(p + 4);
            // A stored 32768 is a written extent of that many blocks; 32769 is an unwritten extent
            // of one block.
            const bool unwritten = length > EXTENT_INIT_MAX_LEN;
            if (unwritten) length -= EXTENT_INIT_MAX_LEN;
            const uint64_t physical = (static_cast<uint64_t>(get_le16(p + 6)) << 32) | get_le32(p + 8);
            if (length == 0) return damaged(w, "an extent of no blocks");
            if (logical + length > high) return damaged(w, "extents out of order or overlapping");
            if (!blocks_usable(w.ctx, physical, length)) return damaged(w, "blocks outside the volume or on its metadata");
            // With file_blocks 10, an extent at 8 of length 5 is kept as 2 blocks, while
            // next_logical still moves to 13 so that overlaps are judged by the full extent.
            const uint64_t kept = std::min<uint64_t>(length, w.file_blocks - logical);
            try {
                w.out.push_back({logical, static_cast<uint32_t>(physical), static_cast<uint32_t>(kept), unwritten});
            } catch (const std::bad_alloc&) {
                say(w.ctx, "Memory problem in block_list.\n");
                return false;
            }
            w.next_logical = logical + length;
            continue;
        }
        const uint64_t child = (static_cast<uint64_t>(get_le16(p + 8)) << 32) | get_le32(p + 4);
        // A child may map blocks only up to where the next index entry starts; the last child
        // inherits this node's own end.
        const uint64_t child_high = e + 1 < entries ? std::min<uint64_t>(get_le32(p + ENTRY), high) : high;
        if (!blocks_usable(w.ctx, child, 1)) return damaged(w, "a tree block outside the volume or on its metadata");
        // Refuses shared or circular tree blocks. The set also serves extent_tree_blocks as its
        // list of node blocks.
        if (!w.nodes.insert(child).second) return damaged(w, "a tree block named twice");
        std::vector<uint8_t> block;
        try {
            block.assign(bs, 0);
        } catch (const std::bad_alloc&) {
            say(w.ctx, "Memory problem in block_list.\n");
            return false;
        }
        if (readdisk(w.ctx, block.data(), child * bs, bs) != bs) {
            say(w.ctx, "Disk problem in block_list.\n");
            return false;
        }
        // Checked before anything in the block is interpreted, and bound to this inode's number
        // and generation.
        if (!extent_block_checksum_ok(w.ctx.volume.checksums, w.inode.number, w.inode.i_generation, block.data())) {
            say(w.ctx, "Extent block %lu of inode %lu checksum does not match (volume damaged)\n",
                static_cast<unsigned long>(child), static_cast<unsigned long>(w.inode.number));
            return false;
        }
        if (!walk_node(w, block.data(), bs, depth - 1, false, logical, child_high)) return false;
    }
    return true;
}

}  // namespace

bool load_extent_tree(run_context& ctx, const ext2_inode& inode, uint64_t file_blocks,
                      std::vector<extent_run>& out) {
    out.clear();
    uint8_t root[4 * EXT2_N_BLOCKS];
    // i_block holds host integers, so they are put back in disk order and the root can be parsed
    // like any other node.
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(root + 4 * k, inode.i_block[k]);
    tree_walk w{ctx, inode, file_blocks, out, {}, 0};
    const bool ok = walk_node(w, root, sizeof root, 0, true, 0, UINT64_MAX);
    // A walk that fails midway has already added extents; they are dropped so no partial map is
    // used.
    if (!ok) out.clear();
    return ok;
}

bool extent_tree_blocks(run_context& ctx, const ext2_inode& inode, std::vector<owned_run>& out) {
    out.clear();
    std::vector<extent_run> extents;
    uint8_t root[4 * EXT2_N_BLOCKS];
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(root + 4 * k, inode.i_block[k]);
    tree_walk w{ctx, inode, UINT64_MAX, extents, {}, 0};
    if (!walk_node(w, root, sizeof root, 0, true, 0, UINT64_MAX)) return false;
    try {
        out.reserve(extents.size() + w.nodes.size());
        for (const extent_run& e : extents) out.push_back({e.physical, e.length});
        // Adds the tree blocks as runs of one. The set has no order, so the sort below is needed
        // for these as well as for the extents.
        for (const uint64_t node : w.nodes) out.push_back({static_cast<uint32_t>(node), 1});
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in block_list.\n");
        return false;
    }
    std::sort(out.begin(), out.end(), [](const owned_run& a, const owned_run& b) { return a.start < b.start; });
    // Once sorted, any overlap shows between neighbours: a run at 100 of length 8 ends at 108, so
    // a node at 105 is caught.
    for (size_t k = 1; k < out.size(); ++k)
        if (static_cast<uint64_t>(out[k - 1].start) + out[k - 1].length > out[k].start)
            return damaged(w, "a block named twice");
    return true;
}

// Needs runs sorted by logical block. With runs (0, 500, 4) and (10, 600, 2) given as logical,
// physical, length, block 11 gives 601, while block 5 falls in the gap after the first run and
// gives 0.
uint32_t extent_lookup(const std::vector<extent_run>& runs, uint64_t logical) {
    const auto after = std::upper_bound(runs.begin(), runs.end(), logical,
                                        [](uint64_t l, const extent_run& r) { return l < r.logical; });
    if (after == runs.begin()) return 0;
    const extent_run& r = *std::prev(after);
    if (logical >= r.logical + r.length || r.unwritten) return 0;
    return r.physical + static_cast<uint32_t>(logical - r.logical);
}

}  // namespace xtls
