// Block and inode allocation bitmaps, each worked through a one-block cache.
// A group whose bitmap was never initialised (uninit_bg, metadata_csum) has
// it built in the cache; a bitmap read from the disk must match its
// checksum, and one written back is signed in its group's descriptor and
// counts as initialised from then on.
#pragma once

#include <cstdint>
#include <vector>

namespace xtls {

struct run_context;

enum bitmap_mode : uint16_t {
    BITMAP_FREE = 0,     // clear the bit
    BITMAP_MARK = 1,     // set the bit
    BITMAP_TEST = 2,     // 1 when set
    BITMAP_NOTHING = 3,
    BITMAP_WRITE_BACK = 4,  // write the cached block back and release it
};

struct bitmap_cache {
    std::vector<uint8_t> buffer;  // empty: no block cached
    uint32_t group = 0;
    bool changed = false;
};

uint16_t modifyBlockBitmap(run_context& ctx, uint32_t number, uint16_t mode);
uint16_t modifyInodeBitmap(run_context& ctx, uint32_t number, uint16_t mode);

// Frees a block or an inode in all three places: its bit (mode 0), the
// superblock's free count and its group's free count.
void release_block(run_context& ctx, uint32_t block);
void release_inode(run_context& ctx, uint32_t inode);

// Takes a free inode in all its places: its bit, the free counts, its
// group's count of directories for a directory, and the group's count of
// never-initialised inode records, which must leave the inode out.
void take_inode(run_context& ctx, uint32_t inode, bool directory);

// The lowest block at or above from (and the first data block) whose bit
// is clear; 0 when none is left. Tests bits only.
uint32_t next_free_block(run_context& ctx, uint32_t from);

// The lowest inode at or above from and below end whose bit is clear; 0
// when none is. Tests bits only.
uint32_t next_free_inode(run_context& ctx, uint32_t from, uint64_t end);

// First fit: the lowest block at or above cursor (and at most the volume's
// last block) whose bit is clear is marked in use and taken off the
// superblock's and its group's free counts; cursor stays on it. 0 when no
// block is free (nothing changed then).
uint32_t take_block(run_context& ctx, uint32_t& cursor);

}  // namespace xtls
