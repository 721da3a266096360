// The extent tree's bound checks: every block an extent or an index entry
// names must lie inside the volume (its block count) and inside the
// partition that holds it, whichever ends first. A refused tree says why
// and reads nothing beyond; the volume's exact last block is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "ext2/extent_tree.h"
#include "ext2/volume.h"
#include "image_fixture.h"
#include "run_context.h"

namespace xtls {
namespace {

constexpr uint32_t BLOCKS = 4096;  // 1 KiB blocks
constexpr uint32_t INODE = 12;

// A root in i_block: depth 0 names one extent of length blocks at
// physical; depth 1 names one index node at physical.
ext2_inode tree_root(uint16_t depth, uint64_t physical, uint16_t length) {
    uint8_t root[4 * EXT2_N_BLOCKS] = {};
    put_le16(root, EXTENT_MAGIC);
    put_le16(root + 2, 1);  // entries
    put_le16(root + 4, 4);  // limit
    put_le16(root + 6, depth);
    uint8_t* e = root + 12;
    put_le32(e, 0);  // first logical block
    if (depth == 0) {
        put_le16(e + 4, length);
        put_le16(e + 6, static_cast<uint16_t>(physical >> 32));
        put_le32(e + 8, static_cast<uint32_t>(physical));
    } else {
        put_le32(e + 4, static_cast<uint32_t>(physical));
        put_le16(e + 8, static_cast<uint16_t>(physical >> 32));
    }
    ext2_inode inode;
    inode.number = INODE;
    inode.i_mode = 0x81A4;
    inode.i_flags = EXT4_EXTENTS_FL;
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) inode.i_block[k] = get_le32(root + 4 * k);
    return inode;
}

TEST(ExtentBounds, BlocksPastTheVolumeOrItsPartitionAreRefused) {
    static const std::vector<uint8_t> volume =
        test::make_volume(BLOCKS, "-b 1024 -O extent,^resize_inode -E lazy_itable_init=0");
    const std::string outside = "Extent tree of inode 12 is damaged: blocks outside the volume or on its metadata "
                                "(volume damaged)\n";
    const std::string node_outside =
        "Extent tree of inode 12 is damaged: a tree block outside the volume or on its metadata (volume damaged)\n";
    struct row {
        const char* label;
        int64_t partition_blocks;  // the partition's length against the volume's
        uint16_t depth;
        uint64_t physical;
        uint16_t length;
        std::string message;  // empty: the tree is taken
    };
    // The partition either reaches 64 blocks past the volume (only the
    // volume's block count can refuse) or ends 8 blocks before it (only the
    // partition can).
    const std::vector<row> rows = {
        {"start at the block count", 64, 0, BLOCKS, 1, outside},
        {"a run one block past the end", 64, 0, BLOCKS - 3, 4, outside},
        {"a start past 2^32", 64, 0, (uint64_t{1} << 32) + 100, 1, outside},
        {"an index node at the block count", 64, 1, BLOCKS, 0, node_outside},
        {"the volume's last block", 64, 0, BLOCKS - 1, 1, ""},
        {"a run ending on the last block", 64, 0, BLOCKS - 4, 4, ""},
        {"inside the volume, past a shorter partition", -8, 0, BLOCKS - 4, 1, outside},
        {"an index node past a shorter partition", -8, 1, BLOCKS - 8, 0, node_outside},
        {"the shorter partition's last block", -8, 0, BLOCKS - 9, 1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        test::mounted_volume m = test::mount_volume(volume);
        run_context& ctx = *m.ctx;
        ASSERT_EQ(ctx.volume.super.s_blocks_count, BLOCKS);
        ctx.drive.part_length = static_cast<uint64_t>(static_cast<int64_t>(BLOCKS) + r.partition_blocks) * 2;
        ASSERT_FALSE(is_metadata(ctx.volume, r.physical)) << "the row names a metadata block";
        const size_t requests = m.plat->requests.size();
        std::vector<extent_run> runs;
        bool taken = false;
        try {
            taken = load_extent_tree(ctx, tree_root(r.depth, r.physical, r.length), UINT32_MAX, runs);
        } catch (const process_exit&) {
            ADD_FAILURE() << "the run ended reading the tree: " << m.plat->stdout_text;
            continue;
        }
        if (r.message.empty()) {
            ASSERT_TRUE(taken) << m.plat->stdout_text;
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].physical, r.physical);
            EXPECT_EQ(runs[0].length, r.length);
            std::vector<owned_run> owned;
            EXPECT_TRUE(extent_tree_blocks(ctx, tree_root(r.depth, r.physical, r.length), owned));
            continue;
        }
        EXPECT_FALSE(taken);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(m.plat->stdout_text, r.message);
        // Refused before anything was read, the node included.
        EXPECT_EQ(m.plat->requests.size(), requests);
        // The delete's walk of every owned block refuses the same tree.
        std::vector<owned_run> owned;
        EXPECT_FALSE(extent_tree_blocks(ctx, tree_root(r.depth, r.physical, r.length), owned));
    }
}

}  // namespace
}  // namespace xtls
