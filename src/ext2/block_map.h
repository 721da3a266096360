// A file's block map (direct, single, double and triple indirect blocks) and
// the streaming of its contents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// One walk over a file's data blocks in logical order. A hole (0 in the map)
// is handed out as block 0; the walk ends after the last logical block of
// the file's size.
struct walk_state {
    uint32_t per_block = 0;
    uint64_t total = 0;  // logical data blocks of the file
    uint64_t count = 0;  // logical blocks handed out so far
    std::array<uint32_t, EXT2_N_BLOCKS> direct{};
    std::vector<uint8_t> map1, map2, map3;
    uint32_t idx1 = 0, idx2 = 0, idx3 = 0;
    uint32_t cur = 0;
    bool free_maps = false;
    bool active = false;
};

// The content stream of read_inode.
struct stream_state {
    std::vector<uint8_t> run_buffer;  // 48 blocks; empty when released
    uint64_t file_size = 0;
    uint64_t delivered = 0;
    uint32_t run_pos = 0;
    uint32_t run_blocks = 0;
    std::optional<uint32_t> run_start;
    std::optional<uint32_t> lookahead;
};

constexpr uint32_t RUN_BLOCKS = 48;

// read_inode operations.
constexpr int READ_KEEP = 1;
constexpr int READ_RELEASE_AFTER = 2;
constexpr int READ_RELEASE = 3;

// File size, with the high word on volumes that carry it.
uint64_t inode_size(const run_context& ctx, const ext2_inode& inode);
// False for inodes whose i_block is not a block map (fast symbolic links,
// devices, pipes, sockets).
bool has_block_map(const run_context& ctx, const ext2_inode& inode);

// Starts a walk on inode (free_maps: free every map block passed, for the
// delete command) or continues the current one when inode is null. Returns
// the next data block number (0 for a hole), or nothing at the end.
std::optional<uint32_t> block_list(run_context& ctx, const ext2_inode* inode, bool free_maps = false);

// Streams a file's contents. Returns the bytes copied (0 at the end) or -1.
int64_t read_inode(run_context& ctx, const ext2_inode* inode, uint8_t* destination,
                   uint32_t length, int operation);
// Overwrites the file's existing blocks, whole blocks only. Returns the
// bytes taken, or -1.
int64_t write_inode(run_context& ctx, const ext2_inode* inode, const uint8_t* source,
                    uint32_t length);

}  // namespace xtls
