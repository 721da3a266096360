// Today's volumes through whole runs of the program: extended-attribute
// blocks let go by the delete command, symbolic links whose target lives in
// a data block, directories of 64 KiB blocks, and a new file's inode that
// carries nothing of an earlier one. Checked with debugfs and e2fsck.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "frontend/command_line.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using bytes = std::vector<uint8_t>;
using args_t = std::vector<std::string>;

// A scripted machine whose first hard disk holds the volume in partition 1,
// and the tools' view of the volume as it is now.
class machine {
public:
    explicit machine(const bytes& volume) : m_(test::mount_volume(volume)) {}

    int run(const args_t& args) {
        plat().stdout_text.clear();
        plat().stderr_text.clear();
        run_context ctx(plat());
        args_t full = {"xtls"};
        full.insert(full.end(), args.begin(), args.end());
        try {
            return run_program(ctx, full);
        } catch (const process_exit& e) {
            return e.status;
        }
    }

    scripted_platform& plat() { return *m_.plat; }
    // A context on the volume as it is now, for looking at it.
    run_context& ctx() { return *m_.ctx; }
    bytes volume() const { return m_.volume_bytes(); }

    std::string tool(const std::string& command, int* status = nullptr) const {
        test::temp_dir dir;
        test::write_bytes(dir.file("v.img"), volume());
        if (status) {
            *status = std::system((command + " '" + dir.file("v.img") + "' >/dev/null 2>&1").c_str());
            return "";
        }
        return test::run_shell("(" + command + " '" + dir.file("v.img") + "' 2>/dev/null)");
    }
    std::string debugfs(const std::string& request) const { return tool("debugfs -R '" + request + "'"); }
    void expect_clean() const {
        int status = -1;
        tool("e2fsck -fn", &status);
        EXPECT_EQ(status, 0) << tool("e2fsck -fn || true");
    }
    uint32_t free_blocks() const { return get_le32(volume().data() + 1024 + 12); }

private:
    test::mounted_volume m_;
};

uint32_t block_size_of(run_context& ctx) { return ctx.volume.block_size; }

bytes read_block(run_context& ctx, uint32_t block) {
    const uint32_t bs = block_size_of(ctx);
    bytes data(bs);
    EXPECT_EQ(readdisk(ctx, data.data(), static_cast<byte_location>(block) * bs, bs), bs);
    return data;
}

void write_block(run_context& ctx, uint32_t block, const bytes& data) {
    const uint32_t bs = block_size_of(ctx);
    EXPECT_EQ(writedisk(ctx, data.data(), static_cast<byte_location>(block) * bs, bs), static_cast<int32_t>(bs));
}

ext2_inode inode_of(run_context& ctx, uint32_t n) {
    const ext2_inode* loaded = load_inode(ctx, n);
    EXPECT_NE(loaded, nullptr);
    return loaded ? *loaded : ext2_inode{};
}

// --- extended-attribute blocks ---

// Files a, b and c (inodes 12, 13, 14) with one attribute each in a block
// of their own (128-byte inodes have no room for it in the inode); then a
// and b are made to share a's block, as Linux shares equal blocks: b's own
// block is freed and a's block counts two references.
struct ea_volume {
    uint32_t shared = 0, own = 0;  // the shared block, c's own block
    bytes image;
};

ea_volume make_ea_volume() {
    const bytes made = test::make_volume(
        2048, "-r 1 -b 1024 -I 128 -O filetype,ext_attr,sparse_super",
        "write /dev/null a\nwrite /dev/null b\nwrite /dev/null c\n"
        "ea_set a user.note same\nea_set b user.note same\nea_set c user.note other\n");
    test::mounted_volume m = test::mount_volume(made);
    run_context& ctx = *m.ctx;
    ea_volume v;
    v.shared = inode_of(ctx, 12).i_file_acl;
    v.own = inode_of(ctx, 14).i_file_acl;
    ext2_inode b = inode_of(ctx, 13);
    const uint32_t b_block = b.i_file_acl;
    b.i_file_acl = v.shared;
    EXPECT_EQ(store_inode(ctx, 13, b), 0);
    release_block(ctx, b_block);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    write_groups(ctx);
    EXPECT_EQ(write_super(ctx), 1);
    bytes block = read_block(ctx, v.shared);
    put_le32(block.data() + 4, 2);
    write_block(ctx, v.shared, block);
    v.image = m.volume_bytes();
    return v;
}

TEST(ExtendedAttributes, DeleteTakesAReferenceAndTheLastOneFreesTheBlock) {
    const ea_volume v = make_ea_volume();
    machine m(v.image);
    m.expect_clean();  // the shared block is what e2fsck expects
    const uint32_t free_before = m.free_blocks();

    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/a"}), 0) << m.plat().stdout_text;
    EXPECT_EQ(get_le32(read_block(m.ctx(), v.shared).data() + 4), 1u);
    EXPECT_EQ(modifyBlockBitmap(m.ctx(), v.shared, BITMAP_TEST), 1);
    EXPECT_EQ(m.free_blocks(), free_before);
    EXPECT_NE(m.debugfs("ea_get /b user.note").find("same"), std::string::npos);
    m.expect_clean();

    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/b"}), 0) << m.plat().stdout_text;
    m.ctx().block_bitmap = {};
    EXPECT_EQ(modifyBlockBitmap(m.ctx(), v.shared, BITMAP_TEST), 0);
    EXPECT_EQ(m.free_blocks(), free_before + 1);
    m.expect_clean();

    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/c"}), 0) << m.plat().stdout_text;
    m.ctx().block_bitmap = {};
    EXPECT_EQ(modifyBlockBitmap(m.ctx(), v.own, BITMAP_TEST), 0);
    EXPECT_EQ(m.free_blocks(), free_before + 2);
    m.expect_clean();
}

TEST(ExtendedAttributes, ADamagedBlockRefusesTheDeleteBeforeAnyChange) {
    const ea_volume v = make_ea_volume();
    struct damage {
        const char* what;
        uint32_t offset, value;
    };
    for (const damage& d : {damage{"magic", 0, 0xEA010000}, damage{"no reference", 4, 0},
                            damage{"two blocks", 8, 2}}) {
        SCOPED_TRACE(d.what);
        machine m(v.image);
        bytes block = read_block(m.ctx(), v.own);
        put_le32(block.data() + d.offset, d.value);
        write_block(m.ctx(), v.own, block);
        const bytes before = m.volume();
        EXPECT_EQ(m.run({"-WRITE", "-q", "-del", "/c"}), -1);
        EXPECT_EQ(m.plat().stdout_text,
                  "Extended attribute block " + std::to_string(v.own) + " of the file is damaged in delete_file.\n");
        EXPECT_EQ(m.volume(), before);
    }
    {
        // A block outside the volume, and one the bitmap calls free.
        machine m(v.image);
        for (const uint32_t acl : {0x7FFFFFFFu, 2000u}) {
            ext2_inode c = inode_of(m.ctx(), 14);
            c.i_file_acl = acl;
            ASSERT_EQ(store_inode(m.ctx(), 14, c), 0);
            const bytes before = m.volume();
            EXPECT_EQ(m.run({"-WRITE", "-q", "-del", "/c"}), -1);
            EXPECT_EQ(m.plat().stdout_text, "Extended attribute block " + std::to_string(acl) +
                                                " of the file is damaged in delete_file.\n");
            EXPECT_EQ(m.volume(), before);
        }
    }
}

// --- symbolic links with their target in a block ---

TEST(SlowLinks, FollowedListedAndDeletedWithTheirBlock) {
    // Built by appending: "/" + std::string(...) trips a false -Wrestrict
    // report of GCC 12 at -O3.
    const std::string long_dir = std::string("/").append(70, 'd');
    const std::string target = long_dir + "/file";
    const std::string very_long = std::string("/").append(1000, 'v');  // fills most of a 1 KiB block
    test::temp_dir host;
    test::write_bytes(host.file("text"), bytes{'h', 'i', '\n'});
    machine m(test::make_volume(2048, "-r 1 -b 1024 -O filetype,sparse_super",
                                "mkdir " + long_dir + "\nwrite " + host.file("text") + " " + target +
                                    "\nsymlink link " + target + "\nsymlink far " + very_long + "\n"));
    m.expect_clean();

    ASSERT_EQ(m.run({"-READ", "/link"}), 0);
    EXPECT_EQ(m.plat().stdout_text, "hi\n");  // the message on standard error
    EXPECT_EQ(m.plat().stderr_text, "SYMLINK found -> " + target + "\n");

    ASSERT_EQ(m.run({"/"}), 0);
    const std::string listing = m.plat().stdout_text;
    EXPECT_NE(listing.find(" link -> " + target + "\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" far -> " + very_long + "\n"), std::string::npos) << listing;

    const uint32_t free_before = m.free_blocks();
    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/link"}), 0) << m.plat().stdout_text;
    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/far"}), 0) << m.plat().stdout_text;
    EXPECT_EQ(m.free_blocks(), free_before + 2);
    EXPECT_EQ(m.debugfs("cat " + target), "hi\n");  // the target stays
    m.expect_clean();
}

TEST(SlowLinks, ADamagedLinkIsNamedNotFollowed) {
    const std::string target = "/" + std::string(80, 't');
    machine m(test::make_volume(2048, "-r 1 -b 1024 -O filetype", "symlink link " + target + "\n"));
    ext2_inode link = inode_of(m.ctx(), 12);
    ASSERT_EQ(inode_type(link), S_LNK);
    for (const bool size_damaged : {false, true}) {
        ext2_inode bad = link;
        if (size_damaged)
            bad.i_size = 1024;  // the text and its zero cannot fill the block
        else
            bad.i_block[0] = 5000;  // beyond the volume's 2048 blocks
        ASSERT_EQ(store_inode(m.ctx(), 12, bad), 0);
        EXPECT_EQ(m.run({"-READ", "/link"}), -1);
        EXPECT_EQ(m.plat().stderr_text, "Symbolic link 'link' is damaged, cannot be processed.\n");
        ASSERT_EQ(m.run({"/"}), 0);
        EXPECT_NE(m.plat().stdout_text.find(" link-> Symlink damaged\n"), std::string::npos)
            << m.plat().stdout_text;
    }
}

// --- 64 KiB blocks ---

// An entry that fills a whole 64 KiB block has rec_len 65536, which 16 bits
// store as 65535: a directory that grows a block, and a block whose second
// entry goes, leaving the first one spanning the block again.
TEST(BigBlocks, DirectoryEntriesSpanningA64KiBBlock) {
    // The root directory's one block filled by 259 names of 244 bytes
    // (entries of 252 bytes): 224 bytes stay free, too few for another.
    std::string names;
    for (int k = 0; k < 259; ++k) names += "write /dev/null " + std::string(240, 'a') + std::to_string(1000 + k) + "\n";
    // 4 MiB: 64 blocks of 64 KiB; without dir_index, so that the full
    // block gets a plain second one.
    machine m(test::make_volume(4096, "-r 1 -b 65536 -N 512 -O filetype,sparse_super,^dir_index", names));
    ASSERT_NE(m.debugfs("stat /").find("Size: 65536"), std::string::npos) << m.debugfs("stat /");
    m.expect_clean();

    m.plat().files["a.txt"] = bytes{'x'};
    const std::string big = std::string(240, 'b');
    ASSERT_EQ(m.run({"-WRITE", "-q", "-copy", "a.txt", "/" + big + "1"}), 0) << m.plat().stdout_text;
    ASSERT_NE(m.debugfs("stat /").find("Size: 131072"), std::string::npos) << "the directory did not grow";
    ASSERT_EQ(m.run({"-WRITE", "-q", "-copy", "a.txt", "/" + big + "2"}), 0) << m.plat().stdout_text;
    m.expect_clean();
    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/" + big + "2"}), 0) << m.plat().stdout_text;
    m.expect_clean();

    // The second block: one entry of 65536 bytes, stored as 65535.
    const ext2_inode root = inode_of(m.ctx(), EXT2_ROOT_INODE);
    const bytes second = read_block(m.ctx(), root.i_block[1]);
    EXPECT_EQ(get_le16(second.data() + 4), 0xFFFFu);
    EXPECT_EQ(m.run({"-READ", "/" + big + "1"}), 0);
    EXPECT_EQ(m.plat().stdout_text, "x");
    ASSERT_EQ(m.run({"-WRITE", "-q", "-del", "/" + big + "1"}), 0) << m.plat().stdout_text;
    m.expect_clean();
}

// --- a new file's inode ---

// A file with an attribute kept inside its 256-byte inode is deleted behind
// the program's back (its inode freed, the record left as it was); the next
// file takes that inode and must not come with the old attribute.
TEST(NewInode, CarriesNothingOfTheFileBefore) {
    machine m(test::make_volume(4096, "-r 1 -b 1024 -I 256 -O filetype,ext_attr,sparse_super",
                                "write /dev/null old\nea_set old user.secret kept\n"
                                "kill_file old\nunlink old\n"));
    ASSERT_NE(m.debugfs("ea_list <12>").find("secret"), std::string::npos) << "the fixture lost the attribute";
    m.plat().files["a.txt"] = bytes{'n', 'e', 'w'};
    ASSERT_EQ(m.run({"-WRITE", "-q", "-copy", "a.txt", "/new"}), 0) << m.plat().stdout_text;
    EXPECT_NE(m.debugfs("ls -l /").find(" 12 "), std::string::npos);  // the same inode
    EXPECT_EQ(m.debugfs("ea_list /new").find("secret"), std::string::npos) << m.debugfs("ea_list /new");
    EXPECT_EQ(m.debugfs("cat /new"), "new");
    m.expect_clean();
}

// --- the resize inode's reserved blocks and reserved inodes ---

// Blocks kept behind the descriptor table for its growth belong to the file
// system: a file whose map names one is refused before anything is freed.
TEST(ReservedBlocks, AMapNamingADescriptorReserveIsRefused) {
    test::temp_dir host;
    test::write_bytes(host.file("text"), bytes(100, 'x'));
    machine m(test::make_volume(2048, "-r 1 -b 1024 -O filetype,resize_inode,sparse_super",
                                "write " + host.file("text") + " f\n"));
    ASSERT_NE(m.tool("dumpe2fs").find("Reserved GDT blocks at 3-"), std::string::npos);
    ext2_inode f = inode_of(m.ctx(), 12);
    f.i_block[0] = 4;
    ASSERT_EQ(store_inode(m.ctx(), 12, f), 0);
    const bytes before = m.volume();
    EXPECT_EQ(m.run({"-WRITE", "-q", "-del", "/f"}), -1);
    EXPECT_EQ(m.plat().stdout_text, "Block 4 of the map is file-system metadata in check_block_map.\n");
    EXPECT_EQ(m.volume(), before);
}

// Inodes below s_first_ino are reserved even where their bits are clear.
TEST(ReservedInodes, ANewFileTakesTheFirstInodeAtOrAboveFirstIno) {
    test::mounted_volume made = test::mount_volume(test::make_volume(2048, "-r 1 -b 1024 -O filetype"));
    bytes volume = made.volume_bytes();
    put_le32(volume.data() + 1024 + 84, 20);  // s_first_ino
    machine m(volume);
    m.plat().files["a.txt"] = bytes{'a'};
    ASSERT_EQ(m.run({"-WRITE", "-q", "-copy", "a.txt", "/new"}), 0) << m.plat().stdout_text;
    const std::string listing = m.debugfs("ls -l /");
    EXPECT_NE(listing.find("     20  100644 (1)"), std::string::npos) << listing;
}

}  // namespace
}  // namespace xtls
