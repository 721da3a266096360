/*
 * Works out which map blocks a file needs and in which entry each block number is recorded,
 * without touching the disk. The same ranges are used throughout: 12 direct blocks, then p, p*p
 * and p*p*p blocks behind the single, double and triple maps. position_of answers for one block
 * from remainders, map_tracker remembers the current map blocks so that holes can be skipped, and
 * map_blocks_for gives the total for a file without holes.
 */
#include "commands/file_layout.h"

namespace xtls {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint64_t max_data_blocks(uint32_t per_block) {
    // Widened before multiplying: with 4096 numbers per block p * p * p is 2^36, which 32 bits
    // cannot hold.
    const uint64_t p = per_block;
    return 12 + p + p * p + p * p * p;
}

std::optional<block_position> position_of(uint64_t L, uint32_t per_block) {
    if (per_block == 0 || L >= max_data_blocks(per_block)) return std::nullopt;
    const uint64_t p = per_block;
    const uint64_t single_start = 12;
    const uint64_t double_start = single_start + p;
    const uint64_t triple_start = double_start + p * p;

    block_position pos;
    pos.steps.triple = L == triple_start;
    // The slots of the map blocks that list L are given for every L (a
    // file with holes may take them at any L); the steps say when a file
    // without holes takes them.
    if (L >= double_start) {
        // With p = 256 the double range starts at 268 and the triple range at 65804, exactly p * p
        // later, so the first triple block starts a new map2 as well.
        pos.steps.map2 = (L - double_start) % (p * p) == 0;
        pos.map2_slot = L < triple_start
                            ? map_slot{map_slot_kind::inode_block, 13}
                            : map_slot{map_slot_kind::map3,
                                       static_cast<uint32_t>((L - triple_start) / (p * p))};
    }
    if (L >= single_start) {
        pos.steps.map1 = (L - single_start) % p == 0;
        // The - 1 leaves out the map1 block that hangs from the inode. With p = 256, L = 524 gives
        // 512 / 256 - 1 = 1, the second entry of map2.
        pos.map1_slot = L < double_start
                            ? map_slot{map_slot_kind::inode_block, 12}
                            : map_slot{map_slot_kind::map2,
                                       static_cast<uint32_t>(((L - single_start) / p - 1) % p)};
    }
    pos.data_slot = L < single_start
                        ? map_slot{map_slot_kind::inode_block, static_cast<uint32_t>(L)}
                        : map_slot{map_slot_kind::map1, static_cast<uint32_t>((L - single_start) % p)};
    return pos;
}

map_steps map_tracker::before(uint64_t L) {
    const uint64_t single_start = 12;
    const uint64_t double_start = single_start + p_;
    const uint64_t triple_start = double_start + p_ * p_;
    map_steps steps;
    // Tested with >= and a flag, since a hole may cover triple_start itself.
    if (L >= triple_start && !triple_) {
        steps.triple = true;
        triple_ = true;
    }
    if (L >= double_start) {
        const uint64_t reach = (L - double_start) / (p_ * p_);
        steps.map2 = map2_ != reach;
        map2_ = reach;
    }
    if (L >= single_start) {
        // With p = 256, going from L = 12 to L = 600 moves reach from 0 to 2: one map1 is taken
        // and none for reach 1. An empty optional differs from any reach, so the first block in
        // the range takes a map.
        const uint64_t reach = (L - single_start) / p_;
        steps.map1 = map1_ != reach;
        map1_ = reach;
    }
    maps_ += steps.count();
    return steps;
}

std::optional<uint64_t> map_blocks_for(uint64_t data_blocks, uint32_t per_block) {
    if (per_block == 0 || data_blocks > max_data_blocks(per_block)) return std::nullopt;
    const uint64_t p = per_block;
    const uint64_t single_start = 12;
    const uint64_t double_start = single_start + p;
    const uint64_t triple_start = double_start + p * p;
    uint64_t maps = 0;
    // With p = 256 and 300 data blocks: 288 past the direct ones need 2 map1 blocks, 32 past 268
    // need 1 map2, so 3 in all.
    if (data_blocks > single_start) maps += ceil_div(data_blocks - single_start, p);   // map1 blocks
    if (data_blocks > double_start) maps += ceil_div(data_blocks - double_start, p * p);  // map2 blocks
    if (data_blocks > triple_start) maps += 1;  // the triple indirect block
    return maps;
}

}  // namespace xtls
