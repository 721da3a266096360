// Where the blocks of a new file go: pure arithmetic over the block map of
// twelve direct entries and the single, double and triple indirect maps.
//
// A file is laid out in logical order; each map block is taken just before
// the first data block it lists, so the map blocks that precede data block L
// and the entry each block number lands in follow from L and the number of
// block numbers one map block holds (P = block size / 4) alone.
#pragma once

#include <cstdint>
#include <optional>

namespace xtls {

// Which map blocks are taken right before data block L, in this order:
// triple, then double (a new map2), then single (a new map1).
struct map_steps {
    bool triple = false;  // i_block[14], taken once, before L = 12 + P + P^2
    bool map2 = false;    // a new map2 block
    bool map1 = false;    // a new map1 block
    uint32_t count() const { return uint32_t{triple} + uint32_t{map2} + uint32_t{map1}; }
};

// Where a block number is written: an i_block entry, or an entry of the
// map buffer of a level.
enum class map_slot_kind : uint8_t {
    inode_block,  // i_block[index]
    map1,         // entry index of the current map1 block
    map2,         // entry index of the current map2 block
    map3,         // entry index of the triple indirect block
};

struct map_slot {
    map_slot_kind kind = map_slot_kind::inode_block;
    uint32_t index = 0;
    bool operator==(const map_slot&) const = default;
};

// The layout of data block L for map blocks holding per_block numbers.
struct block_position {
    map_steps steps;     // map blocks taken before the data block
    map_slot map2_slot;  // where the map2 block listing L goes (L in the double or triple range)
    map_slot map1_slot;  // where the map1 block listing L goes (L at 12 or above)
    map_slot data_slot;  // where the data block goes
};

// Data blocks a file can have: 12 + P + P^2 + P^3.
uint64_t max_data_blocks(uint32_t per_block);

// The layout of data block L; nothing when L is beyond max_data_blocks.
std::optional<block_position> position_of(uint64_t L, uint32_t per_block);

// Map blocks a file of data_blocks data blocks needs; nothing when the file
// cannot be mapped.
std::optional<uint64_t> map_blocks_for(uint64_t data_blocks, uint32_t per_block);

// The map blocks of a file whose data blocks are placed in increasing
// logical order with holes between them (blocks never written): a map block
// is taken only right before the first data block it lists, so a hole of a
// whole map block's reach takes none. Without holes the steps are those of
// position_of.
class map_tracker {
public:
    explicit map_tracker(uint32_t per_block) : p_(per_block) {}
    // The map blocks taken before data block L (L above the last one given,
    // below max_data_blocks); counted into map_blocks().
    map_steps before(uint64_t L);
    uint64_t map_blocks() const { return maps_; }

private:
    uint64_t p_;
    std::optional<uint64_t> map1_;  // reach of the current map1 block
    std::optional<uint64_t> map2_;  // reach of the current map2 block
    bool triple_ = false;
    uint64_t maps_ = 0;
};

// Data blocks of a file of size bytes.
inline uint64_t data_blocks_for(uint64_t size, uint32_t block_size) {
    return (size + block_size - 1) / block_size;
}

}  // namespace xtls
