#include "commands/file_layout.h"

namespace xtls {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

uint64_t max_data_blocks(uint32_t per_block) {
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
    if (L >= double_start && (L - double_start) % (p * p) == 0) {
        pos.steps.map2 = true;
        pos.map2_slot = L == double_start
                            ? map_slot{map_slot_kind::inode_block, 13}
                            : map_slot{map_slot_kind::map3,
                                       static_cast<uint32_t>((L - triple_start) / (p * p))};
    }
    if (L >= single_start && (L - single_start) % p == 0) {
        pos.steps.map1 = true;
        pos.map1_slot = L == single_start
                            ? map_slot{map_slot_kind::inode_block, 12}
                            : map_slot{map_slot_kind::map2,
                                       static_cast<uint32_t>(((L - single_start) / p - 1) % p)};
    }
    pos.data_slot = L < single_start
                        ? map_slot{map_slot_kind::inode_block, static_cast<uint32_t>(L)}
                        : map_slot{map_slot_kind::map1, static_cast<uint32_t>((L - single_start) % p)};
    return pos;
}

std::optional<uint64_t> map_blocks_for(uint64_t data_blocks, uint32_t per_block) {
    if (per_block == 0 || data_blocks > max_data_blocks(per_block)) return std::nullopt;
    const uint64_t p = per_block;
    const uint64_t single_start = 12;
    const uint64_t double_start = single_start + p;
    const uint64_t triple_start = double_start + p * p;
    uint64_t maps = 0;
    if (data_blocks > single_start) maps += ceil_div(data_blocks - single_start, p);   // map1 blocks
    if (data_blocks > double_start) maps += ceil_div(data_blocks - double_start, p * p);  // map2 blocks
    if (data_blocks > triple_start) maps += 1;  // the triple indirect block
    return maps;
}

}  // namespace xtls
