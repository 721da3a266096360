/*
 * Takes the blocks of a new file, records them in its inode in memory, and writes its map or tree
 * blocks and its data. place hands out block numbers in logical order and writes no data; the
 * bytes go out through write_chunk. After the last place, write_tree completes a file on an extent
 * volume and finish writes the map blocks still buffered; each does nothing for the other kind of
 * volume. Storing the inode is left to the caller, and a failed write or a full disk ends the
 * process.
 */
#include "commands/file_writer.h"

#include <algorithm>
#include <new>

#include "disk/dos_box.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/extent_write.h"
#include "ext2/features.h"
#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

[[noreturn]] void refuse(run_context& ctx, const char* message) {
    say(ctx, "%s", message);
    end_process(-1);
}

[[noreturn]] void disk_problem(run_context& ctx) { refuse(ctx, "Disk problem in copy_in.\n"); }

}  // namespace

bool uses_extents(const volume_info& vol) { return (vol.super.s_feature_incompat & INCOMPAT_EXTENTS) != 0; }

bool zero_block(const uint8_t* data, size_t length) {
    for (size_t k = 0; k < length; ++k)
        if (data[k] != 0) return false;
    return true;
}

// Members are initialised in declaration order, so bs_ must stay declared before per_block_, and
// per_block_ before maps_, whose initialiser reads it.
file_builder::file_builder(run_context& ctx, ext2_inode& inode, uint32_t& cursor)
    : ctx_(ctx), inode_(inode), cursor_(cursor), bs_(ctx.volume.block_size), per_block_(bs_ / 4),
      extents_(uses_extents(ctx.volume)) {}

uint32_t file_builder::place(uint64_t L) {
    if (extents_) {
        const uint32_t block = take();
        // The inode is not touched here; the runs reach it in write_tree.
        add_extent_block(runs_, L, block);
        ++data_blocks_;
        return block;
    }
    const std::optional<block_position> pos = position_of(L, per_block_);
    if (!pos) refuse(ctx_, DISK_FULL);
    // The steps come from the tracker and not from pos->steps, which assume a file without holes:
    // after a hole, L may be the first block placed under a map block without being its first
    // entry. The maps are started from the top level down, because put writes a lower block's
    // number into the buffer of the level above, which must already belong to the new block.
    const map_steps steps = maps_.before(L);
    if (steps.triple) {
        start_map(map3_);
        inode_.i_block[14] = map3_.block;
    }
    if (steps.map2) {
        start_map(map2_);
        put(pos->map2_slot, map2_.block);
    }
    if (steps.map1) {
        start_map(map1_);
        put(pos->map1_slot, map1_.block);
    }
    const uint32_t block = take();
    put(pos->data_slot, block);
    ++data_blocks_;
    return block;
}

void file_builder::write_tree(uint32_t inode_number) {
    if (!extents_) return;
    std::vector<uint32_t> blocks;
    // The number of tree blocks depends on the number of runs, so it is known once the last data
    // block is placed.
    for (uint64_t k = extent_tree_blocks(runs_.size(), bs_); k > 0; --k) blocks.push_back(take());
    tree_blocks_ = blocks.size();
    const built_extent_tree tree =
        build_extent_tree(ctx_.volume.checksums, inode_number, inode_.i_generation, runs_, blocks);
    const new_blocks_in_place new_blocks(ctx_);
    for (const extent_tree_block& b : tree.blocks) {
        if (writedisk(ctx_, b.data.data(), static_cast<byte_location>(b.number) * bs_, bs_) !=
            static_cast<int32_t>(bs_))
            disk_problem(ctx_);
    }
    // Set after the tree blocks are written, so the inode does not name a tree whose write failed.
    inode_.i_block = tree.i_block;
    inode_.i_flags |= EXT4_EXTENTS_FL;
}

void file_builder::finish() {
    write_map(map1_);
    write_map(map2_);
    write_map(map3_);
}

uint32_t file_builder::take() {
    const uint32_t block = take_block(ctx_, cursor_);
    if (block == 0) refuse(ctx_, DISK_FULL);
    // After blocks 100 and 101, block 102 extends the run to start 100, length 3. The sum is made
    // in 64 bits so that it cannot wrap.
    if (!taken_.empty() && uint64_t{taken_.back().start} + taken_.back().length == block)
        ++taken_.back().length;
    else
        taken_.push_back({block, 1});
    return block;
}

void file_builder::start_map(map_buffer& map) {
    // The outgoing block is written while its number and contents are still in the buffer; on
    // first use the number is 0 and nothing is written.
    write_map(map);
    if (map.data.empty()) {
        try {
            map.data.assign(bs_, 0);
        } catch (const std::bad_alloc&) {
            refuse(ctx_, "Memory allocation error during file copy\n");
        }
    }
    // Entries that are never put must stay 0, which marks a hole, and must not keep numbers of the
    // previous map block.
    std::fill(map.data.begin(), map.data.end(), 0);
    map.block = take();
}

void file_builder::write_map(const map_buffer& map) {
    if (map.block == 0) return;
    const new_blocks_in_place new_blocks(ctx_);
    if (writedisk(ctx_, map.data.data(), static_cast<byte_location>(map.block) * bs_, bs_) !=
        static_cast<int32_t>(bs_))
        disk_problem(ctx_);
}

void file_builder::put(map_slot slot, uint32_t block) {
    switch (slot.kind) {
        case map_slot_kind::inode_block: inode_.i_block[slot.index] = block; return;
        case map_slot_kind::map1: put_le32(map1_.data.data() + 4 * slot.index, block); return;
        case map_slot_kind::map2: put_le32(map2_.data.data() + 4 * slot.index, block); return;
        case map_slot_kind::map3: put_le32(map3_.data.data() + 4 * slot.index, block); return;
    }
}

void write_chunk(run_context& ctx, const uint8_t* buffer, const std::vector<placed_block>& blocks) {
    const uint32_t bs = ctx.volume.block_size;
    const bool runs = is_hard_disk(ctx.drive);
    const new_blocks_in_place new_blocks(ctx);
    // On a hard disk, blocks 50, 51, 52 at offsets 0, 1024, 2048 with 1024-byte blocks go out as
    // one request of 3072 bytes. A hole between two blocks leaves a gap in the offsets and splits
    // the run, even when the block numbers are consecutive.
    for (size_t j = 0; j < blocks.size();) {
        size_t end = j + 1;
        while (runs && end < blocks.size() && blocks[end].block == blocks[end - 1].block + 1 &&
               blocks[end].offset == blocks[end - 1].offset + bs)
            ++end;
        // Whole blocks are written, so the buffer must reach to the end of the last block even
        // when the file's data stops earlier.
        const auto length = static_cast<uint32_t>((end - j) * bs);
        if (writedisk(ctx, buffer + blocks[j].offset, static_cast<byte_location>(blocks[j].block) * bs, length) !=
            static_cast<int32_t>(length))
            disk_problem(ctx);
        j = end;
    }
}

}  // namespace xtls
