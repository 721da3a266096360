// Layout arithmetic of a new file's block map.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "commands/file_layout.h"

namespace xtls {
namespace {

using K = map_slot_kind;

TEST(FileLayout, BoundariesOfOneKibBlocks) {
    struct row {
        uint64_t L;
        bool triple, map2, map1;
        map_slot map2_slot, map1_slot, data_slot;
    };
    const map_slot none{};
    const std::vector<row> rows = {
        {0, false, false, false, none, none, {K::inode_block, 0}},
        {11, false, false, false, none, none, {K::inode_block, 11}},
        {12, false, false, true, none, {K::inode_block, 12}, {K::map1, 0}},
        {13, false, false, false, none, none, {K::map1, 1}},
        {267, false, false, false, none, none, {K::map1, 255}},
        {268, false, true, true, {K::inode_block, 13}, {K::map2, 0}, {K::map1, 0}},
        {524, false, false, true, none, {K::map2, 1}, {K::map1, 0}},
        {65803, false, false, false, none, none, {K::map1, 255}},
        {65804, true, true, true, {K::map3, 0}, {K::map2, 0}, {K::map1, 0}},
        {65804 + 65536, false, true, true, {K::map3, 1}, {K::map2, 0}, {K::map1, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.L);
        const auto pos = position_of(r.L, 256);
        ASSERT_TRUE(pos);
        EXPECT_EQ(pos->steps.triple, r.triple);
        EXPECT_EQ(pos->steps.map2, r.map2);
        EXPECT_EQ(pos->steps.map1, r.map1);
        if (r.map2) {
            EXPECT_EQ(pos->map2_slot, r.map2_slot);
        }
        if (r.map1) {
            EXPECT_EQ(pos->map1_slot, r.map1_slot);
        }
        EXPECT_EQ(pos->data_slot, r.data_slot);
    }
    EXPECT_EQ(max_data_blocks(256), 12u + 256 + 65536 + 16777216);
    EXPECT_TRUE(position_of(max_data_blocks(256) - 1, 256));
    EXPECT_FALSE(position_of(max_data_blocks(256), 256));
}

TEST(FileLayout, MapBlockCountsForSizes) {
    struct row {
        uint64_t size;
        uint64_t data, maps;
    };
    const std::vector<row> rows = {
        {0, 0, 0},
        {1, 1, 0},
        {12288, 12, 0},
        {12289, 13, 1},                // i_blocks 28
        {268 * 1024, 268, 1},          // single indirect full
        {268 * 1024 + 1, 269, 3},      // double indirect and its first map1
        {40ull << 20, 40960, 160 + 1},
        {65804ull * 1024, 65804, 1 + 1 + 256},
        {65804ull * 1024 + 1, 65805, 1 + 1 + 256 + 1 + 1 + 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(data_blocks_for(r.size, 1024), r.data);
        EXPECT_EQ(map_blocks_for(r.data, 256), r.maps);
    }
    EXPECT_EQ(data_blocks_for(4096, 4096), 1u);
    EXPECT_EQ(map_blocks_for(13, 1024), 1u);  // 4 KiB blocks
    EXPECT_FALSE(map_blocks_for(max_data_blocks(256) + 1, 256));
}

// With tiny map blocks, lay out every block of the largest file by the
// positions, as the write command does, then read the map back in the
// file's block order: every data block must come back in place, and the
// count of map blocks must agree with map_blocks_for at every length.
TEST(FileLayout, PositionsBuildTheMapThatTheWalkReads) {
    constexpr uint32_t P = 3;
    using map_block = std::vector<uint32_t>;
    std::map<uint32_t, map_block> maps;  // block number -> entries
    std::array<uint32_t, 15> iblock{};
    uint32_t next = 1, map1 = 0, map2 = 0, map3 = 0;
    uint64_t map_count = 0;
    const auto place = [&](map_slot slot, uint32_t block) {
        switch (slot.kind) {
            case K::inode_block: iblock[slot.index] = block; break;
            case K::map1: maps[map1][slot.index] = block; break;
            case K::map2: maps[map2][slot.index] = block; break;
            case K::map3: maps[map3][slot.index] = block; break;
        }
    };
    const uint64_t total = max_data_blocks(P);
    std::vector<uint32_t> data;
    for (uint64_t L = 0; L < total; ++L) {
        const auto pos = position_of(L, P);
        ASSERT_TRUE(pos);
        if (pos->steps.triple) {
            map3 = next++;
            maps[map3] = map_block(P, 0);
            iblock[14] = map3;
        }
        if (pos->steps.map2) {
            const uint32_t b = next++;
            maps[b] = map_block(P, 0);
            place(pos->map2_slot, b);
            map2 = b;
        }
        if (pos->steps.map1) {
            const uint32_t b = next++;
            maps[b] = map_block(P, 0);
            place(pos->map1_slot, b);
            map1 = b;
        }
        map_count += pos->steps.count();
        const uint32_t b = next++;
        place(pos->data_slot, b);
        data.push_back(b);
        ASSERT_EQ(map_blocks_for(L + 1, P), map_count) << L;
        // Each map block is taken right before the first block it lists.
        if (pos->steps.map1) {
            ASSERT_EQ(map1 + 1, b);
        }
    }
    std::vector<uint32_t> walked(iblock.begin(), iblock.begin() + 12);
    for (uint32_t d : maps.at(iblock[12])) walked.push_back(d);
    for (uint32_t m1 : maps.at(iblock[13]))
        for (uint32_t d : maps.at(m1)) walked.push_back(d);
    for (uint32_t m2 : maps.at(iblock[14]))
        for (uint32_t m1 : maps.at(m2))
            for (uint32_t d : maps.at(m1)) walked.push_back(d);
    EXPECT_EQ(walked, data);
    EXPECT_EQ(map_count, 1u + 1 + P + P + P * P + 1);  // single, double + its P, triple + P + P^2
}

}  // namespace
}  // namespace xtls

namespace xtls {
namespace {

// Without holes the tracker takes the map blocks where position_of does;
// with holes, only the map blocks whose reach holds a written block.
TEST(FileLayout, TheTrackerCountsMapBlocksOfWrittenBlocksOnly) {
    constexpr uint32_t P = 3;
    map_tracker dense(P);
    for (uint64_t L = 0; L < max_data_blocks(P); ++L) {
        const map_steps steps = dense.before(L);
        const auto pos = position_of(L, P);
        ASSERT_TRUE(pos);
        ASSERT_EQ(steps.triple, pos->steps.triple) << L;
        ASSERT_EQ(steps.map2, pos->steps.map2) << L;
        ASSERT_EQ(steps.map1, pos->steps.map1) << L;
        ASSERT_EQ(dense.map_blocks(), map_blocks_for(L + 1, P)) << L;
    }
    // P = 3: single 12-14, double 15-23 (map1 reaches 15-17, 18-20, 21-23),
    // triple from 24.
    struct row {
        std::vector<uint64_t> written;
        uint64_t maps;
    };
    const std::vector<row> rows = {
        {{0, 11}, 0},
        {{0, 13}, 1},
        {{20}, 2},            // a map2 and the map1 of 18-20; the single map skipped
        {{15, 23}, 3},        // two map1 blocks of the one map2
        {{12, 24}, 4},        // single map; triple, its map2, its map1
        {{25, 26, 50}, 3 + 2},  // 50: a new map2 (42-50) and its map1; 33-41 take none
    };
    for (const auto& r : rows) {
        map_tracker t(P);
        for (uint64_t L : r.written) t.before(L);
        EXPECT_EQ(t.map_blocks(), r.maps) << ::testing::PrintToString(r.written);
    }
}

}  // namespace
}  // namespace xtls
