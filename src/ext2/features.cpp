/*
 * Decides from the superblock whether a volume can be read and whether it can be changed, and
 * turns feature bits into names for the messages. volume_writable calls volume_readable first and
 * then makes its own tests, so what cannot be read is refused for writing too. Each refusal made
 * here prints one message and ends the check at once, so the order of the tests decides which
 * reason is shown. Both gates take the superblock from ctx.volume, which must be loaded
 * beforehand.
 */
#include "ext2/features.h"

#include <cstdio>
#include <iterator>

#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// An entry holds a single bit: feature_names tests with a plain AND and would report a wider mask
// with only part of it set.
struct feature_name {
    uint32_t bit;
    const char* name;
};

constexpr feature_name COMPAT_NAMES[] = {
    {0x0001, "dir_prealloc"}, {0x0002, "imagic_inodes"}, {0x0004, "has_journal"},
    {0x0008, "ext_attr"},     {0x0010, "resize_inode"},  {0x0020, "dir_index"},
    {0x0040, "lazy_bg"},      {0x0200, "sparse_super2"}, {0x0400, "fast_commit"},
    {0x0800, "stable_inodes"}, {0x1000, "orphan_file"},
};

// The same value means different things in each word: 0x40 is extent here, lazy_bg in the compat
// table and extra_isize in the ro_compat one. Bits must therefore travel together with their
// feature_word.
constexpr feature_name INCOMPAT_NAMES[] = {
    {0x00001, "compression"}, {0x00002, "filetype"},    {0x00004, "needs_recovery"},
    {0x00008, "journal_dev"}, {0x00010, "meta_bg"},     {0x00040, "extent"},
    {0x00080, "64bit"},       {0x00100, "mmp"},         {0x00200, "flex_bg"},
    {0x00400, "ea_inode"},    {0x01000, "dirdata"},     {0x02000, "metadata_csum_seed"},
    {0x04000, "large_dir"},   {0x08000, "inline_data"}, {0x10000, "encrypt"},
    {0x20000, "casefold"},
};

constexpr feature_name RO_COMPAT_NAMES[] = {
    {0x00001, "sparse_super"}, {0x00002, "large_file"},    {0x00008, "huge_file"},
    {0x00010, "uninit_bg"},    {0x00020, "dir_nlink"},     {0x00040, "extra_isize"},
    {0x00080, "snapshot"},     {0x00100, "quota"},         {0x00200, "bigalloc"},
    {0x00400, "metadata_csum"}, {0x00800, "replica"},      {0x01000, "read-only"},
    {0x02000, "project"},      {0x04000, "shared_blocks"}, {0x08000, "verity"},
    {0x10000, "orphan_present"},
};

const char* word_label(feature_word word) {
    switch (word) {
        case feature_word::compat: return "compat";
        case feature_word::incompat: return "incompat";
        case feature_word::ro_compat: return "ro_compat";
    }
    return "";
}

// "incompat 0x2c0: extent 64bit flex_bg", or only the number when no bit
// has a name.
std::string describe(feature_word word, uint32_t bits) {
    // The longest result, 0x and eight hex digits with the terminator, takes 11 bytes.
    char number[16];
    std::snprintf(number, sizeof number, "0x%lx", static_cast<unsigned long>(bits));
    std::string text = std::string(word_label(word)) + " " + number;
    const std::string names = feature_names(word, bits);
    if (!names.empty()) text += ": " + names;
    return text;
}

}  // namespace

// Walks one table and joins the names of the set bits in table order, so incompat 0x42 gives
// "filetype extent". No bits, or only bits without a name, give an empty string, which describe
// relies on to leave out the colon.
std::string feature_names(feature_word word, uint32_t bits) {
    const feature_name* first = COMPAT_NAMES;
    const feature_name* last = std::end(COMPAT_NAMES);
    if (word == feature_word::incompat) {
        first = INCOMPAT_NAMES;
        last = std::end(INCOMPAT_NAMES);
    } else if (word == feature_word::ro_compat) {
        first = RO_COMPAT_NAMES;
        last = std::end(RO_COMPAT_NAMES);
    }
    std::string names;
    for (const feature_name* f = first; f != last; ++f) {
        if ((bits & f->bit) == 0) continue;
        if (!names.empty()) names += ' ';
        names += f->name;
    }
    return names;
}

// Linux tests the feature words whatever the revision says (early tools set
// them without raising it), and so does this gate.
bool volume_readable(run_context& ctx) {
    // What remains are the bits outside the readable set: 0x48 leaves 0x8, reported as "incompat
    // 0x8: journal_dev".
    const uint32_t unknown = ctx.volume.super.s_feature_incompat & ~INCOMPAT_READABLE;
    if (unknown != 0) {
        // The string from describe lives until the whole call has finished, so its c_str() stays
        // valid while the message is made.
        say(ctx, "Volume uses features xtls does not understand (%s)\n",
            describe(feature_word::incompat, unknown).c_str());
        return false;
    }
    return true;
}

bool volume_writable(run_context& ctx) {
    const volume_info& vol = ctx.volume;
    const ext2_super_block& sb = vol.super;
    if (!volume_readable(ctx)) return false;
    if (sb.s_rev_level > 1) {
        say(ctx, "Writing refused: volume revision %lu is newer than xtls knows\n",
            static_cast<unsigned long>(sb.s_rev_level));
        return false;
    }
    if (sb.s_rev_level == 0 &&
        (sb.s_feature_compat != 0 || sb.s_feature_incompat != 0 || sb.s_feature_ro_compat != 0)) {
        // A revision-0 superblock has no feature words; e2fsck mends such a
        // volume before anything should write to it.
        say(ctx, "Writing refused: revision 0 volume with feature bits (compat 0x%lx incompat 0x%lx "
                 "ro_compat 0x%lx)\n",
            static_cast<unsigned long>(sb.s_feature_compat), static_cast<unsigned long>(sb.s_feature_incompat),
            static_cast<unsigned long>(sb.s_feature_ro_compat));
        return false;
    }
    // A journal that xtls can read is recovered before the command writes.
    if ((sb.s_feature_incompat & INCOMPAT_RECOVER) && !ctx.journal.needs_recovery) {
        // Reached when the superblock asks for recovery but ctx.journal does not.
        // INCOMPAT_WRITABLE contains this bit, so the mask test further down would let such a
        // volume through.
        say(ctx, "Writing refused: the volume's journal needs recovery (let Linux mount it or run e2fsck "
                 "first)\n");
        return false;
    }
    if ((sb.s_feature_ro_compat & RO_COMPAT_ORPHAN_PRESENT) || sb.s_last_orphan != 0) {
        say(ctx, "Writing refused: the volume has orphan inodes that Linux has not processed (let Linux mount it or "
                 "run e2fsck first)\n");
        return false;
    }
    // This bit, like orphan_present above and bigalloc below, is also outside the writable masks.
    // Testing it before them yields a message that says what stands in the way instead of a bare
    // feature name.
    if (sb.s_feature_incompat & INCOMPAT_MMP) {
        say(ctx, "Writing refused: the volume has multi-mount protection (another machine may be using it)\n");
        return false;
    }
    if (sb.s_feature_ro_compat & RO_COMPAT_BIGALLOC) {
        say(ctx, "Writing refused: the volume allocates blocks in clusters (bigalloc), which xtls cannot write\n");
        return false;
    }
    // Encrypt and casefold are the readable bits still to be caught here; both together give
    // "incompat 0x30000: encrypt casefold".
    const uint32_t incompat_unwritable = sb.s_feature_incompat & ~INCOMPAT_WRITABLE;
    if (incompat_unwritable != 0) {
        say(ctx, "Writing refused: volume uses features xtls cannot write (%s)\n",
            describe(feature_word::incompat, incompat_unwritable).c_str());
        return false;
    }
    // volume_readable does not look at this word, so unknown ro_compat bits are first met here.
    // Quota gives "ro_compat 0x100: quota", a bit without a name only its number.
    const uint32_t unwritable = sb.s_feature_ro_compat & ~RO_COMPAT_WRITABLE;
    if (unwritable != 0) {
        say(ctx, "Writing refused: volume uses features xtls cannot write (%s)\n",
            describe(feature_word::ro_compat, unwritable).c_str());
        return false;
    }
    // Revision 0 is left out because its first ordinary inode is fixed and not taken from this
    // field. Inodes count from 1, so a value equal to s_inodes_count still names an inode and
    // passes.
    if (sb.s_rev_level >= 1 && (sb.s_first_ino < EXT2_GOOD_OLD_FIRST_INO || sb.s_first_ino > sb.s_inodes_count)) {
        say(ctx, "Writing refused: first inode %lu in superblock\n", static_cast<unsigned long>(sb.s_first_ino));
        return false;
    }
    // The groups are looked at only once the superblock has passed, and their result is the final
    // answer.
    return groups_sane(ctx, true);
}

}  // namespace xtls
