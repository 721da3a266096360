// Writing extent trees: the tree of a new file built whole from its runs,
// and a directory's tree grown by one block at its end.
//
// Trees are laid out as the kernel and e2fsprogs lay them: a 12-byte header
// (magic, entries, max, depth, generation 0) in the inode's i_block (four
// entries) and in every tree block ((block size - 12) / 12 entries, then the
// 4-byte checksum tail), leaves at depth 0 holding (logical, length,
// physical) and index nodes above naming the node below by the first
// logical block it maps. A new tree is as shallow as its extents allow and
// every node but the last of a level is full, so e2fsck finds nothing to
// narrow or shorten.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ext2/checksums.h"
#include "ext2/extent_tree.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;

// Entries one tree block holds.
uint32_t extent_node_entries(uint32_t block_size);

// Whether a block at (logical, physical) continues run: it follows the run
// both logically and physically and the run is below the longest extent.
bool continues_extent(const extent_run& run, uint64_t logical, uint32_t physical);

// Adds one data block to runs (blocks given in increasing logical order;
// holes between them): the last run grows when the block continues it,
// else a new run starts.
void add_extent_block(std::vector<extent_run>& runs, uint64_t logical, uint32_t physical);

// The same count without keeping the runs, for a plan made before the
// blocks are taken.
class extent_counter {
public:
    void add(uint64_t logical, uint32_t physical);
    uint64_t extents() const { return extents_; }

private:
    extent_run last_;
    uint64_t extents_ = 0;
};

// Tree blocks (leaves and index nodes) a tree of that many extents takes.
uint64_t extent_tree_blocks(uint64_t extents, uint32_t block_size);

struct extent_tree_block {
    uint32_t number = 0;
    std::vector<uint8_t> data;  // block_size bytes, signed
};
struct built_extent_tree {
    std::array<uint32_t, EXT2_N_BLOCKS> i_block{};
    std::vector<extent_tree_block> blocks;
};

// The tree of runs (logical order, each at most EXTENT_INIT_MAX_LEN blocks)
// in the tree blocks given (extent_tree_blocks of them: the leaves take the
// first ones, each index level the next), every block signed for the inode
// on metadata_csum volumes. Empty runs give an empty root.
built_extent_tree build_extent_tree(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                                    const std::vector<extent_run>& runs, const std::vector<uint32_t>& blocks);

// Growing a file's tree by one block behind its last extent, as the kernel
// grows it.
enum class extent_growth : uint8_t {
    extend,      // the last extent takes the block
    new_extent,  // a new extent in the last leaf (or the inode)
    new_leaf,    // the last leaf is full: below the lowest index node with
                 // room, a new chain of index nodes ending in a new leaf
    deeper,      // every node on the way is full: the root's entries move
                 // into a new node below it, then as new_leaf below that
    full,        // the tree would be deeper than Linux allows
};

// The way from the inode to the tree's last leaf.
struct extent_tail {
    uint32_t depth = 0;
    uint32_t root_entries = 0;
    uint32_t leaf_block = 0;         // 0: the leaf is the inode's root
    std::vector<uint8_t> leaf;       // the leaf node (the root's 60 bytes or a block)
    std::optional<extent_run> last;  // its last extent
    // The index nodes on the way, root first (block 0 for the root).
    std::vector<std::vector<uint8_t>> index_nodes;
    std::vector<uint32_t> index_blocks;
};

// Reads the path to the last leaf of the inode's tree (every block checked
// against its checksum). False after a message.
bool read_extent_tail(run_context& ctx, const ext2_inode& inode, extent_tail& tail);

// What adding the block at logical takes; follows: the block will lie right
// behind the last extent. Blocks past the last extent's end only.
extent_growth plan_extent_growth(const extent_tail& tail, uint64_t logical, bool follows);

// Tree blocks a growth takes: 0 for extend and new_extent; for new_leaf one
// per level below the index node that takes the new entry; for deeper one
// more than the tree's depth (1 when the inode held the extents).
uint32_t extent_growth_blocks(const extent_tail& tail, extent_growth g);

// The growth applied in memory: the inode's new i_block, and the tree
// blocks to write, signed: the new ones first, then the changed one.
struct grown_extent_tree {
    std::array<uint32_t, EXT2_N_BLOCKS> i_block{};
    std::vector<extent_tree_block> blocks;
};
// new_tree_blocks: the extent_growth_blocks blocks taken for the growth.
grown_extent_tree grow_extent_tree(const volume_checksums& cs, const ext2_inode& inode, const extent_tail& tail,
                                   extent_growth growth, uint64_t logical, uint32_t physical,
                                   const std::vector<uint32_t>& new_tree_blocks);

}  // namespace xtls
