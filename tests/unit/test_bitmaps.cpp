// The block and inode bitmaps through their one-block caches: bit positions
// at group edges, when cached blocks are read and written back, the modes,
// and the refusals.
#include <gtest/gtest.h>

#include "ext2/bitmaps.h"
#include "ext2/volume.h"
#include "ext2_oracle.h"
#include "image_fixture.h"

namespace xtls::test {
namespace {

// Two groups of 8192 blocks (the second one short: blocks 8193-8599) and
// 128 inodes. Bitmaps: group 0 blocks 3 and 4, group 1 blocks 8195 and 8196.
const std::vector<uint8_t>& two_groups() {
    // Made once, at the first use, since each volume costs a run of mke2fs. Tests change only the
    // copy that mount_volume puts on its disk, so they do not affect one another.
    static const std::vector<uint8_t> volume = make_volume(8600, "-r 0 -b 1024 -O none -N 256");
    return volume;
}

// These come from the layout mke2fs chooses; DescriptorsAsExpected compares them with the
// descriptors.
constexpr uint32_t BLOCK_BITMAP_0 = 3, INODE_BITMAP_0 = 4, BLOCK_BITMAP_1 = 8195;

// The disk requests since `from`, as "r<block>" / "w<block>".
std::vector<std::string> request_blocks(const mounted_volume& m, size_t from) {
    std::vector<std::string> out;
    for (const volume_request& r : volume_requests(m, from)) {
        // Dividing by the block size drops the offset inside the block, so a request is listed
        // under the block in which it starts.
        std::string text(1, r.op);
        text += std::to_string(r.location / 1024);
        out.push_back(text);
    }
    return out;
}

TEST(Bitmaps, DescriptorsAsExpected) {
    const mounted_volume m = mount_volume(two_groups());
    // ASSERT, because groups[1] is read below.
    ASSERT_EQ(m.ctx->volume.group_count, 2u);
    EXPECT_EQ(m.ctx->volume.groups[0].bg_block_bitmap, BLOCK_BITMAP_0);
    EXPECT_EQ(m.ctx->volume.groups[0].bg_inode_bitmap, INODE_BITMAP_0);
    EXPECT_EQ(m.ctx->volume.groups[1].bg_block_bitmap, BLOCK_BITMAP_1);
}

// Numbers count from 1, so the bit position is number minus 1, taken within the group, lowest bit
// first. Block 8192 is position 8191, the last bit of byte 1023. Block 8599 is position 406 of
// group 1, which is byte 50, bit 6, mask 0x40. Inode 129 is the first bit of group 1, because each
// group has 128 inodes.
TEST(Bitmaps, BitPositionsAtGroupEdges) {
    struct row {
        bool blocks;
        uint32_t number;
        uint32_t bitmap_block;
        uint32_t byte;
        uint8_t mask;
    };
    const row rows[] = {
        {true, 1, BLOCK_BITMAP_0, 0, 0x01},      {true, 8192, BLOCK_BITMAP_0, 1023, 0x80},
        {true, 8193, BLOCK_BITMAP_1, 0, 0x01},   {true, 8599, BLOCK_BITMAP_1, 50, 0x40},
        {false, 2, INODE_BITMAP_0, 0, 0x02},     {false, 128, INODE_BITMAP_0, 15, 0x80},
        {false, 129, 8196, 0, 0x01},
    };
    for (const row& r : rows) {
        SCOPED_TRACE((r.blocks ? "block " : "inode ") + std::to_string(r.number));
        mounted_volume m = mount_volume(two_groups());
        const auto modify = [&](uint16_t mode) {
            return r.blocks ? modifyBlockBitmap(*m.ctx, r.number, mode) : modifyInodeBitmap(*m.ctx, r.number, mode);
        };
        const std::vector<uint8_t> before = m.volume_bytes();
        const size_t at = static_cast<size_t>(r.bitmap_block) * 1024 + r.byte;
        // Read from the disk image itself, so the expected answer does not come from the code
        // under test.
        const bool was_set = (before[at] & r.mask) != 0;
        EXPECT_EQ(modify(BITMAP_TEST), was_set ? 1 : 0);
        // The opposite of the present state is chosen, so the bit really flips in each row.
        EXPECT_EQ(modify(was_set ? BITMAP_FREE : BITMAP_MARK), 0);
        EXPECT_EQ(modify(BITMAP_TEST), was_set ? 0 : 1);
        // Until now the change exists only in the cache; without this call the bytes on the disk
        // would be the old ones.
        EXPECT_EQ(modify(BITMAP_WRITE_BACK), 0);
        const std::vector<uint8_t> after = m.volume_bytes();
        // The exclusive or leaves just the bits that changed in this byte. The comparison below
        // then covers the rest of the volume.
        EXPECT_EQ(before[at] ^ after[at], r.mask);
        std::vector<uint8_t> expected = before;
        expected[at] = after[at];
        EXPECT_TRUE(after == expected) << "bytes other than the bit changed";
    }
}

// debugfs reads the same volume on its own and serves as the second opinion. It says "not in use"
// for a clear bit, for which BITMAP_TEST returns 0.
TEST(Bitmaps, TestModeAgreesWithDebugfs) {
    mounted_volume m = mount_volume(two_groups());
    const volume_file file(two_groups());
    for (uint32_t block : {1u, 33u, 34u, 8192u, 8193u, 8212u, 8213u, 8599u}) {
        const bool free = file.debugfs("testb " + std::to_string(block)).find("not in use") != std::string::npos;
        EXPECT_EQ(modifyBlockBitmap(*m.ctx, block, BITMAP_TEST), free ? 0 : 1) << block;
    }
    for (uint32_t inode : {1u, 11u, 12u, 128u, 129u, 256u}) {
        // debugfs takes an inode number in angle brackets; a bare number would be looked up as a
        // file name.
        const bool free = file.debugfs("testi <" + std::to_string(inode) + ">").find("not in use") != std::string::npos;
        EXPECT_EQ(modifyInodeBitmap(*m.ctx, inode, BITMAP_TEST), free ? 0 : 1) << inode;
    }
}

// The cache holds one bitmap block at a time. Split by call, the expected list is r3 for block
// 5000, nothing for 100, then r3 w3 r8195 for 8300 and r8195 w8195 r3 for 200.
TEST(Bitmaps, CacheWritesBackAtGroupChange) {
    mounted_volume m = mount_volume(two_groups());
    const size_t start = m.plat->requests.size();
    modifyBlockBitmap(*m.ctx, 5000, BITMAP_FREE);  // group 0 read
    modifyBlockBitmap(*m.ctx, 100, BITMAP_TEST);   // same group: no disk access
    modifyBlockBitmap(*m.ctx, 8300, BITMAP_MARK);  // group 0 written (read-modify-write), group 1 read
    modifyBlockBitmap(*m.ctx, 200, BITMAP_TEST);   // group 1 changed: written, group 0 read
    // Each write-back is a read-modify-write of the bitmap's sectors.
    EXPECT_EQ(request_blocks(m, start),
              (std::vector<std::string>{"r3", "r3", "w3", "r8195", "r8195", "w8195", "r3"}));
    // Both changes are on the disk now; the cache holds group 0, clean.
    const mounted_volume again = mount_volume(m.volume_bytes());
    // A new mount starts with an empty cache, so these answers come from the bytes on the disk and
    // not from the cache of m.
    EXPECT_EQ(modifyBlockBitmap(*again.ctx, 5000, BITMAP_TEST), 0);
    EXPECT_EQ(modifyBlockBitmap(*again.ctx, 8300, BITMAP_TEST), 1);
    EXPECT_FALSE(m.ctx->block_bitmap.changed);
    EXPECT_EQ(m.ctx->block_bitmap.group, 0u);
}

// The changed flag follows the mode of the call and not the effect on the bit. Going from group 0
// to group 1 after mere tests costs one read and no write.
TEST(Bitmaps, TestingNeverMarksTheCacheChangedButMarkingASetBitDoes) {
    mounted_volume m = mount_volume(two_groups());
    size_t start = m.plat->requests.size();
    EXPECT_EQ(modifyBlockBitmap(*m.ctx, 1, BITMAP_TEST), 1);
    EXPECT_EQ(modifyBlockBitmap(*m.ctx, 8193, BITMAP_TEST), 1);
    EXPECT_EQ(request_blocks(m, start), (std::vector<std::string>{"r3", "r8195"}));

    start = m.plat->requests.size();
    // Group 1 is still cached, so this call reads nothing. It sets the flag though the bit stays
    // the same, and the next call pays for it with r8195 and w8195 before it loads group 0.
    EXPECT_EQ(modifyBlockBitmap(*m.ctx, 8193, BITMAP_MARK), 0);  // already set
    EXPECT_EQ(modifyBlockBitmap(*m.ctx, 1, BITMAP_TEST), 1);
    EXPECT_EQ(request_blocks(m, start), (std::vector<std::string>{"r8195", "w8195", "r3"}));
}

// Write-back concerns the cached block whatever the number, so 0 is accepted here although the
// other modes refuse it.
TEST(Bitmaps, WriteBackMode) {
    mounted_volume m = mount_volume(two_groups());
    size_t start = m.plat->requests.size();
    // Empty cache: nothing.
    EXPECT_EQ(modifyBlockBitmap(*m.ctx, 0, BITMAP_WRITE_BACK), 0);
    EXPECT_EQ(m.plat->requests.size(), start);
    // A clean cache is still written back, then released.
    modifyInodeBitmap(*m.ctx, 2, BITMAP_TEST);
    EXPECT_EQ(modifyInodeBitmap(*m.ctx, 0, BITMAP_WRITE_BACK), 0);
    // The first r4 loads the bitmap for the test of inode 2; the r4 and w4 behind it are the
    // write-back.
    EXPECT_EQ(request_blocks(m, start), (std::vector<std::string>{"r4", "r4", "w4"}));
    // An empty buffer is the sign that nothing is cached.
    EXPECT_TRUE(m.ctx->inode_bitmap.buffer.empty());
    EXPECT_FALSE(m.ctx->inode_bitmap.changed);
    // After the release the next use reads again.
    start = m.plat->requests.size();
    modifyInodeBitmap(*m.ctx, 2, BITMAP_TEST);
    EXPECT_EQ(request_blocks(m, start), (std::vector<std::string>{"r4"}));
}

// An unknown mode has to be turned away before anything else is looked at.
TEST(Bitmaps, OtherModesDoNothing) {
    mounted_volume m = mount_volume(two_groups());
    modifyBlockBitmap(*m.ctx, 5000, BITMAP_FREE);  // a changed cache of group 0
    const std::vector<uint8_t> cached = m.ctx->block_bitmap.buffer;
    const size_t start = m.plat->requests.size();
    for (uint16_t mode : {uint16_t{3}, uint16_t{5}, uint16_t{0xFFFF}}) {
        // In a known mode 0 and 0xFFFFFFFF would end the run, and 8300 lies in group 1 and would
        // push the changed group 0 out of the cache. None of this may happen here.
        for (uint32_t number : {0u, 8300u, 0xFFFFFFFFu}) {
            EXPECT_EQ(modifyBlockBitmap(*m.ctx, number, mode), 0);
            EXPECT_EQ(modifyInodeBitmap(*m.ctx, number, mode), 0);
        }
    }
    EXPECT_EQ(m.plat->requests.size(), start);
    EXPECT_EQ(m.ctx->block_bitmap.buffer, cached);
    EXPECT_TRUE(m.ctx->block_bitmap.changed);
    EXPECT_TRUE(m.ctx->inode_bitmap.buffer.empty());
    EXPECT_EQ(m.plat->stdout_text, "");
}

// The upper limits differ by one. Blocks run from 1 to 8599, one below s_blocks_count, while
// inodes run from 1 to 256, which is s_inodes_count itself.
TEST(Bitmaps, NumbersOutsideTheVolumeEndTheRunBeforeAnyDiskAccess) {
    struct row {
        bool blocks;
        uint32_t number;
        const char* message;
    };
    const row rows[] = {
        {true, 0, "wrong block number in modifyBlockBitmap: 0\n"},
        {true, 8600, "wrong block number in modifyBlockBitmap: 8600\n"},  // s_blocks_count
        {true, 0xFFFFFFFF, "wrong block number in modifyBlockBitmap: 4294967295\n"},
        {false, 0, "wrong inode number in modifyInodeBitmap: 0\n"},
        {false, 257, "wrong inode number in modifyInodeBitmap: 257\n"},  // s_inodes_count + 1
    };
    for (const row& r : rows) {
        for (uint16_t mode : {BITMAP_FREE, BITMAP_MARK, BITMAP_TEST}) {
            // A fresh mount for each mode, so that output and requests of an ended run do not mix
            // with the next.
            mounted_volume m = mount_volume(two_groups());
            const size_t start = m.plat->requests.size();
            const int status = exit_status_of([&] {
                r.blocks ? modifyBlockBitmap(*m.ctx, r.number, mode) : modifyInodeBitmap(*m.ctx, r.number, mode);
            });
            EXPECT_EQ(status, -1);
            EXPECT_EQ(m.plat->stdout_text, r.message) << "mode " << mode;
            EXPECT_EQ(m.plat->requests.size(), start);
        }
    }
}

TEST(Bitmaps, DamagedCountsEndTheRunBeforeAnyDiskAccess) {
    {
        // More inodes than the descriptor table has groups for.
        mounted_volume m = mount_volume(two_groups());
        // Inode 260 now passes the check against the count, but 259 / 128 is 2 and only groups 0
        // and 1 exist. The group check has to stop it before the descriptor is used.
        m.ctx->volume.super.s_inodes_count = 300;
        EXPECT_EQ(exit_status_of([&] { modifyInodeBitmap(*m.ctx, 260, BITMAP_TEST); }), -1);
        EXPECT_EQ(m.plat->stdout_text, "Group 2 out of range in modifyInodeBitmap.\n");
    }
    {
        // Groups larger than one bitmap block: position 8192 is refused.
        mounted_volume m = mount_volume(two_groups());
        // A block of 1024 bytes has 8192 bits, positions 0 to 8191. With 16384 blocks to a group,
        // block 8193 stays in group 0 at position 8192, one bit past the end of the buffer.
        m.ctx->volume.super.s_blocks_per_group = 16384;
        const size_t start = m.plat->requests.size();
        EXPECT_EQ(modifyBlockBitmap(*m.ctx, 8192, BITMAP_TEST), 0);  // position 8191: free, accepted
        EXPECT_EQ(exit_status_of([&] { modifyBlockBitmap(*m.ctx, 8193, BITMAP_TEST); }), -1);
        EXPECT_EQ(m.plat->stdout_text, "wrong block number in modifyBlockBitmap: 8193\n");
        // The one request is the bitmap read for block 8192; block 8193 was refused without
        // another.
        EXPECT_EQ(m.plat->requests.size(), start + 1);
    }
}

TEST(Bitmaps, DiskProblemsEndTheRun) {
    {
        mounted_volume m = mount_volume(two_groups());
        m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
        EXPECT_EQ(exit_status_of([&] { modifyBlockBitmap(*m.ctx, 10, BITMAP_TEST); }), -1);
        const std::string& out = m.plat->stdout_text;
        // The message has 34 characters with its newline. Only the end of the output is compared,
        // as other text may come before it.
        EXPECT_EQ(out.substr(out.size() - 34), "Disk problem in modifyBlockBitmap\n");
    }
    {
        mounted_volume m = mount_volume(two_groups());
        // Loads and changes the cache while the disk still works, so that the errors set next meet
        // the write-back.
        modifyInodeBitmap(*m.ctx, 20, BITMAP_MARK);
        m.plat->write_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
        EXPECT_EQ(exit_status_of([&] { modifyInodeBitmap(*m.ctx, 0, BITMAP_WRITE_BACK); }), -1);
        const std::string& out = m.plat->stdout_text;
        EXPECT_EQ(out.substr(out.size() - 34), "Disk problem in modifyInodeBitmap\n");
    }
}

// A release has to change three things together: the bit, the free count of the group and that of
// the superblock. A block or inode counted in the wrong group would leave the totals right, so the
// groups are checked too.
TEST(Bitmaps, ReleaseFreesTheBitAndBothCounts) {
    mounted_volume m = mount_volume(two_groups());
    volume_info& vol = m.ctx->volume;
    const uint32_t free_blocks = vol.super.s_free_blocks_count;
    const uint32_t free_inodes = vol.super.s_free_inodes_count;
    const uint32_t group1_blocks = vol.groups[1].bg_free_blocks_count;
    const uint32_t group0_inodes = vol.groups[0].bg_free_inodes_count;
    // Makes sure the block is in use before it is released. It is group 1's own block bitmap, and
    // (8195 - 1) / 8192 gives group 1.
    ASSERT_EQ(modifyBlockBitmap(*m.ctx, 8195, BITMAP_TEST), 1);
    release_block(*m.ctx, 8195);
    release_inode(*m.ctx, 11);
    EXPECT_EQ(modifyBlockBitmap(*m.ctx, 8195, BITMAP_TEST), 0);
    EXPECT_EQ(modifyInodeBitmap(*m.ctx, 11, BITMAP_TEST), 0);
    EXPECT_EQ(vol.super.s_free_blocks_count, free_blocks + 1);
    EXPECT_EQ(vol.super.s_free_inodes_count, free_inodes + 1);
    EXPECT_EQ(vol.groups[1].bg_free_blocks_count, group1_blocks + 1);
    EXPECT_EQ(vol.groups[0].bg_free_inodes_count, group0_inodes + 1);
    // Group 0 lost an inode but no block, so its block count must still be what dumpe2fs reports
    // for the unchanged volume.
    EXPECT_EQ(vol.groups[0].bg_free_blocks_count, parse_groups(volume_file(two_groups()).dumpe2fs())[0].free_blocks);
}

// First fit from the cursor: the first free block by debugfs's own search
// is taken, its bit set and both counts lowered; past the last block, or
// with counts that say nothing is free, nothing changes.
TEST(Bitmaps, TakeBlockIsFirstFitAndLowersBothCounts) {
    mounted_volume m = mount_volume(two_groups());
    volume_info& vol = m.ctx->volume;
    const volume_file file(two_groups());
    const auto first_free = [&](uint32_t goal) {
        // Searches the volume as it was made, so blocks taken through m do not show. The two goals
        // below start in different groups, which keeps the second answer valid after the first
        // round.
        const std::string out = file.debugfs("ffb 1 " + std::to_string(goal));
        return static_cast<uint32_t>(field_after(out, "Free blocks found:"));
    };
    for (const uint32_t goal : {1u, 8193u}) {
        SCOPED_TRACE(goal);
        const uint32_t want = first_free(goal);
        const uint32_t group = (want - 1) / 8192;
        const uint32_t free_blocks = vol.super.s_free_blocks_count;
        const uint32_t group_blocks = vol.groups[group].bg_free_blocks_count;
        uint32_t cursor = goal;
        EXPECT_EQ(take_block(*m.ctx, cursor), want);
        // The cursor is moved to the block just taken, so the next search goes on from there.
        EXPECT_EQ(cursor, want);
        EXPECT_EQ(modifyBlockBitmap(*m.ctx, want, BITMAP_TEST), 1);
        EXPECT_EQ(vol.super.s_free_blocks_count, free_blocks - 1);
        EXPECT_EQ(vol.groups[group].bg_free_blocks_count, group_blocks - 1);
        // The next one is the next free block, not the one just taken.
        EXPECT_GT(take_block(*m.ctx, cursor), want);
    }

    const uint32_t free_blocks = vol.super.s_free_blocks_count;
    // One past the last block, 8599. The search only goes forward, so it does not wrap round to
    // earlier free blocks; 0 means that none was found, as block 0 is outside the bitmaps of this
    // volume.
    uint32_t cursor = vol.super.s_blocks_count;
    EXPECT_EQ(take_block(*m.ctx, cursor), 0u);
    EXPECT_EQ(vol.super.s_free_blocks_count, free_blocks);

    // Group 1's count says it is full although its bitmap has free blocks.
    mounted_volume fresh = mount_volume(two_groups());
    const uint32_t fresh_free = fresh.ctx->volume.super.s_free_blocks_count;
    // The search goes by this count before it looks at the bitmap, so the group is passed over.
    fresh.ctx->volume.groups[1].bg_free_blocks_count = 0;
    cursor = 8193;
    EXPECT_EQ(take_block(*fresh.ctx, cursor), 0u);
    // The block debugfs finds free must still be free: a refused search may not leave a bit set.
    EXPECT_EQ(modifyBlockBitmap(*fresh.ctx, first_free(8193), BITMAP_TEST), 0);
    EXPECT_EQ(fresh.ctx->volume.super.s_free_blocks_count, fresh_free);
}

}  // namespace
}  // namespace xtls::test
