// Inode records by number: where they lie, what load_inode reads (checked
// against debugfs stat), what store_inode writes, and the refusals.
#include <gtest/gtest.h>

#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "ext2_oracle.h"
#include "image_fixture.h"

namespace xtls::test {
namespace {

// Builds two ext2 volumes with mke2fs and debugfs, mounts them on a scripted platform and checks
// inode records reached by number. Each volume is made once, on first use, and handed out by const
// reference, so the tests start from the same bytes and a store changes only what was mounted.
// Loads are compared field by field with debugfs stat of the same volume, an independent reader.
// The other tests follow the platform's request list and its captured output to pin where a
// transfer starts, what a store leaves alone and what a refusal prints.
constexpr uint32_t FILE_INODE = 12;  // the first file debugfs writes

// Inode fields debugfs sets directly, on records at group edges.
std::string edge_inode_commands(uint32_t last_of_group0) {
    // The values are derived from the inode number, so a record fetched from the neighbouring slot
    // cannot match. With 200 as the last inode of group 0, inode 200 gets uid 200, size 600 and
    // block 205, and inode 201 gets uid 201, size 603 and block 206.
    std::string commands;
    for (uint32_t n : {last_of_group0, last_of_group0 + 1}) {
        const std::string at = "sif <" + std::to_string(n) + "> ";
        commands += at + "mode 0100640\n" + at + "uid " + std::to_string(n) + "\n" + at + "gid 77\n" + at +
                    "size " + std::to_string(n * 3) + "\n" + at + "links_count 1\n" + at + "mtime 200001011200\n" +
                    at + "block[0] " + std::to_string(n + 5) + "\n";
    }
    return commands;
}

// A 1 KiB revision-0 volume of three groups (200 inodes each) holding a
// file, links, a pipe, a device, and records set at the group 0/1 edge.
const std::vector<uint8_t>& old_volume() {
    static const std::vector<uint8_t> volume = [] {
        // Must outlive make_volume, because the debugfs write command below names a file in this
        // directory.
        temp_dir dir;
        std::vector<uint8_t> data(5000);
        // The cast keeps the low byte, so k = 37 gives 259 - 256 = 3, and the pattern repeats only
        // after 256 bytes.
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7);
        write_bytes(dir.file("data"), data);
        // The order of the commands fixes the inode numbers the tests use: file 12, fast 13, slow
        // 14, pipe 15, dev 16. The 81-character target of slow is too long for the inode's 60
        // bytes of block pointers and needs a data block, while the 13 characters of fast fit
        // inside the inode.
        return make_volume(6000, "-r 0 -b 1024 -O none -g 2048 -N 600",
                           "write " + dir.file("data") + " file\n"
                           "symlink fast /short/target\n"
                           "symlink slow /" + std::string(80, 'x') + "\n"
                           "mknod pipe p\n"
                           "mknod dev c 4 5\n" +
                           edge_inode_commands(200));
    }();
    return volume;
}

// A 4 KiB revision-1 volume with 256-byte records, 64 inodes per group.
const std::vector<uint8_t>& new_volume() {
    // 12288 KiB is 3072 blocks of 4 KiB, three groups of 1024, so the 192 inodes fall 64 to a
    // group and the edge lies between 64 and 65.
    static const std::vector<uint8_t> volume =
        make_volume(12288, "-r 1 -b 4096 -I 256 -g 1024 -N 192 -O none,sparse_super", edge_inode_commands(64));
    return volume;
}

// Takes the single word after "Type: ", so "character special" is recognised by "character". An
// unknown word records a failure and returns 0, which lets the caller's other comparisons still
// run.
uint16_t type_of(const std::string& stat) {
    const size_t at = stat.find("Type: ");
    const std::string type = stat.substr(at + 6, stat.find(' ', at + 6) - at - 6);
    if (type == "regular") return S_REG;
    if (type == "directory") return S_DIR;
    if (type == "symlink") return S_LNK;
    if (type == "FIFO") return S_FIFO;
    if (type == "character") return S_CHR;
    ADD_FAILURE() << "type " << type;
    return 0;
}

// load_inode's record agrees with debugfs stat of the same inode.
void expect_as_debugfs(run_context& ctx, const volume_file& file, uint32_t n) {
    SCOPED_TRACE("inode " + std::to_string(n));
    const ext2_inode* inode = load_inode(ctx, n);
    // A failed ASSERT leaves only this helper; the caller's loop goes on to its next inode.
    ASSERT_NE(inode, nullptr);
    const std::string stat = file.debugfs("stat <" + std::to_string(n) + ">");
    EXPECT_EQ(inode_type(*inode), type_of(stat));
    // The mask drops the file type bits, which the line above has already compared.
    EXPECT_EQ(inode->i_mode & 07777u, field_after(stat, "Mode:"));
    EXPECT_EQ(inode->i_flags, field_after(stat, "Flags:"));
    EXPECT_EQ(inode->i_generation, field_after(stat, "Generation:"));
    EXPECT_EQ(inode->i_uid, field_after(stat, "User:"));
    EXPECT_EQ(inode->i_gid, field_after(stat, "Group:"));
    EXPECT_EQ(inode->i_size, field_after(stat, "Size:"));
    EXPECT_EQ(inode->i_links_count, field_after(stat, "Links:"));
    EXPECT_EQ(inode->i_blocks, field_after(stat, "Blockcount:"));
    EXPECT_EQ(inode->i_ctime, field_after(stat, "ctime:"));
    EXPECT_EQ(inode->i_mtime, field_after(stat, "mtime:"));
    EXPECT_EQ(inode->i_atime, field_after(stat, "atime:"));
    // A fast symlink, a pipe or a device has no block list in the stat output, and its i_block
    // does not hold data block numbers.
    if (stat.find("BLOCKS:") != std::string::npos) {
        const stat_blocks blocks = parse_stat_blocks(stat);
        for (const auto& [logical, block] : blocks.data) {
            // Only the direct blocks stand in i_block under their logical number; later ones are
            // reached through indirect blocks.
            if (logical < EXT2_DIRECT_BLOCKS) {
                EXPECT_EQ(inode->i_block[logical], block) << logical;
            }
        }
    }
}

TEST(LoadInode, AgreesWithDebugfsStat) {
    mounted_volume m = mount_volume(old_volume());
    const volume_file file(old_volume());
    // root, the file, both links, the pipe, the device, the group edge
    for (uint32_t n : {2u, 12u, 13u, 14u, 15u, 16u, 200u, 201u}) expect_as_debugfs(*m.ctx, file, n);
    EXPECT_EQ(m.plat->stdout_text, "");
}

TEST(LoadInode, AgreesWithDebugfsStatOnFourKibVolumes) {
    mounted_volume m = mount_volume(new_volume());
    const volume_file file(new_volume());
    for (uint32_t n : {2u, 64u, 65u}) expect_as_debugfs(*m.ctx, file, n);
}

TEST(InodeLocation, GroupEdges) {
    struct row {
        const std::vector<uint8_t>& (*volume)();
        uint32_t inode;
        uint32_t group;
        uint32_t index;
    };
    // Inode numbers start at 1, so group and index are the quotient and remainder of n - 1. Inode
    // 600 gives 599 / 200 = 2, remainder 199; inode 201 gives 1, remainder 0.
    const row rows[] = {
        {old_volume, 1, 0, 0},      {old_volume, 200, 0, 199}, {old_volume, 201, 1, 0},
        {old_volume, 600, 2, 199},  {new_volume, 64, 0, 63},   {new_volume, 65, 1, 0},
    };
    for (const row& r : rows) {
        mounted_volume m = mount_volume(r.volume());
        const volume_info& vol = m.ctx->volume;
        // Both products are widened to 64 bits first, so a byte offset past 4 GiB would not wrap.
        const uint64_t expected =
            uint64_t{vol.groups[r.group].bg_inode_table} * vol.block_size + uint64_t{r.index} * inode_stride(vol);
        EXPECT_EQ(inode_location(*m.ctx, r.inode), expected) << r.inode;
        // The transfer reads exactly there.
        const size_t before = m.plat->requests.size();
        ASSERT_NE(load_inode(*m.ctx, r.inode), nullptr);
        const auto requests = volume_requests(m, before);
        ASSERT_EQ(requests.size(), 1u);
        // The disk is read in whole sectors, so the request starts at the sector holding the
        // record. Index 199 with 128-byte records lies at 25472 in the table, 384 bytes into its
        // sector.
        EXPECT_EQ(requests[0].location, expected / 512 * 512) << r.inode;
    }
}

TEST(LoadInode, OneSharedRecord) {
    mounted_volume m = mount_volume(old_volume());
    ext2_inode* root = load_inode(*m.ctx, 2);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(inode_type(*root), S_DIR);
    ext2_inode* file = load_inode(*m.ctx, FILE_INODE);
    // The second load overwrites what the first returned, so a caller needing two inodes at once
    // has to copy the first. The old root pointer now shows a regular file.
    EXPECT_EQ(file, root);
    EXPECT_EQ(file, &m.ctx->inode_buffer);
    EXPECT_EQ(inode_type(*root), S_REG);
    EXPECT_EQ(root->i_size, 5000u);
}

TEST(InodeNumbers, OutOfRangeAreRefusedBeforeAnyDiskAccess) {
    mounted_volume m = mount_volume(old_volume());
    const size_t before = m.plat->requests.size();
    // A copy, so that store_inode has a record to be given although no load succeeds in this test.
    const ext2_inode record = m.ctx->inode_buffer;
    // The nearest invalid numbers on either side of the valid range 1 to 600.
    for (uint32_t n : {0u, 601u}) {
        m.plat->stdout_text.clear();
        EXPECT_EQ(load_inode(*m.ctx, n), nullptr);
        EXPECT_EQ(m.plat->stdout_text,
                  "Inode value " + std::to_string(n) + " was out of range in load_inode.\n Limit is 600\n");
        m.plat->stdout_text.clear();
        EXPECT_EQ(store_inode(*m.ctx, n, record), -1);
        EXPECT_EQ(m.plat->stdout_text,
                  "Inode value " + std::to_string(n) + " was out of range in store_inode.\n Limit is 600\n");
    }
    // An inode count that runs past the descriptor table (3 x 200).
    m.ctx->volume.super.s_inodes_count = 700;
    m.plat->stdout_text.clear();
    // Both numbers now pass the check against the count of 700, and the group check has to stop
    // them: 600 / 200 and 699 / 200 are both 3, while the groups are 0 to 2.
    EXPECT_EQ(load_inode(*m.ctx, 601), nullptr);
    EXPECT_EQ(store_inode(*m.ctx, 700, record), -1);
    EXPECT_EQ(m.plat->stdout_text, "Group 3 out of range in load_inode.\nGroup 3 out of range in store_inode.\n");
    EXPECT_EQ(m.plat->requests.size(), before);
}

TEST(StoreInode, WritesTheFirst126BytesOnly) {
    std::vector<uint8_t> volume = old_volume();
    // This mount only supplies the record's location; the volume is mounted again once the two
    // marker bytes are in place.
    mounted_volume probe = mount_volume(volume);
    const uint64_t at = inode_location(*probe.ctx, FILE_INODE);
    volume[at + 126] = 0xAB;
    volume[at + 127] = 0xCD;
    mounted_volume m = mount_volume(volume);
    ext2_inode* inode = load_inode(*m.ctx, FILE_INODE);
    ASSERT_NE(inode, nullptr);
    inode->i_uid = 4321;
    inode->i_mode = static_cast<uint16_t>(S_REG | 0600);
    inode->i_osd2[7] = 0x5A;  // the record's byte 125
    const size_t before = m.plat->requests.size();
    ASSERT_EQ(store_inode(*m.ctx, FILE_INODE, *inode), 0);
    const std::vector<uint8_t> after = m.volume_bytes();
    std::vector<uint8_t> expected(INODE_RECORD_SIZE);
    // The expected bytes come from the project's own encoder, so this shows that the store writes
    // that encoding. The debugfs stat at the end checks the layout independently.
    encode_inode(*inode, expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin() + static_cast<long>(at)));
    EXPECT_EQ(after[at + 126], 0xAB);
    EXPECT_EQ(after[at + 127], 0xCD);
    // Nothing else changed.
    const long record = static_cast<long>(at);
    EXPECT_TRUE(std::equal(volume.begin(), volume.begin() + record, after.begin()));
    // Resuming at byte 126 brings the two marker bytes into the comparison along with the rest of
    // the volume.
    EXPECT_TRUE(std::equal(volume.begin() + record + 126, volume.end(), after.begin() + record + 126));
    // One read-modify-write of the record's sectors.
    const auto requests = volume_requests(m, before);
    // The sectors are read first because the 126 bytes do not fill them and the neighbouring bytes
    // must be written back as they were.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].op, 'w');
    const std::string stat = volume_file(after).debugfs("stat <12>");
    EXPECT_EQ(field_after(stat, "User:"), 4321u);
    EXPECT_EQ(field_after(stat, "Mode:"), 0600u);
}

TEST(InodeTransfers, DiskProblems) {
    mounted_volume m = mount_volume(old_volume());
    m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_EQ(load_inode(*m.ctx, 2), nullptr);
    const std::string out = m.plat->stdout_text;
    // The message is exactly 28 characters with its newline. Only the end is compared, since other
    // text may precede it; output shorter than that makes substr throw, which fails the test too.
    EXPECT_EQ(out.substr(out.size() - 28), "Disk problem in load_inode.\n");
    m.plat->stdout_text.clear();
    m.plat->write_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_EQ(store_inode(*m.ctx, 2, m.ctx->inode_buffer), -1);
    const std::string out2 = m.plat->stdout_text;
    EXPECT_EQ(out2.substr(out2.size() - 29), "Disk problem in store_inode.\n");
}

}  // namespace
}  // namespace xtls::test
