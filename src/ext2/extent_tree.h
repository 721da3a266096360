// Extent trees: a file's blocks as runs of (logical, physical, length),
// kept in a tree of at most five levels rooted in i_block.
#pragma once

#include <cstdint>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

constexpr uint16_t EXTENT_MAGIC = 0xF30A;
constexpr uint32_t EXTENT_MAX_DEPTH = 5;
// An extent longer than this marks blocks allocated but never written.
constexpr uint32_t EXTENT_INIT_MAX_LEN = 32768;

struct extent_run {
    uint64_t logical = 0;
    uint32_t physical = 0;
    uint32_t length = 0;
    bool unwritten = false;  // reads as zeros
};

// Reads and checks the whole tree of the inode (magic, entry counts,
// depth, logical order, block numbers inside the volume and outside its
// metadata, the checksum of every tree block) and gives its extents in
// logical order, cut at file_blocks (blocks past the file's size are not
// part of it). False after a message naming the inode: nothing of a
// damaged file is used.
bool load_extent_tree(run_context& ctx, const ext2_inode& inode, uint64_t file_blocks,
                      std::vector<extent_run>& out);

// A run of physical blocks the tree owns.
struct owned_run {
    uint32_t start = 0;
    uint32_t length = 0;
};

// Every block an extent tree owns, for freeing them all: the extents
// (unwritten ones and those past the file's size included: preallocated
// blocks belong to the file too) and the tree's own node blocks, checked
// as load_extent_tree checks the tree and also for a block that two
// extents, or an extent and a node, both name. Sorted by block. False
// after a message naming the inode.
bool extent_tree_blocks(run_context& ctx, const ext2_inode& inode, std::vector<owned_run>& out);

// Physical block of logical block `logical` in runs loaded by
// load_extent_tree: 0 for a hole or an unwritten block.
uint32_t extent_lookup(const std::vector<extent_run>& runs, uint64_t logical);

}  // namespace xtls
