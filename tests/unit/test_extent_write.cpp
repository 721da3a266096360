// Building extent trees and growing them, read back by the checked reader
// on a real metadata_csum volume (every tree block must carry its checksum).
#include <gtest/gtest.h>

#include <vector>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/extent_tree.h"
#include "ext2/extent_write.h"
#include "ext2/volume.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::make_volume;
using test::mount_volume;
using test::mounted_volume;

struct block_at {
    uint64_t logical;
    uint32_t physical;
};

// Runs of blocks from a start, each (logical, physical) pair advancing by
// the steps given.
std::vector<block_at> blocks_from(uint64_t logical, uint32_t physical, uint32_t count, uint32_t logical_step,
                                  uint32_t physical_step) {
    // The product k * step is worked out in 32 bits and only then added to the 64-bit logical
    // start, so count times step must stay below 2^32. For example, (0, 100, 3, 1, 2) gives
    // (0,100), (1,102), (2,104).
    std::vector<block_at> out;
    for (uint32_t k = 0; k < count; ++k) out.push_back({logical + k * logical_step, physical + k * physical_step});
    return out;
}

// Each case feeds its blocks one at a time, in file order, to add_extent_block and to
// extent_counter. A run goes on only while both the logical and the physical number advance by
// one, and the count made without a list must agree with the list. The 40000-block case relies on
// lying between one and two full extents, so that it splits exactly once.
TEST(ExtentWrite, RunsBreakAtHolesPhysicalGapsAndTheLongestExtent) {
    struct extent_case {
        const char* name;
        std::vector<block_at> blocks;
        std::vector<extent_run> expected;
    };
    const std::vector<extent_case> cases = {
        {"one run", blocks_from(0, 500, 10, 1, 1), {{0, 500, 10, false}}},
        {"a hole", {{0, 500}, {1, 501}, {5, 502}}, {{0, 500, 2, false}, {5, 502, 1, false}}},
        {"a physical gap", {{0, 500}, {1, 501}, {2, 600}}, {{0, 500, 2, false}, {2, 600, 1, false}}},
        {"backwards on the disk", {{0, 500}, {1, 499}}, {{0, 500, 1, false}, {1, 499, 1, false}}},
        {"every other block", blocks_from(0, 100, 3, 1, 2), {{0, 100, 1, false}, {1, 102, 1, false}, {2, 104, 1, false}}},
        {"longer than one extent", blocks_from(7, 1000, 40000, 1, 1),
         {{7, 1000, EXTENT_INIT_MAX_LEN, false}, {7 + EXTENT_INIT_MAX_LEN, 1000 + EXTENT_INIT_MAX_LEN, 40000 - EXTENT_INIT_MAX_LEN, false}}},
        {"past 4 GiB of logical blocks", {{0x100000000ull, 9}, {0x100000001ull, 10}}, {{0x100000000ull, 9, 2, false}}},
    };
    for (const auto& c : cases) {
        std::vector<extent_run> runs;
        extent_counter counter;
        for (const block_at& b : c.blocks) {
            add_extent_block(runs, b.logical, b.physical);
            counter.add(b.logical, b.physical);
        }
        // Fatal, because the loop below indexes both lists by the size of one.
        ASSERT_EQ(runs.size(), c.expected.size()) << c.name;
        for (size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].logical, c.expected[k].logical) << c.name << " " << k;
            EXPECT_EQ(runs[k].physical, c.expected[k].physical) << c.name << " " << k;
            EXPECT_EQ(runs[k].length, c.expected[k].length) << c.name << " " << k;
        }
        EXPECT_EQ(counter.extents(), runs.size()) << c.name;
    }
}

// The root in the inode holds four entries and costs no block. With 84 entries a node, 336 extents
// fill 4 leaves that the root names directly; 337 need 5 leaves, which no longer fit the root,
// hence 1 index block above them. 84 * 84 * 4 extents fill 336 leaves and 4 index blocks, and one
// more extent takes 337 leaves, 5 index blocks and 1 above those.
TEST(ExtentWrite, TreeBlocksCountLeavesAndIndexLevels) {
    // 1 KiB blocks: 84 entries a node; 4 KiB: 340.
    const struct {
        uint64_t extents;
        uint32_t block_size;
        uint64_t blocks;
    } cases[] = {
        {0, 1024, 0},      {4, 1024, 0},    {5, 1024, 1},         {336, 1024, 4},     {337, 1024, 5 + 1},
        {84 * 84 * 4, 1024, 336 + 4},       {84 * 84 * 4 + 1, 1024, 337 + 5 + 1},  {340 * 4, 4096, 4},
        {340 * 4 + 1, 4096, 5 + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(extent_tree_blocks(c.extents, c.block_size), c.blocks) << c.extents;
}

// A 1 KiB ext4 volume with checksums; blocks for data and tree nodes are
// handed out from its part clear of metadata (nothing is read from them
// but the tree blocks).
class ExtentTreeOnVolume : public ::testing::Test {
protected:
    // Made once, on the first call, and shared as const; each test mounts it anew in SetUp.
    static const std::vector<uint8_t>& image() {
        static const std::vector<uint8_t> v = make_volume(8192, "-b 1024 -I 256 -O extent,flex_bg,64bit,metadata_csum");
        return v;
    }
    void SetUp() override {
        m_ = mount_volume(image());
        next_ = 3000;
    }
    run_context& ctx() { return *m_.ctx; }
    // The cursor only moves forward, so data and tree blocks of all cases in one test are
    // distinct. The cases therefore add up, and together they must fit between block 3000 and the
    // volume's 8192.
    uint32_t free_block() {
        while (is_metadata(ctx().volume, next_)) ++next_;
        return next_++;
    }
    // count single-block extents, one block apart on the disk and in the file.
    std::vector<extent_run> scattered(uint32_t count) {
        std::vector<extent_run> runs;
        for (uint32_t k = 0; k < count; ++k) {
            // Logical numbers 0, 2, 4 leave holes, so no two blocks can merge and count blocks
            // give exactly count extents.
            add_extent_block(runs, 2 * k, free_block());
            // Taken after the last extent too: a block handed out later, for data or for a tree
            // node, is then never the physical successor of that extent.
            free_block();  // the gap
        }
        return runs;
    }
    // The inode must carry the same number and generation that build_extent_tree was given, since
    // the checksums of the tree blocks depend on them. The blocks are on the disk when this
    // returns, so the inode can be read back at once.
    ext2_inode write_tree(const std::vector<extent_run>& runs) {
        std::vector<uint32_t> blocks;
        for (uint64_t k = extent_tree_blocks(runs.size(), 1024); k > 0; --k) blocks.push_back(free_block());
        const built_extent_tree tree = build_extent_tree(ctx().volume.checksums, INODE, GENERATION, runs, blocks);
        EXPECT_EQ(tree.blocks.size(), blocks.size());
        write_blocks(tree.blocks);
        ext2_inode inode;
        inode.number = INODE;
        inode.i_generation = GENERATION;
        inode.i_mode = S_REG | 0644;
        inode.i_flags = EXT4_EXTENTS_FL;
        inode.i_block = tree.i_block;
        return inode;
    }
    // Returns void because ASSERT_EQ needs it; a failed write ends this helper, not the test that
    // called it. The block number is widened before the multiplication by 1024.
    void write_blocks(const std::vector<extent_tree_block>& blocks) {
        for (const extent_tree_block& b : blocks)
            ASSERT_EQ(writedisk(ctx(), b.data.data(), static_cast<byte_location>(b.number) * 1024, 1024), 1024);
    }
    std::vector<extent_run> read_back(const ext2_inode& inode) {
        std::vector<extent_run> out;
        EXPECT_TRUE(load_extent_tree(ctx(), inode, UINT32_MAX, out)) << m_.plat->stdout_text;
        return out;
    }
    static void expect_same(const std::vector<extent_run>& a, const std::vector<extent_run>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k].logical, b[k].logical) << k;
            EXPECT_EQ(a[k].physical, b[k].physical) << k;
            EXPECT_EQ(a[k].length, b[k].length) << k;
        }
    }
    static constexpr uint32_t INODE = 12;
    static constexpr uint32_t GENERATION = 0x5EED1234;
    mounted_volume m_;
    uint32_t next_ = 0;
};

// The second word of the root holds the entry limit in its low half and the depth in its high
// half: 0x00010004 is limit 4, depth 1.
uint16_t depth_of(const ext2_inode& inode) { return static_cast<uint16_t>(inode.i_block[1] >> 16); }

// The counts sit on both sides of each step in depth: 4 extents fill the root and 5 need a leaf,
// 336 fill four leaves and 337 need an index level.
TEST_F(ExtentTreeOnVolume, BuiltTreesReadBackAtEveryDepth) {
    const struct {
        uint32_t extents;
        uint16_t depth;
    } cases[] = {{0, 0}, {1, 0}, {4, 0}, {5, 1}, {84, 1}, {336, 1}, {337, 2}, {500, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extents);
        const std::vector<extent_run> runs = scattered(c.extents);
        const ext2_inode inode = write_tree(runs);
        EXPECT_EQ(depth_of(inode), c.depth);
        expect_same(read_back(inode), runs);
    }
}

TEST_F(ExtentTreeOnVolume, ATreeBlockSignedForAnotherInodeIsRefused) {
    // Five extents is the smallest tree with a block outside the inode, and so with a checksum to
    // refuse.
    const std::vector<extent_run> runs = scattered(5);
    ext2_inode inode = write_tree(runs);
    // Changed only after the tree was written: the blocks stay signed for the old generation.
    inode.i_generation ^= 1;
    std::vector<extent_run> out;
    EXPECT_FALSE(load_extent_tree(ctx(), inode, UINT32_MAX, out));
    EXPECT_NE(m_.plat->stdout_text.find("checksum does not match"), std::string::npos);
}

// The counts choose the state of the last leaf: 84 and 168 leave it full, 90 leaves six entries in
// it. With 336 the root is full as well, so only a new level helps; with 420 the five full leaves
// hang under one index node that still has room.
TEST_F(ExtentTreeOnVolume, GrowthByOneBlockKeepsTheTreeReadable) {
    const struct {
        const char* name;
        uint32_t extents;
        bool follows;
        extent_growth growth;
        uint16_t depth_after;
    } cases[] = {
        {"empty root", 0, false, extent_growth::new_extent, 0},
        {"root extent extended", 2, true, extent_growth::extend, 0},
        {"root with room", 3, false, extent_growth::new_extent, 0},
        {"full root goes deeper", 4, false, extent_growth::deeper, 1},
        {"leaf extent extended", 84, true, extent_growth::extend, 1},
        {"leaf with room", 90, false, extent_growth::new_extent, 1},
        {"full leaf, a new one", 168, false, extent_growth::new_leaf, 1},
        {"full leaves under a full root: one level more", 336, false, extent_growth::deeper, 2},
        {"depth 2, a new leaf under the last node", 420, false, extent_growth::new_leaf, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<extent_run> runs = scattered(c.extents);
        const ext2_inode inode = write_tree(runs);
        extent_tail tail;
        ASSERT_TRUE(read_extent_tail(ctx(), inode, tail));
        // Always the logical successor of the last block, so whether the extent can be extended
        // depends on the physical number alone.
        const uint64_t logical = runs.empty() ? 0 : runs.back().logical + runs.back().length;
        // A case that follows needs at least one extent, as back() has no meaning on an empty
        // list.
        const uint32_t physical = c.follows ? runs.back().physical + runs.back().length : free_block();
        const extent_growth growth = plan_extent_growth(tail, logical, c.follows);
        ASSERT_EQ(growth, c.growth);
        std::vector<uint32_t> tree_blocks;
        // The number of blocks depends on both the tail and the planned growth, so planning comes
        // first.
        for (uint32_t k = 0; k < extent_growth_blocks(tail, growth); ++k) tree_blocks.push_back(free_block());
        const grown_extent_tree grown =
            grow_extent_tree(ctx().volume.checksums, inode, tail, growth, logical, physical, tree_blocks);
        write_blocks(grown.blocks);
        ext2_inode after = inode;
        // Number and generation stay those of the old inode, which the new checksums were made
        // for.
        after.i_block = grown.i_block;
        EXPECT_EQ(depth_of(after), c.depth_after);
        // The same block goes into the expected list: it lengthens the last run when it follows,
        // and otherwise adds one.
        add_extent_block(runs, logical, physical);
        expect_same(read_back(after), runs);
    }
}

}  // namespace
}  // namespace xtls
