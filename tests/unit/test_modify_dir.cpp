// Adding and removing directory entries on real revision-0 volumes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dir/modify_dir.h"
#include "dir/search_dir.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/block_map.h"
#include "ext2/checksums.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "dir_volumes.h"
#include "image_fixture.h"
#include "whole_run.h"

namespace xtls {
namespace {

using test::make_volume;
using test::mount_volume;
using test::mounted_volume;

constexpr uint32_t BS = 1024;
constexpr uint32_t SOME_FILE = 13;  // the first file made after /d (inode 12)

struct entry_spec {
    uint32_t inode;
    uint16_t rec_len;
    std::string name;
};

// One directory block laid out from entries (rec_len as given).
std::vector<uint8_t> block_of(const std::vector<entry_spec>& entries) {
    std::vector<uint8_t> b(BS, 0);
    uint32_t at = 0;
    for (const auto& e : entries) {
        put_le32(&b[at], e.inode);
        put_le16(&b[at + 4], e.rec_len);
        put_le16(&b[at + 6], static_cast<uint16_t>(e.name.size()));
        std::copy(e.name.begin(), e.name.end(), b.begin() + at + 8);
        at += e.rec_len;
    }
    EXPECT_EQ(at, BS);
    return b;
}

// Entries whose rec_len is exactly their own size leave no room anywhere:
// 12 + 12 + 3 x 252 + 244 = 1024.
std::vector<uint8_t> full_block(uint32_t dir, bool first) {
    std::vector<entry_spec> e;
    if (first) {
        e = {{dir, 12, "."}, {2, 12, ".."}};
    } else {
        e = {{SOME_FILE, 12, "x"}, {SOME_FILE, 12, "y"}};
    }
    for (char c : std::string("abc")) e.push_back({SOME_FILE, 252, std::string(240, c) + std::to_string(first)});
    e.push_back({SOME_FILE, 244, std::string(232, 'z')});
    return block_of(e);
}

// A mounted volume with directory /d, and ways to look at it.
struct dir_volume {
    mounted_volume m;
    uint32_t dir = 0;

    explicit dir_volume(const std::string& debugfs = "mkdir d\n", bool hard_disk = true,
                        const std::string& mke2fs_options = "-r 0 -b 1024 -O none")
        : m(mount_volume(make_volume(1024, mke2fs_options, debugfs), hard_disk)) {
        std::string found;
        dir = search_dir(ctx(), load(EXT2_ROOT_INODE), "d", found, SEARCH_FIRST);
        search_dir(ctx(), nullptr, nullptr, found, SEARCH_RELEASE);
        EXPECT_NE(dir, 0u);
    }
    run_context& ctx() { return *m.ctx; }
    ext2_inode* load(uint32_t n) {
        ext2_inode* i = load_inode(ctx(), n);
        EXPECT_NE(i, nullptr) << m.plat->stdout_text;
        return i;
    }
    ext2_inode inode() { return *load(dir); }
    uint32_t block_number(uint32_t k) {
        const ext2_inode d = inode();
        std::optional<uint32_t> b = block_list(ctx(), &d);
        for (uint32_t i = 0; i < k && b; ++i) b = block_list(ctx(), nullptr);
        return b.value_or(0);
    }
    std::vector<uint8_t> block(uint32_t k) {
        std::vector<uint8_t> data(BS);
        EXPECT_EQ(readdisk(ctx(), data.data(), static_cast<byte_location>(block_number(k)) * BS, BS), BS);
        return data;
    }
    void put_block(uint32_t k, const std::vector<uint8_t>& data) {
        EXPECT_EQ(writedisk(ctx(), data.data(), static_cast<byte_location>(block_number(k)) * BS, BS),
                  static_cast<int32_t>(BS));
    }
    // Runs modify_dir on /d; the status when the process ends.
    std::optional<int> run(uint16_t op, const std::string& name, uint32_t& result,
                           uint32_t new_inode = SOME_FILE) {
        dir_entry_record e;
        e.inode = new_inode;
        e.name = op == DIR_ADD ? name : "";
        e.file_type = 1;  // a regular file, on volumes that keep types
        try {
            result = modify_dir(ctx(), inode(), dir, op == DIR_ADD ? "" : name, e, op);
        } catch (const process_exit& x) {
            return x.status;
        }
        return std::nullopt;
    }
    uint32_t add(const std::string& name, uint32_t new_inode = SOME_FILE) {
        uint32_t r = 99;
        EXPECT_FALSE(run(DIR_ADD, name, r, new_inode));
        return r;
    }
    uint32_t remove(const std::string& name) {
        uint32_t r = 99;
        EXPECT_FALSE(run(DIR_REMOVE, name, r));
        return r;
    }
    // Writes everything back and lets e2fsck judge the volume.
    void expect_consistent() {
        modifyBlockBitmap(ctx(), 0, BITMAP_WRITE_BACK);
        write_groups(ctx());
        EXPECT_EQ(write_super(ctx()), 1);
        test::temp_dir tmp;
        test::write_bytes(tmp.file("v.img"), m.volume_bytes());
        test::run_shell("e2fsck -fn '" + tmp.file("v.img") + "'");
    }
};

uint16_t rec_len_at(const std::vector<uint8_t>& b, uint32_t at) { return get_le16(&b[at + 4]); }

TEST(ModifyDir, AddSplitsDotDotAndRemoveMergesBack) {
    dir_volume v;
    const std::vector<uint8_t> before = v.block(0);
    ASSERT_EQ(rec_len_at(before, 12), 1012);
    const size_t writes = v.m.plat->count_requests('w');
    const ext2_inode old = v.inode();
    ASSERT_NE(old.i_mtime, 1234567u);

    v.m.plat->now = 1234567;
    EXPECT_EQ(v.add("file1"), 0u);
    std::vector<uint8_t> b = v.block(0);
    EXPECT_EQ(rec_len_at(b, 12), 12);
    EXPECT_EQ(get_le32(&b[24]), SOME_FILE);
    EXPECT_EQ(rec_len_at(b, 24), 1000);
    EXPECT_EQ(get_le16(&b[30]), 5);  // 16-bit name_len: byte 7 stays 0
    EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 37), "file1");
    // The directory's inode (its times), then the changed block only.
    EXPECT_EQ(v.m.plat->count_requests('w') - writes, 2u);
    ext2_inode now = v.inode();
    EXPECT_EQ(now.i_mtime, 1234567u);
    EXPECT_EQ(now.i_ctime, 1234567u);
    EXPECT_EQ(now.i_atime, old.i_atime);  // nothing else of the inode changes
    now.i_mtime = old.i_mtime;
    now.i_ctime = old.i_ctime;
    std::array<uint8_t, INODE_RECORD_SIZE> a{}, b_old{};
    encode_inode(now, a.data());
    encode_inode(old, b_old.data());
    EXPECT_EQ(a, b_old);

    v.m.plat->now = 2345678;
    EXPECT_EQ(v.remove("file1"), SOME_FILE);
    EXPECT_EQ(v.inode().i_mtime, 2345678u);
    EXPECT_EQ(v.inode().i_ctime, 2345678u);
    b = v.block(0);
    EXPECT_EQ(rec_len_at(b, 12), 1012);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 37), std::vector<uint8_t>(13, 0));
    EXPECT_EQ(b, before);
}

TEST(ModifyDir, AnExactFitIsPassedOver) {
    dir_volume v;
    const uint32_t d = v.dir;
    v.put_block(0, block_of({{d, 12, "."}, {2, 12, ".."}, {11, 28, "a"}, {11, 32, "b"}, {11, 940, "z"}}));
    v.add("four");
    const std::vector<uint8_t> b = v.block(0);
    EXPECT_EQ(rec_len_at(b, 24), 28);  // 12 + 16 = 28: no room left over
    EXPECT_EQ(rec_len_at(b, 52), 12);  // "b" shrinks to its own size
    EXPECT_EQ(get_le32(&b[64]), SOME_FILE);
    EXPECT_EQ(rec_len_at(b, 64), 20);
    EXPECT_EQ(rec_len_at(b, 84), 940);
}

TEST(ModifyDir, RemovalComparesNamesExactlyAndRefusesDirectories) {
    dir_volume v("mkdir d\ncd d\nwrite /dev/null a1\nwrite /dev/null ab\nmkdir sub\nsymlink ln /nowhere\n");
    // A pattern is a name like any other: "a?" names no entry.
    EXPECT_EQ(v.remove("a?"), 0u);
    EXPECT_EQ(v.remove("a"), 0u);
    const std::vector<uint8_t> before = v.m.volume_bytes();
    for (const char* dir_name : {".", "..", "sub"}) {
        SCOPED_TRACE(dir_name);
        uint32_t r = 0;
        v.m.plat->stdout_text.clear();
        EXPECT_EQ(v.run(DIR_REMOVE, dir_name, r), -1);
        EXPECT_EQ(v.m.plat->stdout_text, std::string("Cannot delete directory ") + dir_name + "\n");
        EXPECT_EQ(v.m.volume_bytes(), before);
    }
    EXPECT_NE(v.remove("ab"), 0u);
    EXPECT_NE(v.remove("ln"), 0u);  // links may go
    std::string found;
    const ext2_inode d = v.inode();
    EXPECT_NE(search_dir(v.ctx(), &d, "a1", found, SEARCH_FIRST), 0u);
    EXPECT_EQ(search_dir(v.ctx(), &d, "ab", found, SEARCH_FIRST), 0u);
}

TEST(ModifyDir, TheFirstEntryOfALaterBlockBecomesFreeAndIsReused) {
    dir_volume v("mkdir d\ncd d\nexpand_dir .\n");
    const uint32_t d = v.dir;
    v.put_block(0, full_block(d, true));
    v.put_block(1, block_of({{SOME_FILE, 12, "q"}, {SOME_FILE, 1012, "r"}}));
    const std::vector<uint8_t> first = v.block(0);

    EXPECT_EQ(v.remove("q"), SOME_FILE);
    std::vector<uint8_t> b = v.block(1);
    EXPECT_EQ(get_le32(&b[0]), 0u);
    EXPECT_EQ(rec_len_at(b, 0), 12);  // kept, not merged across the block boundary
    EXPECT_EQ(v.block(0), first);

    // The free entry holds a new name of up to 4 characters.
    v.add("new", 14);
    b = v.block(1);
    EXPECT_EQ(get_le32(&b[0]), 14u);
    EXPECT_EQ(rec_len_at(b, 0), 12);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 11), "new");
}

TEST(ModifyDir, AFullDirectoryGainsABlock) {
    dir_volume v("mkdir d\ncd d\nwrite /dev/null f\n");
    v.put_block(0, full_block(v.dir, true));
    const ext2_inode before = v.inode();
    const uint32_t free_before = v.ctx().volume.super.s_free_blocks_count;
    const uint32_t group_free_before = v.ctx().volume.groups[0].bg_free_blocks_count;
    const dir_add_plan plan = plan_dir_add(v.ctx(), before, "abc");
    EXPECT_EQ(plan.room, dir_room::needs_block);
    EXPECT_EQ(plan.blocks_needed, 1u);

    // The entry names file f (inode 13), whose own entry the full block
    // replaced, so that e2fsck finds one link to it.
    v.m.plat->now = 1234567;
    v.add("new");
    const ext2_inode after = v.inode();
    EXPECT_EQ(after.i_mtime, 1234567u);  // a grown directory gets its times too
    EXPECT_EQ(after.i_ctime, 1234567u);
    EXPECT_EQ(after.i_size, 2 * BS);
    EXPECT_EQ(after.i_blocks, before.i_blocks + 2);
    EXPECT_NE(after.i_block[1], 0u);
    EXPECT_EQ(v.ctx().volume.super.s_free_blocks_count, free_before - 1);
    EXPECT_EQ(v.ctx().volume.groups[0].bg_free_blocks_count, group_free_before - 1);
    const std::vector<uint8_t> b = v.block(1);
    EXPECT_EQ(get_le32(&b[0]), SOME_FILE);
    EXPECT_EQ(rec_len_at(b, 0), BS);
    EXPECT_EQ(get_le16(&b[6]), 3);
    // The block taken is the lowest free one.
    EXPECT_EQ(modifyBlockBitmap(v.ctx(), after.i_block[1] - 1, BITMAP_TEST), 1);
    // The stand-in entries of the full block go, so that e2fsck judges the
    // new block, the map, the sizes and the counts.
    v.put_block(0, block_of({{v.dir, 12, "."}, {2, 1012, ".."}}));
    v.expect_consistent();
}

TEST(ModifyDir, TheThirteenthBlockBringsTheSingleIndirectBlock) {
    std::string grow = "mkdir d\ncd d\nwrite /dev/null f\n";
    for (int k = 0; k < 11; ++k) grow += "expand_dir .\n";
    dir_volume v(grow);
    ASSERT_EQ(v.inode().i_size, 12 * BS);
    v.put_block(0, full_block(v.dir, true));
    for (uint32_t k = 1; k < 12; ++k) v.put_block(k, full_block(v.dir, false));
    const ext2_inode before = v.inode();
    const dir_add_plan plan = plan_dir_add(v.ctx(), before, "abc");
    EXPECT_EQ(plan.room, dir_room::needs_block);
    EXPECT_EQ(plan.blocks_needed, 2u);
    const uint32_t free_before = v.ctx().volume.super.s_free_blocks_count;

    v.add("new");
    const ext2_inode after = v.inode();
    EXPECT_EQ(after.i_size, 13 * BS);
    EXPECT_EQ(after.i_blocks, before.i_blocks + 4);
    EXPECT_EQ(v.ctx().volume.super.s_free_blocks_count, free_before - 2);
    const uint32_t map = after.i_block[12];
    ASSERT_NE(map, 0u);
    std::vector<uint8_t> m(BS);
    ASSERT_EQ(readdisk(v.ctx(), m.data(), static_cast<byte_location>(map) * BS, BS), BS);
    EXPECT_EQ(get_le32(&m[0]), map + 1);  // the map first, then the block it lists
    EXPECT_EQ(get_le32(&m[4]), 0u);
    const std::vector<uint8_t> b = v.block(12);
    EXPECT_EQ(get_le32(&b[0]), SOME_FILE);
    EXPECT_EQ(rec_len_at(b, 0), BS);

    // Clean out the stand-in names so that e2fsck judges the map and sizes.
    v.put_block(0, block_of({{v.dir, 12, "."}, {2, 1012, ".."}}));
    for (uint32_t k = 1; k < 12; ++k) v.put_block(k, block_of({{0, 1024, ""}}));
    v.expect_consistent();
}

// A volume without dir_index: a directory flagged as indexed there is
// changed as a plain one and loses the flag.
TEST(ModifyDir, TheIndexFlagIsClearedByEveryChangeWithoutDirIndex) {
    dir_volume v("mkdir d\ncd d\nwrite /dev/null gone\ncd /\nset_inode_field d flags 0x1000\n");
    ASSERT_EQ(v.inode().i_flags & EXT2_INDEX_FL, EXT2_INDEX_FL);
    v.add("x");
    EXPECT_EQ(v.inode().i_flags & EXT2_INDEX_FL, 0u);

    ext2_inode flagged = v.inode();
    flagged.i_flags |= EXT2_INDEX_FL;
    ASSERT_EQ(store_inode(v.ctx(), v.dir, flagged), 0);
    EXPECT_NE(v.remove("gone"), 0u);
    EXPECT_EQ(v.inode().i_flags & EXT2_INDEX_FL, 0u);
}

TEST(ModifyDir, ANameThatIsThereIsNotAddedTwice) {
    dir_volume v("mkdir d\ncd d\nwrite /dev/null twice\n");
    const std::vector<uint8_t> before = v.m.volume_bytes();
    uint32_t r = 0;
    EXPECT_EQ(v.run(DIR_ADD, "twice", r), -1);
    EXPECT_EQ(v.m.plat->stdout_text, "Directory entry 'twice' exists already\n");
    EXPECT_EQ(v.m.volume_bytes(), before);
}

TEST(ModifyDir, OtherOperationsChangeNothing) {
    dir_volume v;
    const std::vector<uint8_t> before = v.m.volume_bytes();
    uint32_t r = 99;
    EXPECT_FALSE(v.run(7, "x", r));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(v.m.volume_bytes(), before);
}

// ext4: a block of a metadata_csum volume ends in its checksum entry (12
// bytes, inode 0), which looks like a free entry of a 1-character name's
// size: the new entry goes into a new block instead, itself closed by a
// checksum entry, and every block written carries a valid checksum.
TEST(ModifyDir, OnChecksummedVolumesTheTailIsNeverTakenAndEveryBlockIsSigned) {
    // Without dir_index, so that the directory grows by a plain block.
    dir_volume v("mkdir d\n", true, "-b 1024 -I 256 -O extent,metadata_csum,filetype,^dir_index");
    const ext2_inode d = v.inode();
    ASSERT_NE(d.i_flags & EXT4_EXTENTS_FL, 0u);
    const volume_checksums& cs = v.ctx().volume.checksums;
    // ".", "..", three entries of 252 bytes and one of 232: 1012 bytes
    // without room, then the checksum entry.
    std::vector<uint8_t> full(BS, 0);
    uint32_t at = 0;
    const auto put = [&](uint32_t inode, uint16_t rec_len, const std::string& name) {
        put_le32(&full[at], inode);
        put_le16(&full[at + 4], rec_len);
        full[at + 6] = static_cast<uint8_t>(name.size());
        std::copy(name.begin(), name.end(), full.begin() + at + 8);
        at += rec_len;
    };
    put(v.dir, 12, ".");
    put(EXT2_ROOT_INODE, 12, "..");
    for (char c : std::string("abc")) put(11, 252, std::string(240, c));
    put(11, 232, std::string(220, 'z'));
    ASSERT_EQ(at, BS - DIR_TAIL_SIZE);
    put_le16(&full[at + 4], DIR_TAIL_SIZE);
    full[at + 7] = 0xDE;
    ASSERT_TRUE(sign_dir_block(cs, v.dir, d.i_generation, full.data()));
    v.put_block(0, full);

    const dir_add_plan plan = plan_dir_add(v.ctx(), d, "a");
    EXPECT_EQ(plan.room, dir_room::needs_block);
    EXPECT_EQ(plan.blocks_needed, 1u);
    EXPECT_EQ(v.add("a"), 0u);
    EXPECT_EQ(v.add("b"), 0u);  // into the new block, which is signed again
    EXPECT_EQ(v.block(0), full);
    const ext2_inode after = v.inode();
    EXPECT_EQ(after.i_size, 2 * BS);
    EXPECT_EQ(after.i_blocks, 2 * BS / 512);
    const std::vector<uint8_t> added = v.block(1);
    EXPECT_TRUE(dir_leaf_has_tail(cs, added.data()));
    EXPECT_TRUE(dir_block_checksum_ok(cs, v.dir, after.i_generation, added.data()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&added[8]), 1), "a");
    EXPECT_EQ(rec_len_at(added, 0) + rec_len_at(added, rec_len_at(added, 0)), BS - DIR_TAIL_SIZE);
}

// An inline directory keeps its entries in the 56 bytes of i_block behind
// the parent's number: they are removed (the first one becomes a free
// entry, a later one is spanned by the one before) and added there, and a
// name without room moves the directory to a block.
TEST(ModifyDir, InlineDirectoriesChangeInTheInode) {
    dir_volume v("mkdir d\nwrite /dev/null d/1\nwrite /dev/null d/2\nwrite /dev/null d/3\n", true,
                 "-b 1024 -I 256 -O extent,inline_data,ext_attr,filetype");
    ASSERT_NE(v.inode().i_flags & EXT4_INLINE_DATA_FL, 0u);
    const auto present = [&](const std::string& name) {
        std::string found;
        const uint32_t n = search_dir(v.ctx(), v.load(v.dir), name.c_str(), found, SEARCH_FIRST);
        search_dir(v.ctx(), nullptr, nullptr, found, SEARCH_RELEASE);
        return n != 0;
    };
    std::vector<uint32_t> removed;
    for (const char* name : {"1", "3"}) {
        removed.push_back(v.remove(name));
        EXPECT_NE(removed.back(), 0u) << name;
        EXPECT_FALSE(present(name)) << name;
    }
    EXPECT_TRUE(present("2"));
    // The removed files come back under new names.
    for (const uint32_t inode : removed) {
        // (Appended, not "y" + ...: GCC 12 reports a false -Wrestrict there at -O3.)
        std::string name = "y";
        name += std::to_string(inode);
        EXPECT_EQ(plan_dir_add(v.ctx(), v.inode(), name).room, dir_room::fits);
        EXPECT_EQ(v.add(name, inode), 0u);
        EXPECT_TRUE(present(name));
    }
    // A name the inode cannot hold moves the directory to a block of its
    // own, an extent on this volume, every name kept.
    const std::string longer(40, 'n');
    const dir_add_plan full = plan_dir_add(v.ctx(), v.inode(), longer);
    EXPECT_EQ(full.room, dir_room::needs_block);
    EXPECT_EQ(full.blocks_needed, 1u);
    const uint32_t free_before = v.ctx().volume.super.s_free_blocks_count;
    const uint32_t two = v.remove("2");  // its file takes the long name
    EXPECT_EQ(v.add(longer, two), 0u);
    const ext2_inode moved = v.inode();
    EXPECT_EQ(moved.i_flags & (EXT4_INLINE_DATA_FL | EXT4_EXTENTS_FL), EXT4_EXTENTS_FL);
    EXPECT_EQ(moved.i_size, BS);
    EXPECT_EQ(v.ctx().volume.super.s_free_blocks_count, free_before - 1);
    for (const uint32_t inode : removed) EXPECT_TRUE(present("y" + std::to_string(inode))) << inode;
    EXPECT_TRUE(present(longer));
    v.expect_consistent();
}

// A block-mapped directory past its single indirect block: the double
// indirect block and its first map block come with the new block, each
// named only after it is written.
TEST(ModifyDir, ABlockMappedDirectoryReachesItsDoubleIndirectBlock) {
    std::string grow = "mkdir d\ncd d\nwrite /dev/null f\n";
    for (int k = 0; k < 12 + 256 - 1; ++k) grow += "expand_dir .\n";
    dir_volume v(grow);
    ASSERT_EQ(v.inode().i_size, 268 * BS);
    v.put_block(0, full_block(v.dir, true));
    for (uint32_t k = 1; k < 268; ++k) v.put_block(k, full_block(v.dir, false));
    const ext2_inode before = v.inode();
    const dir_add_plan plan = plan_dir_add(v.ctx(), before, "abc");
    EXPECT_EQ(plan.room, dir_room::needs_block);
    EXPECT_EQ(plan.blocks_needed, 3u);
    const uint32_t free_before = v.ctx().volume.super.s_free_blocks_count;

    v.add("new");
    const ext2_inode after = v.inode();
    EXPECT_EQ(after.i_size, 269 * BS);
    EXPECT_EQ(after.i_blocks, before.i_blocks + 6);
    EXPECT_EQ(v.ctx().volume.super.s_free_blocks_count, free_before - 3);
    const uint32_t double_map = after.i_block[13];
    ASSERT_NE(double_map, 0u);
    std::vector<uint8_t> m(BS);
    ASSERT_EQ(readdisk(v.ctx(), m.data(), static_cast<byte_location>(double_map) * BS, BS), BS);
    const uint32_t map1 = get_le32(&m[0]);
    EXPECT_EQ(get_le32(&m[4]), 0u);
    ASSERT_EQ(readdisk(v.ctx(), m.data(), static_cast<byte_location>(map1) * BS, BS), BS);
    EXPECT_EQ(get_le32(&m[0]), v.block_number(268));
    const std::vector<uint8_t> b = v.block(268);
    EXPECT_EQ(get_le32(&b[0]), SOME_FILE);
    EXPECT_EQ(rec_len_at(b, 0), BS);
}

// A crafted index whose every block on the way is full: the root (124 of
// 124) names one node (127 of 127), which names one full leaf. Without
// large_dir Linux refuses a third level and so does the plan; with it the
// root's entries move into a new node, that node's full child is split,
// then the leaf: three new blocks, and the name is found through the index.
TEST(ModifyDir, AFullIndexGetsAThirdLevelOnlyOnLargeDirVolumes) {
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "large_dir" : "no large_dir");
        dir_volume v("mkdir d\ncd d\nwrite /dev/null f\nexpand_dir .\nexpand_dir .\n", true,
                     large ? "-b 1024 -O dir_index,filetype,large_dir" : "-b 1024 -O dir_index,filetype");
        ASSERT_EQ(v.inode().i_size, 3 * BS);
        std::vector<uint8_t> root = block_of({{v.dir, 12, "."}, {2, 1012, ".."}});
        root[6] = 1, root[7] = 2, root[18] = 2, root[19] = 2;  // name lengths and types, filetype layout
        root[0x1C] = 1;   // half MD4
        root[0x1D] = 8;   // info length
        root[0x1E] = 1;   // one indirect level
        put_le16(&root[0x20], 124);
        put_le16(&root[0x22], 124);
        // Every hash 0: whatever a name hashes to, its way ends in the last
        // entry of each block, and an entry added behind it keeps the order.
        for (uint32_t k = 0; k < 124; ++k) put_le32(&root[0x24 + 8 * k], 1);
        std::vector<uint8_t> node(BS, 0);
        put_le16(&node[4], BS);
        put_le16(&node[8], 127);
        put_le16(&node[10], 127);
        for (uint32_t k = 0; k < 127; ++k) put_le32(&node[12 + 8 * k], 2);
        std::vector<uint8_t> leaf = full_block(v.dir, false);
        for (uint32_t at = 0; at < BS; at += get_le16(&leaf[at + 4])) leaf[at + 7] = 1;  // regular files
        v.put_block(0, root);
        v.put_block(1, node);
        v.put_block(2, leaf);
        ext2_inode flagged = v.inode();
        flagged.i_flags |= EXT2_INDEX_FL;
        ASSERT_EQ(store_inode(v.ctx(), v.dir, flagged), 0);

        const dir_add_plan plan = plan_dir_add(v.ctx(), v.inode(), "new");
        if (!large) {
            EXPECT_EQ(plan.room, dir_room::cannot_grow);
            EXPECT_STREQ(plan.reason, "its hash index is full");
            uint32_t r = 0;
            EXPECT_EQ(v.run(DIR_ADD, "new", r), -1);
            EXPECT_EQ(v.block(0), root);
            continue;
        }
        EXPECT_EQ(plan.room, dir_room::needs_block);
        EXPECT_EQ(plan.blocks_needed, 3u);
        v.add("new");
        EXPECT_EQ(v.inode().i_size, 6 * BS);
        const std::vector<uint8_t> after = v.block(0);
        EXPECT_EQ(after[0x1E], 2);                  // two indirect levels
        EXPECT_EQ(get_le16(&after[0x22]), 1);       // the root names one node
        EXPECT_EQ(get_le32(&after[0x24]), 3u);      // the first new block
        const std::vector<uint8_t> moved = v.block(3);
        EXPECT_EQ(get_le16(&moved[8]), 127);        // a node's limit
        EXPECT_EQ(get_le16(&moved[10]), 125);       // the root's 124 entries and the split-off node
        const std::vector<uint8_t> halved = v.block(1);
        EXPECT_EQ(get_le16(&halved[10]) + get_le16(&v.block(4)[10]), 128);  // 127 and the new leaf
        std::string found;
        EXPECT_EQ(search_dir(v.ctx(), v.load(v.dir), "new", found, SEARCH_FIRST), SOME_FILE);
        search_dir(v.ctx(), nullptr, nullptr, found, SEARCH_RELEASE);
    }
}

// A damaged index is given up by clearing the directory's flag; on a
// metadata_csum volume that would leave index blocks without a leaf
// checksum, so both changes are refused before anything is written.
TEST(ModifyDir, ADamagedIndexOnAChecksummedVolumeRefusesTheChange) {
    std::string commands = "mkdir d\n";
    for (int k = 0; k < 120; ++k) commands += "write /dev/null d/f" + std::to_string(1000 + k) + "\n";
    std::vector<uint8_t> volume = make_volume(2048, "-b 1024 -I 256 -O metadata_csum,dir_index,filetype", commands);
    test::temp_dir dir;
    const std::string image = dir.file("v.img");
    test::write_bytes(image, volume);
    test::run_shell("e2fsck -fyD '" + image + "' >/dev/null 2>&1; e2fsck -fn '" + image + "' >/dev/null 2>&1");
    const std::string stat = test::run_shell("debugfs -R 'stat d' '" + image + "' 2>/dev/null");
    ASSERT_NE(stat.find("Flags: 0x1000"), std::string::npos) << stat;  // indexed
    const auto number_after = [&](const std::string& text, const std::string& label) -> uint32_t {
        const size_t at = text.find(label);
        if (at == std::string::npos || at + label.size() >= text.size()) {
            ADD_FAILURE() << "no number after '" << label << "' in: " << text;
            return 0;
        }
        return static_cast<uint32_t>(std::stoul(text.substr(at + label.size())));
    };
    const uint32_t inode = number_after(stat, "Inode: ");
    const uint32_t generation = number_after(stat, "Generation: ");
    // The last line: debugfs names itself first.
    const std::string bmap = test::run_shell("debugfs -R 'bmap d 0' '" + image + "'");
    const uint32_t root = number_after(bmap.substr(bmap.find_last_of('\n', bmap.size() - 2) + 1), "");
    volume = test::read_bytes(image);
    uint8_t* block = volume.data() + static_cast<size_t>(root) * BS;
    block[0x1E] = 7;  // indirect levels: more than any index has
    ASSERT_TRUE(sign_dir_block(checksums_of_super(volume.data() + EXT2_SUPER_OFFSET), inode, generation, block));

    test::scripted_machine m(volume);
    m.plat.files["a.txt"] = std::vector<uint8_t>{'x'};
    EXPECT_EQ(m.run_argv({"xtput", "-q", "a.txt", "/d/new"}), -1);
    EXPECT_EQ(m.plat.stdout_text,
              "No room for a new entry in the directory: its hash index is damaged (e2fsck -fD rebuilds it)\n");
    EXPECT_EQ(m.run_argv({"xtrm", "-q", "/d/f1005"}), -1);
    EXPECT_EQ(m.plat.stdout_text,
              "Cannot remove 'f1005' from the directory: its hash index is damaged (e2fsck -fD rebuilds it)\n");
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_EQ(m.volume(), volume);
}

// add_entries leaves each kind of directory exactly as the same entries
// added one by one with modify_dir leave it, growing it on the way (new
// blocks; a block that fills becoming indexed and its leaves split; an
// inline directory moving to a block); and it refuses a name that is
// there already, or twice among the entries.
TEST(ModifyDir, AddEntriesLeavesWhatAddsOneByOneLeave) {
    constexpr int COUNT = 300;
    std::string commands = "mkdir d\nwrite /dev/null d/there\nmkdir s\n";
    for (int k = 0; k < COUNT; ++k) commands += "write /dev/null s/f" + std::to_string(k) + "\n";
    for (const char* options : {"-r 0 -b 1024 -O none", "-b 1024 -I 256 -N 512 -O metadata_csum,dir_index,filetype",
                                "-b 1024 -I 256 -N 512 -O extent,inline_data,ext_attr,filetype,dir_index"}) {
        SCOPED_TRACE(options);
        const std::vector<uint8_t> volume = make_volume(4096, options, commands);
        mounted_volume one = mount_volume(volume), batch = mount_volume(volume);
        run_context& a = *one.ctx;
        run_context& b = *batch.ctx;
        std::string found;
        const uint32_t d = search_dir(a, load_inode(a, EXT2_ROOT_INODE), "d", found, SEARCH_FIRST);
        search_dir(a, nullptr, nullptr, found, SEARCH_RELEASE);
        ASSERT_NE(d, 0u);
        std::vector<dir_entry_record> entries(COUNT);
        for (int k = 0; k < COUNT; ++k) {
            entries[k].name = "an-entry-of-some-length-" + std::to_string(k);
            entries[k].inode = static_cast<uint32_t>(SOME_FILE + 2 + k);  // s/fK (d/there 13, s 14)
            entries[k].file_type = 1;
        }
        for (const dir_entry_record& e : entries) modify_dir(a, *load_inode(a, d), d, "", e, DIR_ADD);
        add_entries(b, d, entries);
        // Each file has its second name now: its links count says so.
        for (run_context* ctx : {&a, &b}) {
            for (const dir_entry_record& e : entries) {
                ext2_inode inode = *load_inode(*ctx, e.inode);
                ++inode.i_links_count;
                ASSERT_EQ(store_inode(*ctx, e.inode, inode), 0);
            }
            modifyBlockBitmap(*ctx, 0, BITMAP_WRITE_BACK);
            write_groups(*ctx);
            ASSERT_EQ(write_super(*ctx), 1);
        }
        const std::vector<uint8_t> after = batch.volume_bytes();
        EXPECT_TRUE(one.volume_bytes() == after);
        EXPECT_GT(load_inode(b, d)->i_size, 4 * BS);
        if (std::string(options).find("dir_index") != std::string::npos) {
            EXPECT_NE(load_inode(b, d)->i_flags & EXT2_INDEX_FL, 0u);
        }
        EXPECT_EQ(test::debugfs_names(after, "/d").size(), COUNT + 3u);
        test::temp_dir tmp;
        test::write_bytes(tmp.file("v.img"), after);
        test::run_shell("e2fsck -fn '" + tmp.file("v.img") + "'");

        for (const std::vector<std::string>& names : {std::vector<std::string>{"new", "there"},
                                                      std::vector<std::string>{"twice", "twice"}}) {
            std::vector<dir_entry_record> refused(2);
            for (size_t k = 0; k < 2; ++k) {
                refused[k].name = names[k];
                refused[k].inode = SOME_FILE;
            }
            batch.plat->stdout_text.clear();
            try {
                add_entries(b, d, refused);
                ADD_FAILURE() << names[1] << " was added";
            } catch (const process_exit& x) {
                EXPECT_EQ(x.status, -1);
            }
            EXPECT_EQ(batch.plat->stdout_text, "Directory entry '" + names[1] + "' exists already\n");
        }
    }
}

}  // namespace
}  // namespace xtls
