// The feature gate: which volumes are read, which written, and what is said
// when one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext2/features.h"
#include "image_fixture.h"

namespace xtls {
namespace {

// Revision 1, 1 KiB blocks, every feature the writing commands handle.
const std::vector<uint8_t>& base_volume() {
    // Built on the first call and then shared by the tests here, so the image is made once however
    // many rows mount it. The const reference keeps a row from editing the shared bytes.
    static const std::vector<uint8_t> volume =
        test::make_volume(2048, "-r 1 -b 1024 -O filetype,sparse_super,large_file");
    return volume;
}

// One set of feature words and what both gates should answer. The words replace the volume's own,
// so a zero also clears bits the image was made with: the row "none" runs without even filetype.
struct gate_row {
    const char* what;
    uint32_t compat, incompat, ro_compat;
    bool readable, writable;
    std::string message;  // of the first refusal
};

// Both prefixes stop at the open parenthesis. A row adds the word, the refused bits in hex, their
// names after a colon, and the closing part. A bit without a name ends right after the number, as
// in "incompat 0x80000000)".
const std::string NO_READ = "Volume uses features xtls does not understand (";
const std::string NO_WRITE = "Writing refused: volume uses features xtls cannot write (";

TEST(FeatureGate, EachBitForReadingAndWriting) {
    // A refusal lists only the bits that stand in the way. For "two of them", 0x2528 is 0x2000 +
    // 0x400 + 0x100 + 0x20 + 0x8; the writers handle 0x428 of it, which leaves 0x2100, quota and
    // project. Likewise incompat 0x802c2 is the accepted 0x2c2 plus the unknown 0x80000.
    const std::vector<gate_row> rows = {
        {"none", 0, 0, 0, true, true, ""},
        // compat: never in the way.
        {"dir_prealloc", 0x1, 0, 0, true, true, ""},
        {"imagic_inodes", 0x2, 0, 0, true, true, ""},
        {"has_journal", 0x4, 0, 0, true, true, ""},
        {"ext_attr", 0x8, 0, 0, true, true, ""},
        {"resize_inode", 0x10, 0, 0, true, true, ""},
        {"dir_index", 0x20, 0, 0, true, true, ""},
        {"unknown compat", 0x80000000, 0, 0, true, true, ""},
        // incompat: filetype handled, a pending recovery read only, the rest
        // refused outright.
        {"filetype", 0, 0x2, 0, true, true, ""},
        {"needs_recovery", 0x4, 0x6, 0, true, false,
         "Writing refused: the volume's journal needs recovery (let Linux mount it or run e2fsck first)\n"},
        {"compression", 0, 0x1, 0, false, false, NO_READ + "incompat 0x1: compression)\n"},
        {"journal_dev", 0, 0x8, 0, false, false, NO_READ + "incompat 0x8: journal_dev)\n"},
        {"ea_inode", 0, 0x400, 0, false, false, NO_READ + "incompat 0x400: ea_inode)\n"},
        {"dirdata", 0, 0x1000, 0, false, false, NO_READ + "incompat 0x1000: dirdata)\n"},
        {"unknown incompat", 0, 0x80000002, 0, false, false, NO_READ + "incompat 0x80000000)\n"},
        // The layouts and records of ext4: read and written.
        {"meta_bg", 0, 0x12, 0, true, true, ""},
        {"extent", 0, 0x40, 0, true, true, ""},
        {"64bit", 0, 0x80, 0, true, true, ""},
        {"flex_bg", 0, 0x200, 0, true, true, ""},
        {"metadata_csum_seed", 0, 0x2000, 0, true, true, ""},
        {"large_dir", 0, 0x4000, 0, true, true, ""},
        {"inline_data", 0, 0x8000, 0, true, true, ""},
        {"ext4's set", 0x3c, 0x2c2, 0x46b, true, true, ""},
        // Read, never written.
        {"encrypt", 0, 0x10000, 0, true, false, NO_WRITE + "incompat 0x10000: encrypt)\n"},
        {"casefold", 0, 0x20000, 0, true, false, NO_WRITE + "incompat 0x20000: casefold)\n"},
        {"mmp", 0, 0x100, 0, true, false,
         "Writing refused: the volume has multi-mount protection (another machine may be using it)\n"},
        {"ext4's set, an unknown bit among them", 0x3c, 0x802c2, 0x46b, false, false,
         NO_READ + "incompat 0x80000)\n"},
        // ro_compat: read always, written only for what the writers handle.
        {"sparse_super", 0, 0, 0x1, true, true, ""},
        {"large_file", 0, 0, 0x2, true, true, ""},
        {"huge_file", 0, 0, 0x8, true, true, ""},
        {"uninit_bg", 0, 0, 0x10, true, true, ""},
        {"dir_nlink", 0, 0, 0x20, true, true, ""},
        {"extra_isize", 0, 0, 0x43, true, true, ""},
        {"metadata_csum", 0, 0, 0x400, true, true, ""},
        {"quota", 0, 0, 0x100, true, false, NO_WRITE + "ro_compat 0x100: quota)\n"},
        {"bigalloc", 0, 0, 0x200, true, false,
         "Writing refused: the volume allocates blocks in clusters (bigalloc), which xtls cannot write\n"},
        {"orphan_present", 0x1000, 0, 0x10000, true, false,
         "Writing refused: the volume has orphan inodes that Linux has not processed (let Linux mount it or run "
         "e2fsck first)\n"},
        {"unknown ro_compat", 0, 0, 0x40000003, true, false, NO_WRITE + "ro_compat 0x40000000)\n"},
        {"two of them", 0, 0, 0x2528, true, false, NO_WRITE + "ro_compat 0x2100: quota project)\n"},
        // A pending recovery is named before the ro_compat bits.
        {"recovery first", 0x4, 0x6, 0x8, true, false,
         "Writing refused: the volume's journal needs recovery (let Linux mount it or run e2fsck first)\n"},
    };
    for (const gate_row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own mount, so the output of one row cannot mix with the next. The bits
        // are set after mounting, in the superblock held in memory, so the mount itself starts
        // from the same image for each row.
        test::mounted_volume m = test::mount_volume(base_volume());
        ext2_super_block& sb = m.ctx->volume.super;
        sb.s_feature_compat = r.compat;
        sb.s_feature_incompat = r.incompat;
        sb.s_feature_ro_compat = r.ro_compat;
        EXPECT_EQ(volume_readable(*m.ctx), r.readable);
        // The output keeps growing across both calls, so the text of the reading gate has to be
        // copied before the writing gate adds its own.
        const std::string after_read = m.plat->stdout_text;
        EXPECT_EQ(volume_writable(*m.ctx), r.writable);
        if (!r.readable) {
            EXPECT_EQ(after_read, r.message);
        }
        // The writing gate says it once more for an unreadable volume.
        const std::string expected = r.readable ? r.message : r.message + r.message;
        // With compression the total is the reading refusal twice, with quota the writing refusal
        // once, and with an accepted set it is empty.
        EXPECT_EQ(m.plat->stdout_text, expected);
    }
}

TEST(FeatureGate, RevisionAndFirstInode) {
    struct row {
        const char* what;
        uint32_t rev, first_ino, compat;
        bool readable, writable;
        std::string message;
    };
    // All six rows stay readable: revision and first inode matter to the writing gate alone, so no
    // message is doubled here.
    const std::vector<row> rows = {
        {"revision 1", 1, 11, 0, true, true, ""},
        {"first inode above the reserved ones", 1, 20, 0, true, true, ""},
        {"revision 2", 2, 11, 0, true, false, "Writing refused: volume revision 2 is newer than xtls knows\n"},
        {"revision 0 with feature bits", 0, 11, 0x8, true, false,
         "Writing refused: revision 0 volume with feature bits (compat 0x8 incompat 0x2 ro_compat 0x3)\n"},
        {"first inode among the reserved", 1, 5, 0, true, false, "Writing refused: first inode 5 in superblock\n"},
        {"first inode beyond the volume", 1, 0xFFFFFF, 0, true, false,
         "Writing refused: first inode 16777215 in superblock\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test::mounted_volume m = test::mount_volume(base_volume());
        ext2_super_block& sb = m.ctx->volume.super;
        sb.s_rev_level = r.rev;
        sb.s_first_ino = r.first_ino;
        // Only the compat word is replaced. The other two keep the values from the image, which is
        // why the revision 0 message reads incompat 0x2 (filetype) and ro_compat 0x3 (sparse_super
        // and large_file).
        sb.s_feature_compat = r.compat;
        EXPECT_EQ(volume_readable(*m.ctx), r.readable);
        EXPECT_EQ(volume_writable(*m.ctx), r.writable);
        EXPECT_EQ(m.plat->stdout_text, r.message);
    }
}

// Names come in ascending bit order with one space between them: 0x3c is 0x4 + 0x8 + 0x10 + 0x20,
// so four names. The word must be passed too, because 0x2 is filetype in incompat but large_file
// in ro_compat.
TEST(FeatureGate, NamesOfEachWord) {
    EXPECT_EQ(feature_names(feature_word::compat, 0x3c), "has_journal ext_attr resize_inode dir_index");
    EXPECT_EQ(feature_names(feature_word::incompat, 0x6), "filetype needs_recovery");
    EXPECT_EQ(feature_names(feature_word::ro_compat, 0x3), "sparse_super large_file");
    // A bit without a name gives an empty string, not a number or a placeholder.
    EXPECT_EQ(feature_names(feature_word::ro_compat, 0x80000000), "");
}

TEST(FeatureGate, AnOrphanListInTheSuperblockRefusesWriting) {
    // ext3 keeps its orphans in a list headed by the superblock, without
    // any feature bit.
    test::mounted_volume m = test::mount_volume(base_volume());
    // The feature words stay as the image has them, so the list head alone must cause the refusal.
    // The text is the same as for the orphan_present bit.
    m.ctx->volume.super.s_last_orphan = 13;
    EXPECT_TRUE(volume_readable(*m.ctx));
    EXPECT_FALSE(volume_writable(*m.ctx));
    EXPECT_EQ(m.plat->stdout_text, "Writing refused: the volume has orphan inodes that Linux has not processed (let "
                                   "Linux mount it or run e2fsck first)\n");
}

}  // namespace
}  // namespace xtls
