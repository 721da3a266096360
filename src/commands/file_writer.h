// Writing a new file's blocks: its data blocks placed first fit in logical
// order, the blocks of zeros left as holes, and the map blocks (on extent
// volumes the tree blocks) that list them. Shared by the copy of one file
// and the copy of a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "commands/file_layout.h"
#include "ext2/block_map.h"
#include "ext2/extent_tree.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;
struct volume_info;

inline constexpr const char* DISK_FULL = "Disk full no more blocks free - could not completely copy file\n";

// Extents name logical blocks in 32 bits, the last number left unused.
constexpr uint64_t EXTENT_LOGICAL_LIMIT = 0xFFFFFFFFull;

// New files get an extent tree on volumes with the extent feature, the
// indirect block map elsewhere.
bool uses_extents(const volume_info& vol);

// Whether a block of the source is all zeros: such a block is left a hole
// (never allocated; it reads as zeros), as the e2fsprogs tools write files.
bool zero_block(const uint8_t* data, size_t length);

// The blocks of a chunk that hold data: calls place(L, offset in the chunk)
// for each block that is not all zeros.
template <typename Place>
void data_blocks_of(uint32_t bs, uint64_t first_block, const uint8_t* data, size_t length, Place&& place) {
    for (size_t at = 0; at < length; at += bs) {
        if (!zero_block(data + at, std::min<size_t>(bs, length - at))) place(first_block + at / bs, at);
    }
}

// The new file's blocks: data blocks in logical order, each map block taken
// from the cursor right before the first block it lists. Map blocks are
// built in memory and each is written once, when the next one of its level
// takes over or at the end. On extent volumes the data blocks are gathered
// into extents, and the tree blocks are taken after the last data block.
// A block that cannot be taken ends the run after DISK_FULL.
class file_builder {
public:
    // cursor: where first fit starts looking; several files written one
    // after another share one, so that none looks again at the blocks the
    // ones before it took.
    file_builder(run_context& ctx, ext2_inode& inode, uint32_t& cursor);
    file_builder(run_context& ctx, ext2_inode& inode) : file_builder(ctx, inode, own_cursor_) {}
    file_builder(const file_builder&) = delete;
    file_builder& operator=(const file_builder&) = delete;

    // Takes the blocks for data block L (above the last one placed; the
    // blocks between are holes) and returns its number.
    uint32_t place(uint64_t L);

    // On extent volumes: takes the tree blocks the extents need, writes
    // them (signed for the new inode) and puts the tree's root into the
    // inode. Before the block bitmap is written back: the tree blocks are
    // marked in it.
    void write_tree(uint32_t inode_number);

    // Writes the map blocks still in memory: map1, map2, then the triple
    // indirect block.
    void finish();

    uint64_t data_blocks() const { return data_blocks_; }
    uint64_t map_blocks() const { return extents_ ? tree_blocks_ : maps_.map_blocks(); }
    // Every block taken so far, data and map blocks, for an undo: as runs,
    // so that what is kept does not grow with the file (first fit takes
    // blocks in rising order).
    const std::vector<owned_run>& taken() const { return taken_; }

private:
    struct map_buffer {
        std::vector<uint8_t> data;
        uint32_t block = 0;  // 0: holds no map block
    };

    uint32_t take();
    void start_map(map_buffer& map);
    void write_map(const map_buffer& map);
    void put(map_slot slot, uint32_t block);

    uint32_t own_cursor_ = 1;
    run_context& ctx_;
    ext2_inode& inode_;
    uint32_t& cursor_;
    const uint32_t bs_;
    const uint32_t per_block_;
    const bool extents_;
    uint64_t data_blocks_ = 0;
    std::vector<extent_run> runs_;
    uint64_t tree_blocks_ = 0;
    map_tracker maps_{per_block_};
    map_buffer map1_, map2_, map3_;
    std::vector<owned_run> taken_;
};

// A data block of a chunk: its number on the volume and where its bytes
// lie in the chunk's buffer.
struct placed_block {
    uint32_t block;
    size_t offset;
};

// Writes the chunk's data blocks from buffer: on a hard disk each run of
// blocks consecutive both on the volume and in the buffer in one request,
// on a diskette block by block.
void write_chunk(run_context& ctx, const uint8_t* buffer, const std::vector<placed_block>& blocks);

}  // namespace xtls
