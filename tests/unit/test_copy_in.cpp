// The write command on real revision-0 volumes, judged by debugfs and e2fsck.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/attribute_options.h"
#include "commands/commands.h"
#include "commands/file_layout.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::make_volume;
using test::mount_volume;
using test::mounted_volume;
using test::run_shell;
using test::temp_dir;

constexpr uint32_t BS = 1024;
const char* const OLD = "-r 0 -b 1024 -O none";
const char* const DISK_FULL = "Disk full no more blocks free - could not completely copy file\n";

std::vector<uint8_t> pattern_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// A volume on the scripted platform and the write command run on it.
struct put_fixture {
    mounted_volume m;
    int status = 99;

    explicit put_fixture(const std::string& debugfs = "mkdir d\n", bool hard_disk = true, uint32_t kib = 2048,
                         const std::string& options = OLD)
        : m(mount_volume(make_volume(kib, options, debugfs), hard_disk)) {}
    explicit put_fixture(const std::vector<uint8_t>& volume) : m(mount_volume(volume, true)) {}

    run_context& ctx() { return *m.ctx; }
    scripted_platform& plat() { return *m.plat; }

    int put(const std::vector<uint8_t>& source, const std::string& target,
            const std::vector<std::string>& options = {}) {
        run_settings& s = ctx().settings;
        s.operating_mode = MODE_WRITE;
        s.write_action = WRITE_COPY;
        s.quiet = 1;
        s.source_name = "SRC.BIN";
        s.target_name = target;
        s.args = {"xtls", "-WRITE"};
        s.args.insert(s.args.end(), options.begin(), options.end());
        s.args.insert(s.args.end(), {"-copy", "SRC.BIN", target});
        plat().files["SRC.BIN"] = source;
        plat().stdout_text.clear();
        try {
            status = copy_in(ctx());
        } catch (const process_exit& e) {
            status = e.status;
        }
        return status;
    }

    // debugfs run on the volume as it is now.
    std::string debugfs(const std::string& request) {
        temp_dir tmp;
        test::write_bytes(tmp.file("v.img"), m.volume_bytes());
        return run_shell("debugfs -R '" + request + "' '" + tmp.file("v.img") + "' 2>/dev/null");
    }
    std::vector<uint8_t> dump(const std::string& path) {
        temp_dir tmp;
        test::write_bytes(tmp.file("v.img"), m.volume_bytes());
        run_shell("debugfs -R 'dump " + path + " " + tmp.file("out") + "' '" + tmp.file("v.img") + "'");
        return test::read_bytes(tmp.file("out"));
    }
    void expect_consistent() {
        temp_dir tmp;
        test::write_bytes(tmp.file("v.img"), m.volume_bytes());
        run_shell("e2fsck -fn '" + tmp.file("v.img") + "'");
    }
    // The superblock and descriptor 0 as they are on the disk.
    ext2_super_block disk_super() {
        const std::vector<uint8_t> v = m.volume_bytes();
        return decode_super(v.data() + 1024);
    }
    ext2_group_desc disk_group(uint32_t g) {
        const std::vector<uint8_t> v = m.volume_bytes();
        return decode_group_desc(v.data() + 2048 + 32 * g);
    }
    ext2_inode inode(uint32_t n) {
        const ext2_inode* i = load_inode(ctx(), n);
        EXPECT_NE(i, nullptr);
        return *i;
    }
    std::vector<uint32_t> map_block(uint32_t block) {
        std::vector<uint8_t> raw(BS);
        EXPECT_EQ(readdisk(ctx(), raw.data(), static_cast<byte_location>(block) * BS, BS), BS);
        std::vector<uint32_t> entries(BS / 4);
        for (uint32_t k = 0; k < BS / 4; ++k) entries[k] = get_le32(&raw[4 * k]);
        return entries;
    }
};

constexpr uint32_t NEW_INODE = 13;  // the first free inode behind /d (12)

TEST(CopyIn, FilesOfEverySizeArriveWhole) {
    struct row {
        size_t size;
        uint32_t i_blocks;
    };
    const std::vector<row> rows = {
        {0, 0},
        {1, 2},
        {12288, 24},                    // direct blocks only
        {12289, 28},                    // the single indirect block first
        {268 * 1024 + 1, 2 * (269 + 3)},  // double indirect and its first map1 block
        {700 * 1024 + 5, 2 * (701 + 4)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        put_fixture f;
        const ext2_super_block before = f.disk_super();
        const ext2_group_desc group_before = f.disk_group(0);
        const std::vector<uint8_t> data = pattern_bytes(r.size);
        ASSERT_EQ(f.put(data, "/d/new"), 0) << f.plat().stdout_text;
        EXPECT_EQ(f.plat().stdout_text, "");

        const ext2_inode i = f.inode(NEW_INODE);
        EXPECT_EQ(i.i_mode, 0x81A4);  // rw-r--r--
        EXPECT_EQ(i.i_links_count, 1);
        EXPECT_EQ(i.i_uid, 0);
        EXPECT_EQ(i.i_gid, 0);
        EXPECT_EQ(i.i_size, r.size);
        EXPECT_EQ(i.i_blocks, r.i_blocks);
        const auto now = static_cast<uint32_t>(f.plat().now);
        EXPECT_EQ(i.i_atime, now);
        EXPECT_EQ(i.i_mtime, now);
        EXPECT_EQ(i.i_ctime, now);
        EXPECT_EQ(i.i_dtime, 0u);
        EXPECT_EQ(f.dump("/d/new"), data);

        // Free counts change by exactly what was taken, on the disk.
        const ext2_super_block after = f.disk_super();
        const uint32_t taken = r.i_blocks / 2;
        EXPECT_EQ(after.s_free_blocks_count, before.s_free_blocks_count - taken);
        EXPECT_EQ(after.s_free_inodes_count, before.s_free_inodes_count - 1);
        EXPECT_EQ(f.disk_group(0).bg_free_blocks_count, group_before.bg_free_blocks_count - taken);
        EXPECT_EQ(f.disk_group(0).bg_free_inodes_count, group_before.bg_free_inodes_count - 1);
        EXPECT_EQ(after.s_state, 0);
        // Once before the entry is written, once after.
        EXPECT_EQ(f.plat().disks.at(0x80).flushes, 2);
        f.expect_consistent();

        if (r.size == 268 * 1024 + 1) {
            // The double indirect block, then its first map1 block, then
            // the 269th data block: each map block right before what it lists.
            const uint32_t dind = i.i_block[13];
            const uint32_t map1 = f.map_block(dind)[0];
            EXPECT_EQ(map1, dind + 1);
            EXPECT_EQ(f.map_block(map1)[0], dind + 2);
            EXPECT_EQ(f.map_block(i.i_block[12])[255] + 1, dind);
        }
    }
}

// The data requests: the write requests that start at one of the file's
// data blocks.
size_t data_requests(put_fixture& f, const std::set<uint32_t>& data_blocks) {
    const drive_info& d = f.ctx().drive;
    size_t n = 0;
    for (const auto& r : f.plat().requests) {
        if (r.op != 'w') continue;
        const uint32_t lba = (static_cast<uint32_t>(r.address.cylinder) * d.heads + r.address.head) *
                                 d.sectors_per_track + r.address.sector - 1;
        const auto sector = static_cast<uint32_t>(lba - d.part_start);
        if (sector % 2 == 0 && data_blocks.count(sector / 2)) ++n;
    }
    return n;
}

std::set<uint32_t> data_blocks_of(put_fixture& f, const ext2_inode& i, uint32_t count) {
    std::set<uint32_t> blocks(i.i_block.begin(), i.i_block.begin() + std::min<uint32_t>(count, 12));
    if (count > 12) {
        const std::vector<uint32_t> map = f.map_block(i.i_block[12]);
        blocks.insert(map.begin(), map.begin() + (count - 12));
    }
    return blocks;
}

TEST(CopyIn, RunsOfConsecutiveBlocksAreOneRequestOnAHardDisk) {
    struct row {
        uint32_t blocks;
        bool hard_disk;
        size_t requests;
    };
    const std::vector<row> rows = {
        {12, true, 1},
        {12, false, 12},
        // Two chunks of 48: the single indirect block splits the first
        // chunk's run; the second chunk is one run.
        {96, true, 3},
        {96, false, 96},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.blocks) + (r.hard_disk ? " hard disk" : " diskette"));
        put_fixture f("mkdir d\n", r.hard_disk);
        ASSERT_EQ(f.put(pattern_bytes(r.blocks * BS), "/d/new"), 0);
        const ext2_inode i = f.inode(NEW_INODE);
        EXPECT_EQ(data_requests(f, data_blocks_of(f, i, r.blocks)), r.requests);
        EXPECT_EQ(f.dump("/d/new"), pattern_bytes(r.blocks * BS));
    }
}

TEST(CopyIn, TheDiskChangesInTheirFixedOrder) {
    put_fixture f;
    const ext2_group_desc g = f.ctx().volume.groups[0];
    const uint32_t dir_block = f.inode(12).i_block[0];
    ASSERT_EQ(f.put(pattern_bytes(13 * BS), "/d/new"), 0);
    const ext2_inode i = f.inode(NEW_INODE);
    const drive_info& d = f.ctx().drive;
    std::vector<std::string> order;
    for (const auto& r : f.plat().requests) {
        if (r.op == 'f') order.push_back("flush");
        if (r.op != 'w') continue;
        const uint32_t lba = (static_cast<uint32_t>(r.address.cylinder) * d.heads + r.address.head) *
                                 d.sectors_per_track + r.address.sector - 1;
        const auto block = static_cast<uint32_t>((lba - d.part_start) / 2);
        std::string what = "block " + std::to_string(block);
        if (block == 1) what = "superblock";
        if (block == 2) what = "groups";
        if (block == dir_block) what = "directory";
        if (block == g.bg_inode_bitmap) what = "inode bitmap";
        if (block == g.bg_block_bitmap) what = "block bitmap";
        if (block >= g.bg_inode_table && block < g.bg_inode_table + inode_table_blocks(f.ctx().volume))
            what = "inode";
        // The runs start at the first block and at the 13th, right behind its map block.
        if (block == i.i_block[0] || block == i.i_block[12] + 1) what = "data";
        if (block == i.i_block[12]) what = "map";
        order.push_back(what);
    }
    // The entry last, behind a flush: it names nothing that is not on the
    // disk already; the directory's inode (its new times) goes before its
    // block, and a second flush ends the change.
    const std::vector<std::string> expected = {"inode bitmap", "data", "data", "block bitmap", "map",
                                               "groups", "inode", "superblock", "flush", "inode",
                                               "directory", "flush"};
    EXPECT_EQ(order, expected);
}

TEST(CopyIn, TheLastFreeBlockIsTakenAndOneMoreIsRefusedBeforeAnyChange) {
    put_fixture probe("mkdir d\n", true, 1024);
    const uint32_t free = probe.ctx().volume.super.s_free_blocks_count;
    uint64_t fitting = 0;
    for (uint64_t d = 1; d < free; ++d) {
        if (d + *map_blocks_for(d, 256) == free) fitting = d;
    }
    ASSERT_NE(fitting, 0u);

    put_fixture f("mkdir d\n", true, 1024);
    ASSERT_EQ(f.put(pattern_bytes(fitting * BS), "/d/new"), 0) << f.plat().stdout_text;
    EXPECT_EQ(f.disk_super().s_free_blocks_count, 0u);
    f.expect_consistent();

    put_fixture g("mkdir d\n", true, 1024);
    const std::vector<uint8_t> before = g.m.volume_bytes();
    EXPECT_EQ(g.put(pattern_bytes(fitting * BS + 1), "/d/new"), -1);
    EXPECT_EQ(g.plat().stdout_text, DISK_FULL);
    EXPECT_EQ(g.m.volume_bytes(), before);
    EXPECT_EQ(g.plat().disks.at(0x80).flushes, 0);
}

TEST(CopyIn, RefusalsLeaveTheVolumeAsItWas) {
    struct row {
        std::string target;
        std::vector<std::string> options;
        std::string message;
        bool no_source = false;
    };
    const std::vector<row> rows = {
        {"/d/f", {}, "Linux-file '/d/f' exists - can't overwrite - please delete first\n"},
        {"/d/ln", {}, "Linux-file '/d/ln' exists - can't overwrite - please delete first\n"},
        // A directory takes the file under the source's own name: it exists there.
        {"/d/", {}, "Linux-file '/d/SRC.BIN' exists - can't overwrite - please delete first\n"},
        {"/d", {}, "Linux-file '/d/SRC.BIN' exists - can't overwrite - please delete first\n"},
        {"/nodir/x", {}, "Can't find 'nodir'.\nInvalid Linux path! XTPUT can only copy files to existing directories\n"},
        {"/d/new", {}, "Can't open DOS-file 'SRC.BIN'", true},
        {"/d/new", {"-f12345"}, MODE_OPTION_MESSAGE},
        {"/d/new", {"-f9"}, MODE_OPTION_MESSAGE},
        {"/d/new", {"-u70000"}, UID_OPTION_MESSAGE_16},  // 16 bits on revision 0
        {"/d/new", {"-u4294967295"}, UID_OPTION_MESSAGE},
        {"/d/new", {"-g-1"}, GID_OPTION_MESSAGE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target + (r.options.empty() ? "" : " " + r.options[0]));
        // "ln" is a link to a name that does not exist: it still exists itself.
        put_fixture f("mkdir d\ncd d\nwrite /dev/null f\nsymlink ln /d/missing\nwrite /dev/null SRC.BIN\n");
        const std::vector<uint8_t> before = f.m.volume_bytes();
        if (r.no_source) {
            f.plat().files.clear();
            run_settings& s = f.ctx().settings;
            s.operating_mode = MODE_WRITE;
            s.write_action = WRITE_COPY;
            s.quiet = 1;
            s.source_name = "SRC.BIN";
            s.target_name = r.target;
            s.args = {"xtls", "-WRITE", "-copy", "SRC.BIN", r.target};
            try {
                f.status = copy_in(f.ctx());
            } catch (const process_exit& e) {
                f.status = e.status;
            }
        } else {
            f.put(pattern_bytes(100), r.target, r.options);
        }
        EXPECT_EQ(f.status, -1);
        EXPECT_EQ(f.plat().stdout_text, r.message);
        EXPECT_EQ(f.m.volume_bytes(), before);
    }
}

// An existing directory as the destination, named with or without its
// "/", takes the file under the source's own name, as cp puts it there.
TEST(CopyIn, ADirectoryTakesTheFileUnderTheSourcesName) {
    for (const char* target : {"/d", "/d/", "/"}) {
        SCOPED_TRACE(target);
        put_fixture f;
        const std::vector<uint8_t> data = pattern_bytes(3000);
        ASSERT_EQ(f.put(data, target), 0) << f.plat().stdout_text;
        const std::string made = std::string(target) + (std::string(target).back() == '/' ? "" : "/") + "SRC.BIN";
        EXPECT_EQ(f.dump(made), data);
        EXPECT_EQ(f.ctx().settings.path_copy, made);
        f.expect_consistent();
    }
}

TEST(CopyIn, OptionsSetModeOwnerAndGroup) {
    struct row {
        std::vector<std::string> options;
        uint16_t mode, uid, gid;
    };
    const std::vector<row> rows = {
        {{}, 0x81A4, 0, 0},
        {{"-f644"}, 0x81A4, 0, 0},
        {{"-f4755"}, 0x89ED, 0, 0},
        {{"-f0"}, 0x8000, 0, 0},
        {{"-u1000", "-g100"}, 0x81A4, 1000, 100},
        {{"-f600", "-u5", "-u65535"}, 0x8180, 65535, 0},  // the later option wins
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.options.empty() ? "none" : r.options[0]);
        put_fixture f;
        ASSERT_EQ(f.put(pattern_bytes(10), "/d/new", r.options), 0) << f.plat().stdout_text;
        const ext2_inode i = f.inode(NEW_INODE);
        EXPECT_EQ(i.i_mode, r.mode);
        EXPECT_EQ(i.i_uid, r.uid);
        EXPECT_EQ(i.i_gid, r.gid);
    }
}

TEST(CopyIn, TheLowestFreeInodeAndTheRootDirectory) {
    put_fixture f("mkdir d\nwrite /dev/null a\nwrite /dev/null b\nrm a\n");
    ASSERT_EQ(f.put(pattern_bytes(5), "/top"), 0) << f.plat().stdout_text;
    EXPECT_EQ(f.inode(13).i_size, 5u);  // a's inode, freed again
    EXPECT_EQ(f.dump("/top"), pattern_bytes(5));
    f.expect_consistent();
}

TEST(CopyIn, AnInodeBitmapWithoutAFreeBitIsRefused) {
    // 16 inodes, all in use, while the superblock is made to count some free.
    std::string fill;
    for (int k = 0; k < 4; ++k) fill += "write /dev/null f" + std::to_string(k) + "\n";
    put_fixture f("mkdir d\n" + fill, true, 1024, std::string(OLD) + " -N 16");
    run_context& ctx = f.ctx();
    ASSERT_EQ(ctx.volume.super.s_inodes_count, 16u);
    ASSERT_EQ(ctx.volume.super.s_free_inodes_count, 0u);
    ctx.volume.super.s_free_inodes_count = 3;
    ctx.volume.groups[0].bg_free_inodes_count = 3;
    const std::vector<uint8_t> before = f.m.volume_bytes();
    EXPECT_EQ(f.put(pattern_bytes(5), "/d/new"), -1);
    EXPECT_EQ(f.plat().stdout_text, "No free inode found in the inode bitmap, though 3 are counted free\n");
    EXPECT_EQ(f.m.volume_bytes(), before);
}

// A directory block with no room for any entry: ".", "..", three entries of
// 252 bytes and one of 244, each exactly its own size.
std::vector<uint8_t> full_first_block(uint32_t dir) {
    std::vector<uint8_t> b(BS, 0);
    const auto put = [&](uint32_t at, uint32_t inode, uint16_t rec_len, const std::string& name) {
        put_le32(&b[at], inode);
        put_le16(&b[at + 4], rec_len);
        put_le16(&b[at + 6], static_cast<uint16_t>(name.size()));
        std::copy(name.begin(), name.end(), b.begin() + at + 8);
    };
    put(0, dir, 12, ".");
    put(12, 2, 12, "..");
    put(24, 13, 252, std::string(241, 'a'));
    put(276, 14, 252, std::string(241, 'b'));
    put(528, 15, 252, std::string(241, 'c'));
    put(780, 16, 244, std::string(232, 'z'));
    return b;
}

TEST(CopyIn, AFullDirectoryGrowsOrTheCopyIsRefused) {
    // Four real files whose names fill /d's block exactly.
    const std::string files = "mkdir d\ncd d\nwrite /dev/null " + std::string(241, 'a') + "\nwrite /dev/null " +
                              std::string(241, 'b') + "\nwrite /dev/null " + std::string(241, 'c') +
                              "\nwrite /dev/null " + std::string(232, 'z') + "\n";
    put_fixture f(files, true, 1024);
    const ext2_inode dir = f.inode(12);
    ASSERT_EQ(writedisk(f.ctx(), full_first_block(12).data(), static_cast<byte_location>(dir.i_block[0]) * BS, BS),
              static_cast<int32_t>(BS));
    f.expect_consistent();
    const std::vector<uint8_t> full = f.m.volume_bytes();
    const uint32_t free = f.ctx().volume.super.s_free_blocks_count;

    ASSERT_EQ(f.put(pattern_bytes(3 * BS), "/d/new"), 0) << f.plat().stdout_text;
    EXPECT_EQ(f.inode(12).i_size, 2 * BS);
    EXPECT_EQ(f.disk_super().s_free_blocks_count, free - 4);
    EXPECT_EQ(f.dump("/d/new"), pattern_bytes(3 * BS));
    f.expect_consistent();

    // The same directory on a volume with room for the file's blocks but
    // not for the directory's.
    put_fixture g(full);
    uint64_t fitting = 0;
    for (uint64_t d = 1; d < free; ++d) {
        if (d + *map_blocks_for(d, 256) == free) fitting = d;
    }
    ASSERT_NE(fitting, 0u);
    EXPECT_EQ(g.put(pattern_bytes(fitting * BS), "/d/new"), -1);
    EXPECT_EQ(g.plat().stdout_text, DISK_FULL);
    EXPECT_EQ(g.m.volume_bytes(), full);
}

// The command itself already writes today's layouts correctly (file-type
// entries, 256-byte inodes, blocks of 2 and 4 KiB, first data block 0); the
// volume gate of the front end decides whether it is let near them.
TEST(CopyIn, TodaysLayoutsComeOutClean) {
    std::string many = "mkdir d\ncd d\n";
    for (int k = 0; k < 150; ++k) many += "write /dev/null a_longer_file_name_" + std::to_string(k) + "\n";
    const struct {
        const char* options;
        uint32_t kib;
    } layouts[] = {{"-b 4096 -I 256 -O filetype,sparse_super", 65536}, {"-b 2048 -O filetype", 32768}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.options);
        put_fixture f(many, true, layout.kib, layout.options);
        const std::vector<uint8_t> data = pattern_bytes(200000);
        ASSERT_EQ(f.put(data, "/d/new"), 0) << f.plat().stdout_text;
        EXPECT_EQ(f.dump("/d/new"), data);
        EXPECT_NE(f.debugfs("ls -l /d").find("100644 (1)"), std::string::npos);  // a regular file's type byte
        f.expect_consistent();
    }
}

}  // namespace
}  // namespace xtls

namespace xtls {
namespace {

// Blocks of zeros stay holes, found by reading or, where the host knows its
// holes, passed over unread; only the data blocks and the map blocks that
// list them are taken.
TEST(CopyIn, BlocksOfZerosStayHoles) {
    const auto source = [](std::vector<std::pair<size_t, std::string>> parts, size_t size) {
        std::vector<uint8_t> bytes(size, 0);
        for (const auto& [at, text] : parts) std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t data_blocks, map_blocks;
        bool hole_at_a_chunk = false;  // a hole where a chunk of 48 blocks starts: passed over unread
    };
    const std::vector<row> rows = {
        {"zeros between data", source({{0, std::string(1024, 'a')}, {5120, std::string(1024, 'b')}}, 6144), 2, 0},
        {"a hole to the end", source({{0, "a"}}, 70 * 1024), 1, 0, true},
        {"nothing but zeros", source({}, 100 * 1024), 0, 0, true},
        {"a zero tail in the last block", source({{0, std::string(1024, 'a')}}, 1034), 1, 0},
        {"the single map skipped", source({{0, "a"}, {300 * 1024, "b"}}, 300 * 1024 + 10), 2, 2, true},
        {"a map1 of the double map skipped", source({{0, "x"}, {268 * 1024 + 5, "y"}, {600 * 1024, "z"}}, 600 * 1024 + 1),
         3, 3, true},
    };
    for (const bool host_knows_holes : {false, true}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (host_knows_holes ? ", holes known" : ", holes read"));
            put_fixture f;
            f.plat().files_have_holes = host_knows_holes;
            const uint32_t free_before = f.disk_super().s_free_blocks_count;
            ASSERT_EQ(f.put(r.bytes, "/d/new"), 0) << f.plat().stdout_text;
            const ext2_inode i = f.inode(NEW_INODE);
            EXPECT_EQ(i.i_size, r.bytes.size());
            EXPECT_EQ(i.i_blocks, 2 * (r.data_blocks + r.map_blocks));
            EXPECT_EQ(f.disk_super().s_free_blocks_count, free_before - r.data_blocks - r.map_blocks);
            EXPECT_EQ(f.dump("/d/new"), r.bytes);
            EXPECT_EQ(f.plat().skipped_holes.empty(), !(host_knows_holes && r.hole_at_a_chunk));
            f.expect_consistent();
        }
    }
}

}  // namespace
}  // namespace xtls
