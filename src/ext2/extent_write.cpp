/*
 * Builds extent trees and extends them at their end, in memory. A new tree is sized by
 * extent_tree_blocks and laid out bottom-up by build_extent_tree into blocks the caller has
 * allocated. To append to an existing tree, read_extent_tail loads the path to the last leaf,
 * plan_extent_growth picks the cheapest change, extent_growth_blocks says how many new blocks it
 * takes, and grow_extent_tree makes it. The results are a new i_block and a list of signed blocks;
 * nothing here writes to the disk.
 */
#include "ext2/extent_write.h"

#include <algorithm>
#include <optional>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t HEADER = 12;
constexpr uint32_t ENTRY = 12;
// The 60 bytes of i_block hold the 12-byte header and four 12-byte entries. The root has no
// checksum tail of its own.
constexpr uint32_t ROOT_ENTRIES = 4;
constexpr uint32_t ROOT_SIZE = 4 * EXT2_N_BLOCKS;

void put_header(uint8_t* node, uint32_t entries, uint32_t max, uint32_t depth) {
    put_le16(node, EXTENT_MAGIC);
    put_le16(node + 2, static_cast<uint16_t>(entries));
    put_le16(node + 4, static_cast<uint16_t>(max));
    put_le16(node + 6, static_cast<uint16_t>(depth));
    put_le32(node + 8, 0);  // generation: unused, 0 as the kernel writes it
}

// Stores the length as it stands and does not encode run.unwritten, so the length has to be 1 to
// 32768: anything above reads back as unwritten.
void put_leaf_entry(uint8_t* p, const extent_run& run) {
    put_le32(p, static_cast<uint32_t>(run.logical));
    put_le16(p + 4, static_cast<uint16_t>(run.length));
    put_le16(p + 6, 0);  // physical block, high half
    put_le32(p + 8, run.physical);
}

// The field order differs from a leaf entry: here the low half of the block number comes before
// the high half.
void put_index_entry(uint8_t* p, uint64_t logical, uint32_t block) {
    put_le32(p, static_cast<uint32_t>(logical));
    put_le32(p + 4, block);
    put_le16(p + 8, 0);  // block, high half
    put_le16(p + 10, 0);
}

// The inverse of i_block_of: together they let the root be edited in the same byte layout as a
// tree block.
std::array<uint8_t, ROOT_SIZE> root_bytes(const std::array<uint32_t, EXT2_N_BLOCKS>& i_block) {
    std::array<uint8_t, ROOT_SIZE> root{};
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(root.data() + 4 * k, i_block[k]);
    return root;
}

std::array<uint32_t, EXT2_N_BLOCKS> i_block_of(const std::array<uint8_t, ROOT_SIZE>& root) {
    std::array<uint32_t, EXT2_N_BLOCKS> i_block{};
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) i_block[k] = get_le32(root.data() + 4 * k);
    return i_block;
}

extent_run leaf_entry(const uint8_t* p) {
    extent_run run;
    run.logical = get_le32(p);
    run.length = get_le16(p + 4);
    // The flag has to be taken before the length is reduced: a stored 32770 becomes 2 unwritten
    // blocks.
    run.unwritten = run.length > EXTENT_INIT_MAX_LEN;
    if (run.unwritten) run.length -= EXTENT_INIT_MAX_LEN;
    run.physical = get_le32(p + 8);
    return run;
}

// The first logical block a node maps and the block holding it.
struct child_node {
    uint64_t first = 0;
    uint32_t block = 0;
};

}  // namespace

// 4096-byte blocks give 340 entries and 1024-byte ones 84. For power-of-two block sizes the
// division leaves 4 or 8 bytes over, which is where the checksum tail goes.
uint32_t extent_node_entries(uint32_t block_size) { return (block_size - HEADER) / ENTRY; }

bool continues_extent(const extent_run& run, uint64_t logical, uint32_t physical) {
    // A full run of 32768 blocks cannot grow, since one more would turn it into an unwritten
    // extent. A run at logical 10, physical 500, length 3 is continued only by logical 13 at
    // physical 503. The physical sum is 64-bit so that it cannot wrap.
    return !run.unwritten && run.length > 0 && run.length < EXTENT_INIT_MAX_LEN &&
           run.logical + run.length == logical && static_cast<uint64_t>(run.physical) + run.length == physical;
}

// Merges with the last run only, so blocks have to be added in rising logical order to get a list
// fit for a tree.
void add_extent_block(std::vector<extent_run>& runs, uint64_t logical, uint32_t physical) {
    if (!runs.empty() && continues_extent(runs.back(), logical, physical)) {
        ++runs.back().length;
    } else {
        runs.push_back({logical, physical, 1, false});
    }
}

// Applies the same merge rule as add_extent_block but remembers only the last run, so the same
// sequence of blocks yields the same number of extents without storing them.
void extent_counter::add(uint64_t logical, uint32_t physical) {
    if (extents_ > 0 && continues_extent(last_, logical, physical)) {
        ++last_.length;
    } else {
        last_ = {logical, physical, 1, false};
        ++extents_;
    }
}

uint64_t extent_tree_blocks(uint64_t extents, uint32_t block_size) {
    const uint64_t per_node = extent_node_entries(block_size);
    uint64_t total = 0;
    // Each round counts the nodes of one level, rounded up, until four or fewer fit the root. 1000
    // extents in 1024-byte blocks need 12 leaves and then 1 index block, 13 in total; up to four
    // extents need none.
    for (uint64_t nodes = extents; nodes > ROOT_ENTRIES;) {
        nodes = (nodes + per_node - 1) / per_node;
        total += nodes;
    }
    return total;
}

// runs have to be in logical order, and blocks has to hold at least as many numbers as
// extent_tree_blocks gives for them; with too few, blocks.at throws. Leaves take the first numbers
// and each index level the next ones.
built_extent_tree build_extent_tree(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                                    const std::vector<extent_run>& runs, const std::vector<uint32_t>& blocks) {
    const uint32_t bs = cs.block_size;
    const uint32_t per_node = extent_node_entries(bs);
    built_extent_tree tree;
    std::array<uint8_t, ROOT_SIZE> root{};
    // Four runs or fewer, including none, live in the inode itself at depth 0 and use no tree
    // blocks.
    if (runs.size() <= ROOT_ENTRIES) {
        put_header(root.data(), static_cast<uint32_t>(runs.size()), ROOT_ENTRIES, 0);
        for (size_t k = 0; k < runs.size(); ++k) put_leaf_entry(root.data() + HEADER + k * ENTRY, runs[k]);
        tree.i_block = i_block_of(root);
        return tree;
    }
    // Shared by all levels, so no block number is handed out twice.
    size_t next_block = 0;
    // One level of tree blocks: count entries, each written by put(at, k).
    const auto make_level = [&](size_t count, uint32_t depth, auto&& first_of, auto&& put) {
        std::vector<child_node> level;
        for (size_t start = 0; start < count; start += per_node) {
            const size_t n = std::min<size_t>(per_node, count - start);
            // The block starts as zeros because the checksum covers unused entry slots too.
            extent_tree_block node{blocks.at(next_block++), std::vector<uint8_t>(bs, 0)};
            put_header(node.data.data(), static_cast<uint32_t>(n), per_node, depth);
            for (size_t k = 0; k < n; ++k) put(node.data.data() + HEADER + k * ENTRY, start + k);
            // Signed only once all its entries are in place.
            sign_extent_block(cs, inode_nr, generation, node.data.data());
            // The parent entry carries the first logical block of the node's first entry, which is
            // what a search in the tree compares.
            level.push_back({first_of(start), node.number});
            tree.blocks.push_back(std::move(node));
        }
        return level;
    };
    std::vector<child_node> level = make_level(
        runs.size(), 0, [&](size_t k) { return runs[k].logical; },
        [&](uint8_t* p, size_t k) { put_leaf_entry(p, runs[k]); });
    uint32_t depth = 1;
    // Adds index levels until the root can name them all. In the example of 1000 extents, 12
    // leaves become one index node, and the root ends with a single entry at depth 2.
    while (level.size() > ROOT_ENTRIES) {
        const std::vector<child_node> below = level;
        level = make_level(
            below.size(), depth, [&](size_t k) { return below[k].first; },
            [&](uint8_t* p, size_t k) { put_index_entry(p, below[k].first, below[k].block); });
        ++depth;
    }
    put_header(root.data(), static_cast<uint32_t>(level.size()), ROOT_ENTRIES, depth);
    for (size_t k = 0; k < level.size(); ++k)
        put_index_entry(root.data() + HEADER + k * ENTRY, level[k].first, level[k].block);
    tree.i_block = i_block_of(root);
    return tree;
}

// Follows the last entry of every node from the root down, keeping each index node passed. On
// success index_nodes[0] is the root, index_nodes has as many members as the tree has index
// levels, and leaf holds the last leaf's bytes. After false, tail may be partly filled and is not
// to be used.
bool read_extent_tail(run_context& ctx, const ext2_inode& inode, extent_tail& tail) {
    const auto damaged = [&](const char* what) {
        say(ctx, "Extent tree of inode %lu is damaged: %s (volume damaged)\n",
            static_cast<unsigned long>(inode.number), what);
        return false;
    };
    const uint32_t bs = ctx.volume.block_size;
    const std::array<uint8_t, ROOT_SIZE> root = root_bytes(inode.i_block);
    tail = extent_tail{};
    // The root counts as the current leaf until an index level proves otherwise; at depth 0 it
    // stays the leaf, and grow_extent_tree recognises that by leaf_block being 0.
    tail.leaf.assign(root.begin(), root.end());
    tail.depth = get_le16(root.data() + 6);
    tail.root_entries = get_le16(root.data() + 2);
    for (uint32_t depth = tail.depth;; --depth) {
        const uint8_t* node = tail.leaf.data();
        const uint32_t entries = get_le16(node + 2);
        // Each node has to state the depth expected of it, so the descent loses one level per step
        // and ends. The limit is also held to the bytes present, which keeps the last entry inside
        // the node.
        if (get_le16(node) != EXTENT_MAGIC || get_le16(node + 6) != depth || entries > get_le16(node + 4) ||
            HEADER + get_le16(node + 4) * ENTRY > tail.leaf.size())
            return damaged("bad node header");
        if (depth == 0) {
            // An empty leaf leaves tail.last unset, and plan_extent_growth then cannot choose to
            // extend.
            if (entries > 0) tail.last = leaf_entry(node + HEADER + (entries - 1) * ENTRY);
            return true;
        }
        // Without this, entries - 1 would wrap around and point far outside the node.
        if (entries == 0) return damaged("an index node without entries");
        const uint8_t* last = node + HEADER + (entries - 1) * ENTRY;
        const uint64_t child = get_le32(last + 4) | static_cast<uint64_t>(get_le16(last + 8)) << 32;
        if (child == 0 || child >= ctx.volume.super.s_blocks_count || is_metadata(ctx.volume, child))
            return damaged("a tree block outside the volume or on its metadata");
        std::vector<uint8_t> block(bs);
        if (readdisk(ctx, block.data(), static_cast<byte_location>(child) * bs, bs) != bs) {
            say(ctx, "Disk problem in block_list.\n");
            return false;
        }
        if (!extent_block_checksum_ok(ctx.volume.checksums, inode.number, inode.i_generation, block.data())) {
            say(ctx, "Extent block %lu of inode %lu checksum does not match (volume damaged)\n",
                static_cast<unsigned long>(child), static_cast<unsigned long>(inode.number));
            return false;
        }
        // The node just used becomes an index level together with its own block number, before
        // leaf and leaf_block are replaced by the child. The node pointer is fetched again at the
        // top of the loop, as the bytes have moved.
        tail.index_nodes.push_back(std::move(tail.leaf));
        tail.index_blocks.push_back(tail.leaf_block);
        tail.leaf = std::move(block);
        tail.leaf_block = static_cast<uint32_t>(child);
    }
}

namespace {

// The lowest index level on the way to the last leaf whose node has room
// for one more entry; nothing when every one is full.
std::optional<uint32_t> lowest_with_room(const extent_tail& tail) {
    // Runs from the deepest index level up to the root, because a new chain hung lower needs fewer
    // blocks. The decrement inside the condition lets the unsigned counter reach level 0.
    for (size_t level = tail.index_nodes.size(); level-- > 0;) {
        const uint8_t* node = tail.index_nodes[level].data();
        if (get_le16(node + 2) < get_le16(node + 4)) return static_cast<uint32_t>(level);
    }
    return std::nullopt;
}

// Index node or leaf blocks of a chain: each names the next by `logical`,
// the last one holds the added extent. depth: the first one's depth.
void chain_blocks(const volume_checksums& cs, const ext2_inode& inode, const std::vector<uint32_t>& numbers,
                  size_t from, uint32_t depth, uint64_t logical, const extent_run& added,
                  std::vector<extent_tree_block>& out) {
    const uint32_t bs = cs.block_size;
    // numbers has to hold exactly depth + 1 members from `from` on, so that the last block gets
    // depth 0 and every index block finds its successor at k + 1. Depth 2, for example, takes
    // three blocks: two index nodes and a leaf.
    for (size_t k = from; k < numbers.size(); ++k, --depth) {
        std::vector<uint8_t> block(bs, 0);
        put_header(block.data(), 1, extent_node_entries(bs), depth);
        if (depth == 0) {
            put_leaf_entry(block.data() + HEADER, added);
        } else {
            put_index_entry(block.data() + HEADER, logical, numbers[k + 1]);
        }
        sign_extent_block(cs, inode.number, inode.i_generation, block.data());
        out.push_back({numbers[k], std::move(block)});
    }
}

// Adds the index entry (logical, block) behind the last one of node.
void append_index(std::vector<uint8_t>& node, uint64_t logical, uint32_t block) {
    // The caller has to make sure the node has room, that logical lies after the entries present,
    // and that the block is signed afterwards.
    const uint32_t n = get_le16(node.data() + 2);
    put_index_entry(node.data() + HEADER + n * ENTRY, logical, block);
    put_le16(node.data() + 2, static_cast<uint16_t>(n + 1));
}

}  // namespace

// Tries the changes from cheapest to dearest: lengthen the last extent, add an entry to the last
// leaf, hang a new leaf under an index node with room, and finally add a level. logical has to lie
// beyond what the tree maps already, as entries go only at the end.
extent_growth plan_extent_growth(const extent_tail& tail, uint64_t logical, bool follows) {
    // The physical block passed is the run's own next one, so that comparison holds by itself; it
    // is `follows` by which the caller vouches that the new block really lies there.
    if (follows && tail.last &&
        continues_extent(*tail.last, logical, tail.last->physical + tail.last->length))
        return extent_growth::extend;
    if (get_le16(tail.leaf.data() + 2) < get_le16(tail.leaf.data() + 4)) return extent_growth::new_extent;
    if (tail.depth > 0 && lowest_with_room(tail)) return extent_growth::new_leaf;
    // A tree already at the greatest depth with every node on the path full cannot take another
    // extent.
    return tail.depth >= EXTENT_MAX_DEPTH ? extent_growth::full : extent_growth::deeper;
}

uint32_t extent_growth_blocks(const extent_tail& tail, extent_growth g) {
    switch (g) {
        case extent_growth::new_leaf:
            // One block for each level below the node with room. At depth 2, room in the level
            // just above the leaves costs 1 block, and room only in the root costs 2.
            return tail.depth - lowest_with_room(tail).value_or(0);
        case extent_growth::deeper:
            // One block takes over the root's entries, and a chain of tail.depth blocks leads to
            // the new extent. At depth 0 the first block is itself the leaf.
            return 1 + tail.depth;
        default:
            return 0;
    }
}

// growth has to come from plan_extent_growth for this same tail and logical block, and
// new_tree_blocks has to have the length given by extent_growth_blocks. The inode and tail are not
// modified: the caller gets copies to store.
grown_extent_tree grow_extent_tree(const volume_checksums& cs, const ext2_inode& inode, const extent_tail& tail,
                                   extent_growth growth, uint64_t logical, uint32_t physical,
                                   const std::vector<uint32_t>& new_tree_blocks) {
    const uint32_t bs = cs.block_size;
    grown_extent_tree out;
    std::array<uint8_t, ROOT_SIZE> root = root_bytes(inode.i_block);
    const extent_run added{logical, physical, 1, false};
    // The last leaf, changed where it lies: in the inode or in its block.
    std::vector<uint8_t> leaf = tail.leaf;
    const uint32_t entries = get_le16(leaf.data() + 2);
    const auto signed_block = [&](uint32_t number, std::vector<uint8_t> data) {
        sign_extent_block(cs, inode.number, inode.i_generation, data.data());
        out.blocks.push_back({number, std::move(data)});
    };
    switch (growth) {
        case extent_growth::extend:
        case extent_growth::new_extent: {
            if (growth == extent_growth::extend) {
                uint8_t* last = leaf.data() + HEADER + (entries - 1) * ENTRY;
                // Adding one is enough because the plan made sure the extent is written and
                // shorter than 32768.
                put_le16(last + 4, static_cast<uint16_t>(get_le16(last + 4) + 1));
            } else {
                put_leaf_entry(leaf.data() + HEADER + entries * ENTRY, added);
                put_le16(leaf.data() + 2, static_cast<uint16_t>(entries + 1));
            }
            // At depth 0 the leaf is the root's own 60 bytes, so it goes back into i_block
            // unsigned; otherwise the existing block is rewritten under its old number.
            if (tail.leaf_block == 0) {
                std::copy(leaf.begin(), leaf.end(), root.begin());
            } else {
                signed_block(tail.leaf_block, std::move(leaf));
            }
            break;
        }
        case extent_growth::deeper: {
            // The root's entries move down into a new node, which the root
            // then names as its only entry.
            const uint32_t root_entries = get_le16(root.data() + 2);
            std::vector<uint8_t> moved(bs, 0);
            // The new node takes the root's old depth, so the nodes it names keep their depths.
            // Only its limit changes, from 4 to that of a full block, which makes room for the
            // entry to come.
            put_header(moved.data(), root_entries, extent_node_entries(bs), tail.depth);
            std::copy_n(root.data() + HEADER, root_entries * ENTRY, moved.data() + HEADER);
            // The root's new entry has to start where the moved entries start; an empty root has
            // none, so the added block's own number is used.
            const uint64_t first = root_entries > 0 ? get_le32(root.data() + HEADER) : logical;
            if (tail.depth == 0) {
                // The inode held the extents: the new leaf has room.
                put_leaf_entry(moved.data() + HEADER + root_entries * ENTRY, added);
                put_le16(moved.data() + 2, static_cast<uint16_t>(root_entries + 1));
            } else {
                // Below the new node, a chain down to a new leaf.
                chain_blocks(cs, inode, new_tree_blocks, 1, tail.depth - 1, logical, added, out.blocks);
                std::vector<uint8_t> node = std::move(moved);
                // The chain's top block is number 1, as number 0 is this node itself. The entry
                // goes in before the node is signed below.
                append_index(node, logical, new_tree_blocks[1]);
                moved = std::move(node);
            }
            signed_block(new_tree_blocks[0], std::move(moved));
            // Clears the old entries, which have been copied down, so that none remain behind the
            // single new one.
            root.fill(0);
            put_header(root.data(), 1, ROOT_ENTRIES, tail.depth + 1);
            put_index_entry(root.data() + HEADER, first, new_tree_blocks[0]);
            break;
        }
        case extent_growth::new_leaf: {
            const uint32_t level = lowest_with_room(tail).value_or(0);
            // The node at this level has depth tail.depth - level and its new child one less. For
            // depth 2 and level 1 that is 0, so the chain is a single leaf.
            chain_blocks(cs, inode, new_tree_blocks, 0, tail.depth - level - 1, logical, added, out.blocks);
            // Level 0 is the root in the inode, which goes back into i_block without a signature;
            // lower levels are tree blocks.
            if (level == 0) {
                std::vector<uint8_t> node(root.begin(), root.end());
                append_index(node, logical, new_tree_blocks[0]);
                std::copy(node.begin(), node.end(), root.begin());
            } else {
                // Works on a copy of the node read earlier and returns it under the same block
                // number, signed again because its entries changed.
                std::vector<uint8_t> node = tail.index_nodes[level];
                append_index(node, logical, new_tree_blocks[0]);
                signed_block(tail.index_blocks[level], std::move(node));
            }
            break;
        }
        // Nothing can be added: the result has no blocks and the same i_block as before, so the
        // caller has to act on `full` itself.
        case extent_growth::full:
            break;
    }
    out.i_block = i_block_of(root);
    return out;
}

}  // namespace xtls
