// A file's block map (direct, single, double and triple indirect blocks) and
// the streaming of its contents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ext2/extent_tree.h"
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
    // The map blocks last read at each height: map1 holds data block
    // numbers, map2 numbers of map1 blocks, map3 (triple indirect) numbers
    // of map2 blocks; mapN_block is the block held (0: none).
    std::vector<uint8_t> map1, map2, map3;
    uint32_t map1_block = 0, map2_block = 0, map3_block = 0;
    // The map1 block the last step went through: the map blocks leading to
    // it (leaf_depth of them, map1 last) and the logical block of its first
    // entry. Later steps inside it read their entry alone.
    std::array<uint32_t, 3> leaf_path{};
    uint32_t leaf_depth = 0;
    uint64_t leaf_first = 0;
    bool active = false;
    // An extent-mapped file: its runs, loaded and checked whole at the start.
    bool extents = false;
    std::vector<extent_run> runs;
};

// Where logical block `logical` of a file lies in its map: depth map blocks
// (0 direct, 1 single, 2 double, 3 triple indirect) below i_block[slot], and
// the entry taken in each of them, outermost first.
struct map_position {
    uint32_t depth = 0;
    uint32_t slot = 0;
    std::array<uint32_t, 3> entry{};
};
// Nothing when the map cannot reach that far.
std::optional<map_position> locate_block(uint64_t logical, uint32_t per_block);
// Logical blocks a map of per_block entries per map block can reach.
uint64_t map_capacity(uint32_t per_block);

// The content stream of read_inode.
struct stream_state {
    std::vector<uint8_t> run_buffer;  // up to RUN_BLOCKS blocks, no more than the file has; empty when released
    uint64_t file_size = 0;
    uint64_t delivered = 0;
    uint32_t run_pos = 0;
    uint32_t run_blocks = 0;
    std::optional<uint32_t> run_start;
    std::optional<uint32_t> lookahead;
    // An inline-data file's contents, delivered from here.
    std::vector<uint8_t> inline_bytes;
    bool inline_data = false;
};

constexpr uint32_t RUN_BLOCKS = 48;

// read_inode operations.
constexpr int READ_KEEP = 1;
constexpr int READ_RELEASE_AFTER = 2;
constexpr int READ_RELEASE = 3;
// As READ_KEEP, but a hole (or an unwritten extent) is not delivered as
// zeros: the call stops where one begins, having delivered the data before
// it (nothing when the stream stands at one); skip_stream_hole passes it.
constexpr int READ_DATA = 4;

// File size, with the high word on volumes that carry it (regular files,
// and directories on large_dir volumes, as Linux reads it).
uint64_t inode_size(const run_context& ctx, const ext2_inode& inode);
// False for inodes whose i_block is not a block map or an extent tree (fast
// symbolic links, inline data, devices, pipes, sockets).
bool has_block_map(const run_context& ctx, const ext2_inode& inode);

// Starts a walk on inode, or continues the current one when inode is null.
// Returns the next data block number (0 for a hole), or nothing at the end.
// Every block number met (map and data) is checked against the volume, and a
// damaged map (a number outside the volume, a map block naming itself or a
// block above it, a size beyond the triple map) ends the run with a message.
std::optional<uint32_t> block_list(run_context& ctx, const ext2_inode* inode);

// Block number of logical block `logical` of the file (0 for a hole),
// reading at most three map blocks into a buffer of its own: a walk or a
// stream in progress is left alone. Nothing, without a message, when the map
// cannot reach that far or names a block outside the volume: the caller
// decides what that means. A map block that cannot be read ends the process
// (as the walk does).
std::optional<uint32_t> map_logical_block(run_context& ctx, const ext2_inode& inode, uint64_t logical);

// Checks a whole file's map before anything is changed for it (the delete
// command frees what the map names): every number inside the volume and
// outside the file-system metadata, no block named twice, the size within
// reach of the map. False after a message. owned, when given: every block
// the map names (data and map blocks), as runs sorted by block, for the
// delete command to free.
bool check_block_map(run_context& ctx, const ext2_inode& inode, std::vector<owned_run>* owned = nullptr);

// Streams a file's contents. Returns the bytes copied (0 at the end) or -1.
int64_t read_inode(run_context& ctx, const ext2_inode* inode, uint8_t* destination,
                   uint32_t length, int operation);
// Where the stream stands at a hole: passes over it, up to the next data or
// the end of the file, and returns its length in bytes; 0 at data or at
// the end.
uint64_t skip_stream_hole(run_context& ctx);
// Overwrites the file's existing blocks, whole blocks only. Returns the
// bytes taken, or -1.
int64_t write_inode(run_context& ctx, const ext2_inode* inode, const uint8_t* source,
                    uint32_t length);

}  // namespace xtls
