// Extended attributes and ACLs as the volume stores them: names and their
// indexes, attributes in the inode and in a block, the three ACL forms.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/sector_access.h"
#include "ext2/acl.h"
#include "ext2/checksums.h"
#include "ext2/inode_table.h"
#include "ext2/xattr.h"
#include "image_fixture.h"

namespace xtls {
namespace {

TEST(Acl, TheThreeFormsAgree) {
    const std::vector<acl_entry> acl = {
        {ACL_USER_OBJ, 6, 0xFFFFFFFF}, {ACL_USER, 6, 70000}, {ACL_GROUP_OBJ, 4, 0xFFFFFFFF},
        {ACL_GROUP, 5, 1000},          {ACL_MASK, 7, 0xFFFFFFFF}, {ACL_OTHER, 0, 0xFFFFFFFF}};
    // The volume's form: short entries without an id, full ones with it.
    const std::vector<uint8_t> disk = {1, 0, 0, 0,  1, 0, 6, 0,  2, 0, 6, 0, 0x70, 0x11, 1, 0, 4, 0, 4, 0,
                                       8, 0, 5, 0, 0xE8, 3, 0, 0, 0x10, 0, 7, 0, 0x20, 0, 0, 0};
    EXPECT_EQ(acl_to_disk(acl), disk);
    const auto from_disk = acl_from_disk(disk);
    ASSERT_TRUE(from_disk);
    EXPECT_EQ(acl_to_host(*from_disk), acl_to_host(acl));
    // The host's form: version 2, every entry 8 bytes, -1 where no id.
    const std::vector<uint8_t> host = acl_to_host(acl);
    ASSERT_EQ(host.size(), 4u + 8 * acl.size());
    EXPECT_EQ(host[0], 2);
    EXPECT_EQ((std::vector<uint8_t>(host.begin() + 4, host.begin() + 12)),
              (std::vector<uint8_t>{1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(acl_to_disk(*acl_from_host(host)), disk);
    const std::string text = "user::rw-,user:70000:rw-,group::r--,group:1000:r-x,mask::rwx,other::---";
    EXPECT_EQ(acl_to_text(acl), text);
    EXPECT_EQ(acl_to_disk(*acl_from_text(text)), disk);
    // Other writers' spellings: one-letter tags, a name with its id behind,
    // comments, line feeds.
    EXPECT_EQ(acl_to_disk(*acl_from_text("u::rw-\nu:bob:rw-:70000\ng::r--\ng:1000:r-x #effective:r-x\nm::rwx\no::---")),
              disk);
}

TEST(Acl, DamagedFormsAreRefused) {
    const std::vector<std::vector<uint8_t>> disk_rows = {
        {2, 0, 0, 0, 1, 0, 6, 0},           // version 2 is the host's
        {1, 0, 0, 0, 2, 0, 6, 0, 1, 0},     // a named user cut short
        {1, 0, 0, 0, 0x40, 0, 6, 0},        // no such tag
        {1, 0, 0, 0, 1, 0, 9, 0},           // perm bits beyond rwx
    };
    for (const auto& row : disk_rows) EXPECT_FALSE(acl_from_disk(row)) << row.size();
    EXPECT_FALSE(acl_from_host(std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 6}));
    for (const char* text : {"user:bob:rw-", "user::rwz", "nobody::rwx", "mask:1:rwx"})
        EXPECT_FALSE(acl_from_text(text)) << text;
}

TEST(Acl, NamesWithoutNumbersAreLookedUp) {
    // GNU tar writes names alone: the lookup gives the numbers, users and
    // groups apart; a number behind the name wins; an unknown name refuses.
    const acl_name_lookup lookup = [](const std::string& name, bool group) -> std::optional<uint32_t> {
        if (name == "bob") return group ? 500u : 70000u;
        return std::nullopt;
    };
    const std::optional<std::vector<acl_entry>> acl =
        acl_from_text("user::rw-\nuser:bob:rw-\ngroup::r--\ngroup:bob:r-x\ngroup:carol:r--:7\nmask::rwx\nother::---", lookup);
    ASSERT_TRUE(acl);
    ASSERT_EQ(acl->size(), 7u);
    EXPECT_EQ((*acl)[1].id, 70000u);
    EXPECT_EQ((*acl)[3].id, 500u);
    EXPECT_EQ((*acl)[4].id, 7u);
    EXPECT_FALSE(acl_from_text("user::rw-,user:nobody-here:r--,group::r--,other::---", lookup));
}

TEST(Xattr, NamesAndIndexes) {
    struct row {
        const char* name;
        uint8_t index;
        const char* rest;
    };
    const std::vector<row> rows = {{"user.a", 1, "a"},
                                   {"system.posix_acl_access", 2, ""},
                                   {"system.posix_acl_default", 3, ""},
                                   {"trusted.x.y", 4, "x.y"},
                                   {"security.selinux", 6, "selinux"},
                                   {"system.posix_acl_accessX", 7, "posix_acl_accessX"}};
    for (const row& r : rows) {
        const std::optional<xattr> a = xattr_from_full_name(r.name);
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(a->index, r.index) << r.name;
        EXPECT_EQ(a->name, r.rest) << r.name;
        EXPECT_EQ(xattr_full_name(*a), r.name);
    }
    EXPECT_FALSE(xattr_from_full_name("os2.x"));
}

// Attributes in the inode and in a block, as debugfs stores them.
TEST(Xattr, ReadFromTheInodeAndTheBlock) {
    const std::string big(400, 'v');
    struct row {
        const char* what;
        const char* options;
    };
    for (const row& r : {row{"128-byte inodes: all in the block", "-b 1024 -I 128 -O filetype,ext_attr"},
                         row{"256-byte inodes: small ones in the inode", "-b 4096 -I 256 -O filetype,ext_attr,extent,metadata_csum"}}) {
        const std::vector<uint8_t> volume = test::make_volume(
            8192, r.options,
            "write /dev/null f\nea_set f user.small hello\nea_set f user.big " + big + "\nea_set f trusted.t 1\n");
        test::mounted_volume m = test::mount_volume(volume);
        run_context& ctx = *m.ctx;
        const ext2_inode inode = *load_inode(ctx, 12);
        std::vector<xattr> got;
        ASSERT_TRUE(read_xattrs(ctx, inode, got)) << r.what << ": " << m.plat->stdout_text;
        std::map<std::string, std::string> by_name;
        for (const xattr& a : got) by_name[*xattr_full_name(a)] = std::string(a.value.begin(), a.value.end());
        EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"user.small", "hello"}, {"user.big", big}, {"trusted.t", "1"}}))
            << r.what;
        EXPECT_NE(xattr_block_number(ctx, inode), 0u) << r.what << ": the large value takes a block";
    }
}

TEST(Xattr, ADamagedBlockIsNamed) {
    const std::vector<uint8_t> volume =
        test::make_volume(2048, "-b 1024 -I 128 -O filetype,ext_attr", "write /dev/null f\nea_set f user.a hello\n");
    test::mounted_volume m = test::mount_volume(volume);
    run_context& ctx = *m.ctx;
    ext2_inode inode = *load_inode(ctx, 12);
    inode.i_file_acl = 3;  // a block that is no attribute block
    std::vector<xattr> got;
    EXPECT_FALSE(read_xattrs(ctx, inode, got));
    EXPECT_EQ(m.plat->stdout_text, "Extended attributes of inode 12 are damaged (its block has no attribute header)\n");
}

// Attributes laid out by place_xattrs on real volumes: e2fsck finds the
// hashes, offsets and checksums right and debugfs reads every one back.
TEST(Xattr, PlacedAsTheKernelLaysThemOut) {
    const std::string big(300, 'b');
    struct row {
        const char* what;
        const char* options;
        bool block;  // the set needs the block debugfs gave the file
    };
    for (const row& r : {row{"in the inode", "-b 4096 -I 512 -O filetype,ext_attr,extent,metadata_csum", false},
                         row{"in the block", "-b 1024 -I 128 -O filetype,ext_attr", true},
                         row{"both, signed", "-b 1024 -I 256 -O filetype,ext_attr,extent,metadata_csum", true}}) {
        // debugfs gives the file its attribute block (a value too large
        // for the inode); the layout below replaces what is in it.
        const std::vector<uint8_t> volume = test::make_volume(
            4096, r.options, std::string("write /dev/null f\n") + (r.block ? "ea_set f user.old " + std::string(600, 'o') + "\n" : ""));
        test::mounted_volume m = test::mount_volume(volume);
        run_context& ctx = *m.ctx;
        ext2_inode inode = *load_inode(ctx, 12);
        std::vector<xattr> set = {*xattr_from_full_name("user.small"), *xattr_from_full_name("trusted.t"),
                                  *xattr_from_full_name("system.posix_acl_access")};
        set[0].value = {'h', 'i'};
        set[1].value = {'1', '2', '3', '4', '5'};
        set[2].value = acl_to_disk(*acl_from_text("u::rw-,u:1000:r--,g::r--,m::r--,o::---"));
        if (r.block) {
            set.push_back(*xattr_from_full_name("user.big"));
            set.back().value.assign(big.begin(), big.end());
        }
        std::vector<uint8_t> block;
        ASSERT_TRUE(place_xattrs(set, ctx.volume.block_size, inode.extra, block)) << r.what;
        EXPECT_EQ(!block.empty(), r.block) << r.what;
        if (!block.empty()) {
            const uint64_t number = xattr_block_number(ctx, inode);
            ASSERT_NE(number, 0u) << r.what;
            sign_xattr_block(ctx.volume.checksums, number, block.data());
            ASSERT_EQ(writedisk(ctx, block.data(), static_cast<byte_location>(number) * ctx.volume.block_size,
                                ctx.volume.block_size),
                      static_cast<int32_t>(ctx.volume.block_size));
        }
        ASSERT_EQ(store_inode(ctx, 12, inode), 0) << r.what;
        std::vector<xattr> back;
        ASSERT_TRUE(read_xattrs(ctx, inode, back)) << r.what;
        EXPECT_EQ(back.size(), set.size()) << r.what;
        test::temp_dir dir;
        test::write_bytes(dir.file("v.img"), m.volume_bytes());
        const std::string image = dir.file("v.img");
        EXPECT_EQ(test::run_shell("e2fsck -fn '" + image + "' >/dev/null 2>&1 && echo clean || e2fsck -fn '" + image + "' 2>&1 | tail -n 5"),
                  "clean\n")
            << r.what;
        const std::string listed = test::run_shell("debugfs -R 'ea_list f' '" + image + "' 2>/dev/null");
        EXPECT_NE(listed.find("user.small (2) = \"hi\""), std::string::npos) << r.what << listed;
        EXPECT_NE(listed.find("trusted.t (5) = \"12345\""), std::string::npos) << r.what << listed;
        EXPECT_NE(listed.find("system.posix_acl_access"), std::string::npos) << r.what << listed;
        EXPECT_EQ(listed.find("user.old"), std::string::npos) << r.what << listed;
        if (r.block) {
            EXPECT_NE(listed.find("user.big (300)"), std::string::npos) << r.what << listed;
        }
    }
}

TEST(Xattr, HashesAsTheKernelComputesThem) {
    xattr a;
    a.index = XATTR_INDEX_USER;
    a.name = "a";
    EXPECT_EQ(xattr_entry_hash(a), 0u) << "an empty value hashes to 0";
    a.value = {1, 0, 0, 0, 2};
    // name: 'a' = 0x61; then word 1, then word 2 (the tail padded with zeros).
    uint32_t h = 0x61;
    h = (h << 16) ^ (h >> 16) ^ 1;
    h = (h << 16) ^ (h >> 16) ^ 2;
    EXPECT_EQ(xattr_entry_hash(a), h);
    EXPECT_EQ(xattr_block_hash({5, 0, 7}), 0u);
    EXPECT_EQ(xattr_block_hash({5, 7}), ((5u << 16) ^ 7u));
}

}  // namespace
}  // namespace xtls
