// Groups whose bitmaps were never initialised, bitmap and inode checksums
// on write: checked against what e2fsprogs computes and accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "ext2/bitmaps.h"
#include "ext2/inode_table.h"
#include "ext2/records.h"
#include "ext2/volume.h"
#include "ext2_oracle.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::mount_volume;
using test::mounted_volume;
using test::volume_file;

// 32 MiB of 1 KiB blocks in four groups, eight inodes a group: the later
// groups start with neither bitmap initialised.
const std::vector<std::string> LAYOUTS = {
    "-b 1024 -N 32 -I 256 -O extent,flex_bg,metadata_csum,64bit,extra_isize",  // crc32c
    "-b 1024 -N 32 -I 256 -O extent,flex_bg,uninit_bg",                        // crc16
    "-b 1024 -N 32 -I 256 -O extent,metadata_csum,extra_isize",  // bitmaps in their own groups
};

// The free blocks of each group as dumpe2fs lists them.
std::vector<std::set<uint32_t>> free_blocks_by_group(const std::string& dump) {
    std::vector<std::set<uint32_t>> groups;
    std::istringstream lines(dump);
    std::string line;
    static const std::regex range(R"((\d+)(?:-(\d+))?)");
    while (std::getline(lines, line)) {
        // Each group heading opens a new set, so a set's index is the group number as long as the
        // dump lists the groups in order. A group without free blocks keeps its empty set, and the
        // later indexes don't shift.
        if (std::regex_search(line, std::regex(R"(^Group \d+:)"))) groups.emplace_back();
        const size_t at = line.find("Free blocks: ");
        // Only a line indented by exactly two spaces is a group's list. The superblock summary
        // uses the same words at column 0 and must not be read as block numbers.
        if (at == std::string::npos || groups.empty() || line.find("Free blocks: ", 0) != 2) continue;
        const std::string list = line.substr(at + 13);
        // The list mixes ranges and single numbers: "5-7, 12" gives the matches 5-7 and 12, hence
        // blocks 5, 6, 7 and 12. An empty list gives no match.
        for (auto it = std::sregex_iterator(list.begin(), list.end(), range); it != std::sregex_iterator(); ++it) {
            const uint32_t first = static_cast<uint32_t>(std::stoul((*it)[1]));
            const uint32_t last = (*it)[2].matched ? static_cast<uint32_t>(std::stoul((*it)[2])) : first;
            for (uint32_t b = first; b <= last; ++b) groups.back().insert(b);
        }
    }
    return groups;
}

TEST(UninitialisedGroups, BuiltBitmapsAreWhatE2fsprogsComputes) {
    for (const std::string& layout : LAYOUTS) {
        SCOPED_TRACE(layout);
        const std::vector<uint8_t> image = test::make_volume(32768, layout);
        mounted_volume m = mount_volume(image);
        const volume_info& vol = m.ctx->volume;
        const std::vector<std::set<uint32_t>> free = free_blocks_by_group(volume_file(image).dumpe2fs());
        // The loop below indexes the parsed sets by group number, so a count that differs must
        // stop the test here.
        ASSERT_EQ(free.size(), vol.groups.size());
        int built = 0;
        for (uint32_t g = 0; g < vol.groups.size(); ++g) {
            if (!(vol.groups[g].bg_flags & BG_BLOCK_UNINIT)) continue;
            ++built;
            // With 1 KiB blocks the first data block is 1 and a group has 8192 blocks, so group 1
            // starts at 8193. Group 3 starts at 24577 and would run to 32769, which the minimum
            // cuts to the volume's 32768 blocks.
            const uint32_t first = vol.super.s_first_data_block + g * vol.super.s_blocks_per_group;
            const uint32_t end = std::min(first + vol.super.s_blocks_per_group, vol.super.s_blocks_count);
            for (uint32_t b = first; b < end; ++b)
                ASSERT_EQ(modifyBlockBitmap(*m.ctx, b, BITMAP_TEST), free[g].count(b) ? 0 : 1) << "block " << b;
        }
        // Without a single flagged group the comparison above would pass having checked nothing.
        EXPECT_GT(built, 0);
        // Inode numbers start at 1, not 0. In a group whose inode bitmap is uninitialised no inode
        // can be in use, so each bit must read 0.
        for (uint32_t n = 1; n <= vol.super.s_inodes_count; ++n) {
            if (vol.groups[inode_group(vol, n)].bg_flags & BG_INODE_UNINIT) {
                ASSERT_EQ(modifyInodeBitmap(*m.ctx, n, BITMAP_TEST), 0) << "inode " << n;
            }
        }
        EXPECT_EQ(m.plat->stdout_text, "");
    }
}

TEST(UninitialisedGroups, WrittenBackTheyAreInitialisedSignedAndClean) {
    for (const std::string& layout : LAYOUTS) {
        SCOPED_TRACE(layout);
        mounted_volume m = mount_volume(test::make_volume(32768, layout));
        volume_info& vol = m.ctx->volume;
        // A block and an inode of a group with neither bitmap initialised,
        // taken and given back: its bitmaps reach the disk and count as
        // initialised from then on.
        uint32_t last = 0;
        // Stops at the first group with both flags set; comparing with the whole mask rejects a
        // group that has just one. The bound is tested first, so the index stays in range.
        while (last < vol.groups.size() && (vol.groups[last].bg_flags & (BG_BLOCK_UNINIT | BG_INODE_UNINIT)) !=
                                               (BG_BLOCK_UNINIT | BG_INODE_UNINIT))
            ++last;
        ASSERT_LT(last, vol.groups.size());
        uint32_t cursor = vol.super.s_first_data_block + last * vol.super.s_blocks_per_group;
        const uint32_t block = take_block(*m.ctx, cursor);
        ASSERT_NE(block, 0u);
        // The later checks look at this group alone, so the block has to come from it and not from
        // a neighbour.
        EXPECT_EQ(block_group(vol, block), last);
        release_block(*m.ctx, block);
        // The third inode of the group: with eight a group, group 2 gives 2 * 8 + 3 = 19. Taking
        // it leaves 8 - 3 = 5 never-used inodes at the end of the table.
        const uint32_t inode = last * vol.super.s_inodes_per_group + 3;
        take_inode(*m.ctx, inode, false);
        EXPECT_EQ(vol.groups[last].bg_itable_unused, vol.super.s_inodes_per_group - 3);
        release_inode(*m.ctx, inode);
        // The bitmaps go first, then the group descriptors, which hold the bitmaps' flags and
        // checksums, and the superblock last.
        modifyBlockBitmap(*m.ctx, 0, BITMAP_WRITE_BACK);
        modifyInodeBitmap(*m.ctx, 0, BITMAP_WRITE_BACK);
        write_groups(*m.ctx);
        ASSERT_EQ(write_super(*m.ctx), 1);

        volume_file after(m.volume_bytes());
        // The -f option forces a full check even on a volume marked clean, and -n keeps it from
        // changing the image. The exit status is echoed into the captured text, where 0 means that
        // no errors were found.
        const std::string fsck = test::run_shell("(e2fsck -fn '" + after.path() + "' 2>&1; echo status $?)");
        EXPECT_NE(fsck.find("status 0"), std::string::npos) << fsck;
        // A second mount reads the descriptors from the written bytes, not from the state still in
        // memory.
        mounted_volume again = mount_volume(m.volume_bytes());
        EXPECT_EQ(again.ctx->volume.groups[last].bg_flags & (BG_BLOCK_UNINIT | BG_INODE_UNINIT), 0);
        // Giving the inode back doesn't raise the unused count again; it stays at 5.
        EXPECT_EQ(again.ctx->volume.groups[last].bg_itable_unused, vol.super.s_inodes_per_group - 3);
        EXPECT_EQ(again.plat->stdout_text, "");
    }
}

TEST(Bitmaps, ABitmapThatFailsItsChecksumIsRefused) {
    std::vector<uint8_t> image = test::make_volume(32768, LAYOUTS[0]);
    // This mount of the undamaged image only serves to find where the bitmaps of group 0 lie.
    const mounted_volume probe = mount_volume(image);
    const ext2_group_desc& gd = probe.ctx->volume.groups[0];
    // Byte 700, bit 4 is bit 5604 of the bitmap, which stands for block 5605. The test below asks
    // for block 5000, in byte 624, so damage anywhere in the bitmap must refuse the whole of it.
    image[static_cast<size_t>(gd.bg_block_bitmap) * 1024 + 700] ^= 0x10;
    image[static_cast<size_t>(gd.bg_inode_bitmap) * 1024] ^= 0x80;  // inode 8, reserved
    mounted_volume m = mount_volume(image);
    EXPECT_EQ(test::exit_status_of([&] { modifyBlockBitmap(*m.ctx, 5000, BITMAP_TEST); }), -1);
    EXPECT_EQ(m.plat->stdout_text, "Block bitmap of group 0 checksum does not match (volume damaged)\n");
    // Emptied so that the next comparison sees the inode bitmap's message alone.
    m.plat->stdout_text.clear();
    EXPECT_EQ(test::exit_status_of([&] { modifyInodeBitmap(*m.ctx, 3, BITMAP_TEST); }), -1);
    EXPECT_EQ(m.plat->stdout_text, "Inode bitmap of group 0 checksum does not match (volume damaged)\n");
}

TEST(InodeRecords, StoredWholeAndSignedWhereInodesCarryChecksums) {
    // The second layout has 128-byte inodes, which have room for only the low 16 bits of the
    // checksum; the 256-byte ones of the first can hold all 32.
    for (const std::string& layout : {LAYOUTS[0], std::string("-b 4096 -I 128 -O extent,metadata_csum")}) {
        SCOPED_TRACE(layout);
        mounted_volume m = mount_volume(test::make_volume(32768, layout));
        ext2_inode root = *load_inode(*m.ctx, EXT2_ROOT_INODE);
        root.i_uid = 4321;
        // Only the nine permission bits change. The file type bits must survive, or the root would
        // no longer be a directory.
        root.i_mode = static_cast<uint16_t>((root.i_mode & ~0777) | 0750);
        ASSERT_EQ(store_inode(*m.ctx, EXT2_ROOT_INODE, root), 0);
        volume_file after(m.volume_bytes());
        const std::string fsck = test::run_shell("(e2fsck -fn '" + after.path() + "' 2>&1; echo status $?)");
        EXPECT_NE(fsck.find("status 0"), std::string::npos) << fsck;
        // debugfs decodes the inode independently, which shows that the new owner and mode reached
        // the disk in the right fields.
        const std::string stat = after.debugfs("stat /");
        EXPECT_NE(stat.find("User:  4321"), std::string::npos) << stat;
        EXPECT_NE(stat.find("Mode:  0750"), std::string::npos) << stat;
    }
}

}  // namespace
}  // namespace xtls
