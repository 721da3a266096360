// The open volume: superblock copy, block size and group descriptor table,
// loaded once per run and written back at the end of a writing command.
#pragma once

#include <cstdint>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

struct volume_info {
    ext2_super_block super;
    uint32_t block_size = 0;  // 1024 << s_log_block_size
    std::vector<ext2_group_desc> groups;
    uint32_t group_count = 0;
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
// inside the volume and, for a writing command, inside their own group.
// Prints a message naming the group and returns false otherwise.
bool groups_sane(run_context& ctx, bool for_writing);

}  // namespace xtls
