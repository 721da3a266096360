// Superblock and group descriptor table: loading, the layout arithmetic that
// follows the superblock, the descriptor checks, writing back, and the gate
// of the writing commands.
#include <gtest/gtest.h>

#include "ext2/features.h"
#include "ext2/volume.h"
#include "ext2_oracle.h"
#include "image_fixture.h"

namespace xtls::test {
namespace {

// In a revision-0 superblock the inode size and the first free inode are not read from fields but
// fixed at 128 and 11.
const std::string OLD_STYLE = "-r 0 -b 1024 -O none";

// A 1 KiB revision-0 volume of three groups (the last one short).
const std::vector<uint8_t>& three_groups() {
    // Built once and shared by the tests, so a test that patches bytes has to work on a copy.
    static const std::vector<uint8_t> volume = make_volume(20000, OLD_STYLE);
    return volume;
}

// A 4 KiB revision-1 volume of 12 MiB with 256-byte inodes and groups of
// 1024 blocks.
const std::vector<uint8_t>& four_k() {
    // 12 MiB are 3072 blocks of 4 KiB, hence three groups of 1024 blocks with 256 of the 768
    // inodes each.
    static const std::vector<uint8_t> volume =
        make_volume(12288, "-r 1 -b 4096 -I 256 -g 1024 -N 768 -O none,sparse_super");
    return volume;
}

// The count is the blocks from the first data block on, divided by the blocks per group and
// rounded up: 20000 blocks from 1 leave 19999, which is 2.4 groups of 8192 and so 3.
TEST(GroupCount, FollowsFirstDataBlockAndBlocksPerGroup) {
    struct row {
        uint32_t blocks, first, per_group, groups;
    };
    // In the row with 0xFFFFFFFF blocks, rounding up by adding 7 first would wrap a 32-bit value
    // to 6 and give no groups at all.
    const row rows[] = {
        {8193, 1, 8192, 1},     // blocks 1..8192: one full group
        {8194, 1, 8192, 2},     // one block more opens a second group
        {8192, 1, 8192, 1},     // a short single group
        {20000, 1, 8192, 3},
        {32768, 0, 32768, 1},   // 4 KiB blocks: the first data block is 0
        {32769, 0, 32768, 2},
        {0xFFFFFFFF, 0, 8, 0x20000000},  // no 32-bit overflow in the ceiling
        {100, 1, 0, 0},         // no blocks per group: no groups
        {1, 1, 8192, 0},        // no block after the first data block
    };
    for (const row& r : rows) {
        ext2_super_block sb;
        sb.s_blocks_count = r.blocks;
        sb.s_first_data_block = r.first;
        sb.s_blocks_per_group = r.per_group;
        EXPECT_EQ(compute_group_count(sb), r.groups) << r.blocks << " blocks from " << r.first;
    }
}

// The helpers work from the fields of volume_info alone, so the numbers are set by hand and no
// disk is involved.
TEST(LayoutArithmetic, OneKibRevisionZero) {
    volume_info vol;
    vol.block_size = 1024;
    vol.super.s_first_data_block = 1;
    vol.super.s_blocks_per_group = 8192;
    vol.super.s_inodes_per_group = 840;
    EXPECT_EQ(inode_stride(vol), 128u);
    EXPECT_EQ(first_inode(vol), 11u);
    // The table starts in the block after the superblock, which with 1 KiB blocks is block 1.
    EXPECT_EQ(group_table_block(vol), 2u);
    // One bitmap block bounds the size of a group: 1024 bytes of 8 bits.
    EXPECT_EQ(bitmap_bits(vol), 8192u);
    // Block 8192 is the last of group 0, 8193 the first of group 1.
    EXPECT_EQ(block_group(vol, 1), 0u);
    EXPECT_EQ(block_bit(vol, 1), 0u);
    EXPECT_EQ(block_group(vol, 8192), 0u);
    EXPECT_EQ(block_bit(vol, 8192), 8191u);
    EXPECT_EQ(block_group(vol, 8193), 1u);
    EXPECT_EQ(block_bit(vol, 8193), 0u);
    // Inodes are numbered from 1, so one is subtracted before dividing: 839 / 840 is group 0 with
    // bit 839, and 840 / 840 is group 1 with bit 0.
    EXPECT_EQ(inode_group(vol, 840), 0u);
    EXPECT_EQ(inode_bit(vol, 840), 839u);
    EXPECT_EQ(inode_group(vol, 841), 1u);
    EXPECT_EQ(inode_bit(vol, 841), 0u);
    // 840 inodes of 128 bytes are 107520 bytes, exactly 105 blocks.
    EXPECT_EQ(inode_table_blocks(vol), 105u);
    // A file of 13 data blocks and one map block.
    EXPECT_EQ(blocks_to_i_blocks(vol, 14), 28u);
}

TEST(LayoutArithmetic, FourKibRevisionOne) {
    volume_info vol;
    vol.block_size = 4096;
    vol.super.s_rev_level = 1;
    vol.super.s_inode_size = 256;
    vol.super.s_first_ino = 11;
    vol.super.s_first_data_block = 0;
    vol.super.s_blocks_per_group = 32768;
    vol.super.s_inodes_per_group = 100;
    EXPECT_EQ(inode_stride(vol), 256u);
    // With 4 KiB blocks the superblock at byte 1024 lies inside block 0, so the table follows in
    // block 1.
    EXPECT_EQ(group_table_block(vol), 1u);
    EXPECT_EQ(bitmap_bits(vol), 32768u);
    EXPECT_EQ(block_group(vol, 0), 0u);
    EXPECT_EQ(block_group(vol, 32767), 0u);
    EXPECT_EQ(block_group(vol, 32768), 1u);
    EXPECT_EQ(block_bit(vol, 32768), 0u);
    // 25600 / 4096 is 6.25, and the partly filled block counts in full.
    EXPECT_EQ(inode_table_blocks(vol), 7u);  // 25600 bytes
    // A 4 KiB block is eight units of 512 bytes, so three blocks give 24.
    EXPECT_EQ(blocks_to_i_blocks(vol, 3), 24u);
}

// The loaded superblock and descriptors agree with dumpe2fs.
void expect_loaded_as_dumpe2fs(const std::vector<uint8_t>& volume, uint32_t block_size) {
    // Mounted with the default arguments, the volume comes with its superblock and descriptors
    // loaded; tests that call load_super themselves pass false as the third argument.
    const mounted_volume m = mount_volume(volume);
    const volume_info& vol = m.ctx->volume;
    // dumpe2fs reads the same bytes on its own, so a wrong field offset in the loader shows up as
    // a difference.
    const std::string dump = volume_file(volume).dumpe2fs();
    EXPECT_EQ(vol.block_size, block_size);
    EXPECT_EQ(vol.super.s_blocks_count, field_after(dump, "Block count:"));
    EXPECT_EQ(vol.super.s_inodes_count, field_after(dump, "Inode count:"));
    EXPECT_EQ(vol.super.s_free_blocks_count, field_after(dump, "Free blocks:"));
    EXPECT_EQ(vol.super.s_first_data_block, field_after(dump, "First block:"));
    EXPECT_EQ(vol.super.s_inodes_per_group, field_after(dump, "Inodes per group:"));
    const std::vector<group_layout> groups = parse_groups(dump);
    ASSERT_EQ(vol.group_count, groups.size());
    // Both sizes are asserted before the loop, which indexes the two lists with the same g.
    ASSERT_EQ(vol.groups.size(), groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        EXPECT_EQ(vol.groups[g].bg_block_bitmap, groups[g].block_bitmap) << g;
        EXPECT_EQ(vol.groups[g].bg_inode_bitmap, groups[g].inode_bitmap) << g;
        EXPECT_EQ(vol.groups[g].bg_inode_table, groups[g].inode_table) << g;
        EXPECT_EQ(vol.groups[g].bg_free_blocks_count, groups[g].free_blocks) << g;
        EXPECT_EQ(vol.groups[g].bg_free_inodes_count, groups[g].free_inodes) << g;
    }
    // A successful load prints nothing.
    EXPECT_EQ(m.plat->stdout_text, "");
}

TEST(LoadVolume, OneKibRevisionZeroAgreesWithDumpe2fs) { expect_loaded_as_dumpe2fs(three_groups(), 1024); }

TEST(LoadVolume, FourKibRevisionOneAgreesWithDumpe2fs) {
    expect_loaded_as_dumpe2fs(four_k(), 4096);
    const mounted_volume m = mount_volume(four_k());
    EXPECT_EQ(inode_stride(m.ctx->volume), 256u);
    EXPECT_GT(m.ctx->volume.group_count, 2u);
}

TEST(LoadVolume, SuperblockReadAsOneRequestAtByte1024) {
    // Nothing is loaded yet, so the requests seen below come from the two calls made here.
    const mounted_volume m = mount_volume(three_groups(), true, false);
    ASSERT_EQ(load_super(*m.ctx), 1);
    const auto requests = volume_requests(m);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].location, 1024u);
    EXPECT_EQ(requests[0].bytes, 1024u);
    ASSERT_EQ(load_groups(*m.ctx), 1);
    // The second argument passes over the request that load_super made. Three descriptors of 32
    // bytes fit one block, so one request is enough.
    const auto table = volume_requests(m, 1);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].location, 2048u);  // block s_first_data_block + 1
}

// One superblock patch and the refusal it has to cause.
struct refusal {
    const char* what;
    size_t offset;      // superblock field patched
    uint32_t value;
    // The width matters because fields lie side by side: four bytes written at the magic, offset
    // 56, would also overwrite s_state at 58.
    int width;          // 2 or 4 bytes
    const char* message;
};

TEST(LoadSuper, RefusesWhatIsNotExt2) {
    // The block size is 1024 shifted left by the log, so 7 would mean 128 KiB. A log of 256
    // exceeds the width of any integer, so it has to be refused before the shift. The magic is one
    // below the right 0xEF53.
    const refusal rows[] = {
        {"magic", 56, 0xEF52, 2, "Bad magic number in superblock. Not Linux.\n"},
        {"block size", 24, 7, 4, "Bad block size (log 7) in superblock. Not ext2.\n"},
        {"huge block size", 24, 0x100, 4, "Bad block size (log 256) in superblock. Not ext2.\n"},
    };
    for (const refusal& r : rows) {
        std::vector<uint8_t> volume = three_groups();
        if (r.width == 2)
            put16(volume, 1024 + r.offset, static_cast<uint16_t>(r.value));
        else
            put32(volume, 1024 + r.offset, r.value);
        mounted_volume m = mount_volume(volume, true, false);
        EXPECT_EQ(load_super(*m.ctx), -1) << r.what;
        EXPECT_EQ(m.plat->stdout_text, r.message) << r.what;
    }
    // The block size is known by the time the magic is judged.
    std::vector<uint8_t> volume = three_groups();
    put16(volume, 1024 + 56, 0);
    mounted_volume m = mount_volume(volume, true, false);
    EXPECT_EQ(load_super(*m.ctx), -1);
    EXPECT_EQ(m.ctx->volume.block_size, 1024u);
}

TEST(LoadSuper, RefusesAnInodeSizeThatIsNoPowerOfTwoWithinTheBlock) {
    // 0, 100 and 384 are no powers of two; 8192 is one but exceeds the 4096-byte block.
    for (uint16_t size : {uint16_t{0}, uint16_t{100}, uint16_t{384}, uint16_t{8192}}) {
        std::vector<uint8_t> volume = four_k();
        put16(volume, 1024 + 88, size);
        mounted_volume m = mount_volume(volume, true, false);
        EXPECT_EQ(load_super(*m.ctx), -1) << size;
        EXPECT_EQ(m.plat->stdout_text, "Bad inode size " + std::to_string(size) + " in superblock.\n");
    }
    // Revision 0 does not look at the field.
    std::vector<uint8_t> volume = three_groups();
    put16(volume, 1024 + 88, 100);
    mounted_volume m = mount_volume(volume, true, false);
    EXPECT_EQ(load_super(*m.ctx), 1);
}

TEST(LoadSuper, UnreadableDrive) {
    mounted_volume m = mount_volume(three_groups(), true, false);
    // Set after mounting, so the errors meet the read of load_super. Three are queued so that up
    // to two repeats of the request fail as well.
    m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_EQ(load_super(*m.ctx), -1);
    const std::string& out = m.plat->stdout_text;
    EXPECT_NE(out.find("in Read Disk"), std::string::npos) << out;
    // Only the tail is compared, since the message about the failed disk read comes before it.
    EXPECT_EQ(out.substr(out.size() - 18), "Drive unreadable.\n");
}

// Both counts serve as divisors in the group arithmetic. load_super accepts them as zero, so
// load_groups has to turn them away before it computes or reads anything.
TEST(LoadGroups, ZeroPerGroupCountsAreRefusedSilently) {
    for (size_t offset : {size_t{32}, size_t{40}}) {  // s_blocks_per_group, s_inodes_per_group
        std::vector<uint8_t> volume = three_groups();
        put32(volume, 1024 + offset, 0);
        mounted_volume m = mount_volume(volume, true, false);
        ASSERT_EQ(load_super(*m.ctx), 1);
        const size_t before = m.plat->requests.size();
        EXPECT_EQ(load_groups(*m.ctx), -1) << offset;
        EXPECT_EQ(m.plat->stdout_text, "");
        EXPECT_EQ(m.plat->requests.size(), before);  // no disk access
    }
}

// The count is (0xFFFFFFF0 - 1) / 8 rounded up, 536870910 groups; at 32 bytes each their table
// would take about 16 GiB. The size has to be judged from the superblock alone, before memory is
// taken or the disk is read.
TEST(LoadGroups, RefusesATableThatCannotFitBeforeTakingItsBuffer) {
    std::vector<uint8_t> volume = three_groups();
    put32(volume, 1024 + 4, 0xFFFFFFF0);  // s_blocks_count
    put32(volume, 1024 + 32, 8);          // s_blocks_per_group
    mounted_volume m = mount_volume(volume, true, false);
    ASSERT_EQ(load_super(*m.ctx), 1);
    const size_t before = m.plat->requests.size();
    EXPECT_EQ(load_groups(*m.ctx), -1);
    EXPECT_EQ(m.plat->stdout_text,
              "Group descriptor table of 536870910 groups does not fit the volume in load_groups.\n");
    EXPECT_EQ(m.plat->requests.size(), before);
}

TEST(LoadGroups, DiskProblem) {
    mounted_volume m = mount_volume(three_groups(), true, false);
    ASSERT_EQ(load_super(*m.ctx), 1);
    // The superblock is already in memory, so these errors hit the read of the descriptor table.
    m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_EQ(load_groups(*m.ctx), -1);
    const std::string& out = m.plat->stdout_text;
    EXPECT_EQ(out.substr(out.size() - 29), "Disk problem in load_groups.\n");
}

// Byte location of descriptor g's field in a volume.
size_t descriptor_field(uint32_t block_size, uint32_t table_block, uint32_t g, size_t offset) {
    // A descriptor takes 32 bytes: the block bitmap of group 1 with the table in block 2 of 1 KiB
    // is at 2048 + 32 = 2080. The cast makes the first product a size_t, not a 32-bit value.
    return static_cast<size_t>(table_block) * block_size + g * 32 + offset;
}

TEST(LoadGroups, RefusesDescriptorsNamingBlocksOutsideTheVolume) {
    struct row {
        uint32_t group;
        size_t field;  // 0 block bitmap, 4 inode bitmap, 8 inode table
        uint32_t value;
    };
    // The volume's blocks run from 1 to 19999. For the inode table the start alone is not enough:
    // 19950 is a valid block, but 105 blocks from there reach 20054.
    const row rows[] = {
        {0, 0, 20000},   // s_blocks_count: one past the last block
        {1, 4, 0},       // below the first data block
        {2, 8, 19950},   // the table's 105 blocks run past the end
    };
    for (const row& r : rows) {
        std::vector<uint8_t> volume = three_groups();
        put32(volume, descriptor_field(1024, 2, r.group, r.field), r.value);
        mounted_volume m = mount_volume(volume, true, false);
        ASSERT_EQ(load_super(*m.ctx), 1);
        // The superblock is intact, so the refusal comes from the descriptor check, which names
        // the group at fault.
        EXPECT_EQ(load_groups(*m.ctx), -1);
        EXPECT_EQ(m.plat->stdout_text, "Bitmaps or inode table of group " + std::to_string(r.group) +
                                           " outside the volume in load_groups.\n");
    }
}

TEST(VolumeWritable, AcceptsKnownLayoutsWithSaneGroups) {
    // Revision 0 with 1 KiB blocks, and revision 1 with 4 KiB blocks and
    // sparse_super (the feature gate's table: test_features.cpp).
    for (const std::vector<uint8_t>* volume : {&three_groups(), &four_k()}) {
        mounted_volume m = mount_volume(*volume);
        EXPECT_TRUE(volume_writable(*m.ctx));
        EXPECT_EQ(m.plat->stdout_text, "");
    }
    {
        // Group 1's block bitmap in group 0: readable, not writable.
        std::vector<uint8_t> volume = three_groups();
        // Block 3000 lies inside the volume, so loading accepts it, but group 1 covers blocks 8193
        // to 16384. Writing asks for more than reading: each group's bitmaps and inode table have
        // to lie in that group.
        put32(volume, descriptor_field(1024, 2, 1, 0), 3000);
        mounted_volume m = mount_volume(volume);
        EXPECT_EQ(m.plat->stdout_text, "");
        EXPECT_FALSE(volume_writable(*m.ctx));
        EXPECT_EQ(m.plat->stdout_text,
                  "Writing refused: the bitmaps or the inode table of group 1 lie outside the group.\n");
    }
}

TEST(WriteBack, ChangesOnlyWhatWasChangedInMemory) {
    mounted_volume m = mount_volume(three_groups());
    // A snapshot of the whole volume, so that a stray write anywhere, including the later groups,
    // shows in the comparison below.
    const std::vector<uint8_t> before = m.volume_bytes();
    volume_info& vol = m.ctx->volume;
    // The changes stay in memory until write_groups and write_super put them on the disk.
    vol.super.s_free_blocks_count -= 5;
    vol.super.s_state = 0;
    vol.groups[2].bg_free_inodes_count = 7;
    write_groups(*m.ctx);
    EXPECT_EQ(write_super(*m.ctx), 1);
    const std::vector<uint8_t> after = m.volume_bytes();
    ASSERT_EQ(before.size(), after.size());
    std::vector<size_t> changed;
    for (size_t k = 0; k < before.size(); ++k)
        if (before[k] != after[k]) changed.push_back(k);
    // s_free_blocks_count (low byte), s_state (low byte), descriptor 2's
    // bg_free_inodes_count: nothing else.
    std::vector<size_t> allowed = {1024 + 12, 1024 + 13, 1024 + 58, 1024 + 59, 2048 + 64 + 14, 2048 + 64 + 15};
    // Both bytes of each touched 16-bit span are allowed, because how many of them change depends
    // on the old values.
    for (size_t k : changed)
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), k), allowed.end()) << "byte " << k;
    // Without this the loop above would also pass if nothing had been written.
    EXPECT_FALSE(changed.empty());
    // Read back, the same values come out.
    mounted_volume again = mount_volume(after);
    // Mounting the written bytes anew proves that the values reached the disk and do not just sit
    // in the first context.
    EXPECT_EQ(again.ctx->volume.super.s_free_blocks_count, vol.super.s_free_blocks_count);
    EXPECT_EQ(again.ctx->volume.super.s_state, 0u);
    EXPECT_EQ(again.ctx->volume.groups[2].bg_free_inodes_count, 7u);
    EXPECT_EQ(m.plat->stdout_text, "");
}

// The two writers report failure differently: write_groups ends the program with status -1, which
// exit_status_of catches, while write_super returns -1 to its caller.
TEST(WriteBack, Failures) {
    {
        mounted_volume m = mount_volume(three_groups());
        // Zeroed after loading, so the check has to be made again when writing; it prints nothing
        // and sends no request.
        m.ctx->volume.super.s_blocks_per_group = 0;
        const size_t before = m.plat->requests.size();
        EXPECT_EQ(exit_status_of([&] { write_groups(*m.ctx); }), -1);
        EXPECT_EQ(m.plat->stdout_text, "");
        EXPECT_EQ(m.plat->requests.size(), before);
    }
    {
        mounted_volume m = mount_volume(three_groups());
        // Reads still succeed; only the write requests fail.
        m.plat->write_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
        EXPECT_EQ(exit_status_of([&] { write_groups(*m.ctx); }), -1);
        const std::string& out = m.plat->stdout_text;
        // The tail is the same text that a failed read of the table gives.
        EXPECT_EQ(out.substr(out.size() - 29), "Disk problem in load_groups.\n");
    }
    {
        mounted_volume m = mount_volume(three_groups());
        m.plat->write_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
        EXPECT_EQ(write_super(*m.ctx), -1);
        const std::string& out = m.plat->stdout_text;
        // The compared tail is 33 characters long, newline included; the disk layer's own message
        // may precede it.
        EXPECT_EQ(out.substr(out.size() - 33), "Drive unreadable in write_super.\n");
    }
}

}  // namespace
}  // namespace xtls::test
