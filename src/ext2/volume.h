// The open volume: superblock copy, block size and group descriptor table,
// loaded once per run and written back at the end of a writing command.
#pragma once

#include <cstdint>
#include <vector>

#include "ext2/checksums.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;

// A run of blocks holding file-system metadata: a superblock with its
// descriptor blocks (and the reserved ones behind them), a bitmap or an
// inode table; group is the group whose record names it.
struct metadata_run {
    uint64_t start = 0;
    uint64_t end = 0;  // one past the last block
    uint32_t group = 0;
};

struct volume_info {
    ext2_super_block super;
    uint32_t block_size = 0;  // 1024 << s_log_block_size
    uint32_t desc_size = EXT2_GROUP_DESC_SIZE;  // s_desc_size on 64bit volumes
    volume_checksums checksums;
    std::vector<ext2_group_desc> groups;
    uint32_t group_count = 0;
    // Every metadata block of the volume, sorted, built once by load_groups.
    std::vector<metadata_run> metadata;
};

// Results: 1 on success, -1 after a message (load_super, load_groups,
// write_super); write_groups ends the process on failure.
int load_super(run_context& ctx);
int load_groups(run_context& ctx);
void write_groups(run_context& ctx);
int write_super(run_context& ctx);

// Layout arithmetic that follows the superblock.
uint32_t inode_stride(const volume_info& vol);         // 128 on revision 0
uint32_t first_inode(const volume_info& vol);          // first non-reserved inode
uint32_t group_table_block(const volume_info& vol);    // block holding descriptor 0
// Block holding descriptor block i of the table (meta_bg places them by
// meta group, in the first group of each).
uint64_t descriptor_block(const volume_info& vol, uint32_t i);
// True when the group carries a copy of the superblock (sparse_super,
// sparse_super2 or every group).
bool group_has_super(const volume_info& vol, uint32_t group);
// True when the block holds file-system metadata (from the map of load_groups).
bool is_metadata(const volume_info& vol, uint64_t block);
// True when the inode lies in its group's never-initialised part (an
// INODE_UNINIT group, or past the last used inode of itable_unused): its
// record on the disk means nothing and it is unused.
bool inode_uninitialised(const volume_info& vol, uint32_t inode);
uint64_t group_first_block(const volume_info& vol, uint32_t group);  // a group's first block
uint32_t block_group(const volume_info& vol, uint32_t block);   // group of a block
uint32_t block_bit(const volume_info& vol, uint32_t block);     // its bit in the group's bitmap
uint32_t inode_group(const volume_info& vol, uint32_t inode);
uint32_t inode_bit(const volume_info& vol, uint32_t inode);

// Number of block groups the superblock describes: the blocks from
// s_first_data_block on, in groups of s_blocks_per_group, the last one
// possibly short. 0 when s_blocks_per_group is 0.
uint32_t compute_group_count(const ext2_super_block& sb);
// Blocks taken by one group's inode table.
uint32_t inode_table_blocks(const volume_info& vol);
// Bits one bitmap block holds: the limit of a bit position.
uint32_t bitmap_bits(const volume_info& vol);
// i_blocks of a file of that many blocks (map blocks included): 512-byte
// units of the real block size.
uint32_t blocks_to_i_blocks(const volume_info& vol, uint32_t blocks);
// The most bytes a file of the open volume can hold: the volume's blocks,
// but no more than the partition has (a damaged superblock can claim any
// block count). A buffer sized by a file's size is checked against it.
uint64_t volume_byte_limit(const run_context& ctx);

// Checks every group descriptor: the bitmaps and the inode table must lie
// inside the volume, clear of each other and of the superblocks and
// descriptor blocks, and, for a writing command, inside their own group.
// Prints a message naming the group and returns false otherwise.
bool groups_sane(run_context& ctx, bool for_writing);

}  // namespace xtls
