/*
 * Converts superblock, group descriptor, inode and directory entry between little-endian bytes and
 * structs, field by field at fixed offsets, so host byte order and struct padding play no part.
 * Superblock and descriptor carry a copy of their bytes in raw; encoding lays that copy down first
 * and puts fields over it, which preserves what is not interpreted. Inodes have no such copy, so
 * encode_inode leaves the bytes it does not know as the caller's buffer had them. The decoders
 * check neither magic nor ranges, and callers must supply buffers long enough for the offsets
 * read.
 */
#include "ext2/records.h"

#include <algorithm>

#include "disk/le_bytes.h"

namespace xtls {

ext2_super_block decode_super(const uint8_t* raw) {
    ext2_super_block sb;
    std::copy(raw, raw + EXT2_SUPER_SIZE, sb.raw.begin());
    sb.s_inodes_count = get_le32(raw + 0);
    sb.s_blocks_count = get_le32(raw + 4);
    sb.s_r_blocks_count = get_le32(raw + 8);
    sb.s_free_blocks_count = get_le32(raw + 12);
    sb.s_free_inodes_count = get_le32(raw + 16);
    sb.s_first_data_block = get_le32(raw + 20);
    sb.s_log_block_size = get_le32(raw + 24);
    sb.s_blocks_per_group = get_le32(raw + 32);
    sb.s_inodes_per_group = get_le32(raw + 40);
    sb.s_magic = get_le16(raw + 56);
    sb.s_state = get_le16(raw + 58);
    sb.s_rev_level = get_le32(raw + 76);
    // This and the later fields are taken as they lie, whatever s_rev_level says; it is for the
    // caller to decide whether they mean anything on a revision 0 volume.
    sb.s_first_ino = get_le32(raw + 84);
    sb.s_inode_size = get_le16(raw + 88);
    sb.s_feature_compat = get_le32(raw + 92);
    sb.s_feature_incompat = get_le32(raw + 96);
    sb.s_feature_ro_compat = get_le32(raw + 100);
    sb.s_reserved_gdt_blocks = get_le16(raw + 206);
    sb.s_last_orphan = get_le32(raw + 232);
    sb.s_desc_size = get_le16(raw + 254);
    sb.s_first_meta_bg = get_le32(raw + 260);
    sb.s_blocks_count_hi = get_le32(raw + 336);
    sb.s_want_extra_isize = get_le16(raw + 350);
    sb.s_backup_bgs = {get_le32(raw + 588), get_le32(raw + 592)};
    return sb;
}

void encode_super(const ext2_super_block& sb, uint8_t* raw) {
    // The copy has to come first, or it would undo the fields set below. Members with no put line
    // here, such as s_last_orphan, s_desc_size and s_blocks_count_hi, reach the output only
    // through sb.raw: changing the member alone changes nothing on the disk.
    std::copy(sb.raw.begin(), sb.raw.end(), raw);
    put_le32(raw + 0, sb.s_inodes_count);
    put_le32(raw + 4, sb.s_blocks_count);
    put_le32(raw + 8, sb.s_r_blocks_count);
    put_le32(raw + 12, sb.s_free_blocks_count);
    put_le32(raw + 16, sb.s_free_inodes_count);
    put_le32(raw + 20, sb.s_first_data_block);
    put_le32(raw + 24, sb.s_log_block_size);
    put_le32(raw + 32, sb.s_blocks_per_group);
    put_le32(raw + 40, sb.s_inodes_per_group);
    put_le16(raw + 56, sb.s_magic);
    put_le16(raw + 58, sb.s_state);
    put_le32(raw + 76, sb.s_rev_level);
    put_le32(raw + 84, sb.s_first_ino);
    put_le16(raw + 88, sb.s_inode_size);
    put_le32(raw + 92, sb.s_feature_compat);
    put_le32(raw + 96, sb.s_feature_incompat);
    put_le32(raw + 100, sb.s_feature_ro_compat);
    put_le16(raw + 206, sb.s_reserved_gdt_blocks);
}

ext2_group_desc decode_group_desc(const uint8_t* raw, uint32_t desc_size) {
    ext2_group_desc gd;
    // At most 64 bytes are kept, so a longer descriptor loses its tail here and encode_group_desc
    // fills that tail with zeros.
    std::copy(raw, raw + std::min(desc_size, EXT4_GROUP_DESC_MAX), gd.raw.begin());
    gd.bg_block_bitmap = get_le32(raw + 0);
    gd.bg_inode_bitmap = get_le32(raw + 4);
    gd.bg_inode_table = get_le32(raw + 8);
    gd.bg_free_blocks_count = get_le16(raw + 12);
    gd.bg_free_inodes_count = get_le16(raw + 14);
    gd.bg_used_dirs_count = get_le16(raw + 16);
    gd.bg_flags = get_le16(raw + 18);
    gd.bg_itable_unused = get_le16(raw + 28);
    // In a 32-byte descriptor the bytes from 32 on already belong to whatever follows it, so they
    // must not be read.
    if (desc_size >= EXT4_GROUP_DESC_MAX) {
        gd.bg_block_bitmap_hi = get_le32(raw + 32);
        gd.bg_inode_bitmap_hi = get_le32(raw + 36);
        gd.bg_inode_table_hi = get_le32(raw + 40);
        // The halves join into one count: 1 at byte 12 and 2 at byte 44 give 0x20001, or 131073.
        // The block numbers above keep their high halves in separate members instead.
        gd.bg_free_blocks_count |= static_cast<uint32_t>(get_le16(raw + 44)) << 16;
        gd.bg_free_inodes_count |= static_cast<uint32_t>(get_le16(raw + 46)) << 16;
        gd.bg_used_dirs_count |= static_cast<uint32_t>(get_le16(raw + 48)) << 16;
        gd.bg_itable_unused |= static_cast<uint32_t>(get_le16(raw + 50)) << 16;
    }
    return gd;
}

void encode_group_desc(const ext2_group_desc& gd, uint8_t* raw, uint32_t desc_size) {
    const uint32_t known = std::min(desc_size, EXT4_GROUP_DESC_MAX);
    // Bytes 20 to 27 and 30 to 31 have no member of their own and come from gd.raw alone; the puts
    // below then replace the rest of the first 32.
    std::copy(gd.raw.begin(), gd.raw.begin() + known, raw);
    std::fill(raw + known, raw + desc_size, uint8_t{0});
    const auto low = [](uint32_t v) { return static_cast<uint16_t>(v & 0xFFFF); };
    const auto high = [](uint32_t v) { return static_cast<uint16_t>(v >> 16); };
    put_le32(raw + 0, gd.bg_block_bitmap);
    put_le32(raw + 4, gd.bg_inode_bitmap);
    put_le32(raw + 8, gd.bg_inode_table);
    // Without the high halves written below, a count must fit in 16 bits: 70000 in a 32-byte
    // descriptor would be stored as 4464.
    put_le16(raw + 12, low(gd.bg_free_blocks_count));
    put_le16(raw + 14, low(gd.bg_free_inodes_count));
    put_le16(raw + 16, low(gd.bg_used_dirs_count));
    put_le16(raw + 18, gd.bg_flags);
    put_le16(raw + 28, low(gd.bg_itable_unused));
    if (desc_size >= EXT4_GROUP_DESC_MAX) {
        put_le32(raw + 32, gd.bg_block_bitmap_hi);
        put_le32(raw + 36, gd.bg_inode_bitmap_hi);
        put_le32(raw + 40, gd.bg_inode_table_hi);
        put_le16(raw + 44, high(gd.bg_free_blocks_count));
        put_le16(raw + 46, high(gd.bg_free_inodes_count));
        put_le16(raw + 48, high(gd.bg_used_dirs_count));
        put_le16(raw + 50, high(gd.bg_itable_unused));
    }
}

// Fills only what the first 126 bytes hold. number stays 0 and extra stays empty until the caller
// sets them, as load_inode does after this call.
ext2_inode decode_inode(const uint8_t* raw) {
    ext2_inode in;
    in.i_mode = get_le16(raw + 0);
    in.i_uid = get_le16(raw + 2);
    in.i_size = get_le32(raw + 4);
    in.i_atime = get_le32(raw + 8);
    in.i_ctime = get_le32(raw + 12);
    in.i_mtime = get_le32(raw + 16);
    in.i_dtime = get_le32(raw + 20);
    in.i_gid = get_le16(raw + 24);
    in.i_links_count = get_le16(raw + 26);
    in.i_blocks = get_le32(raw + 28);
    in.i_flags = get_le32(raw + 32);
    in.i_osd1 = get_le32(raw + 36);
    // Fifteen words fill bytes 40 to 99, right up to i_generation. A link target kept here instead
    // of block numbers survives decoding and encoding byte for byte, since both use the same
    // order.
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) in.i_block[k] = get_le32(raw + 40 + 4 * k);
    in.i_generation = get_le32(raw + 100);
    in.i_file_acl = get_le32(raw + 104);
    in.i_dir_acl = get_le32(raw + 108);
    in.i_faddr = get_le32(raw + 112);
    in.i_frag = raw[116];
    in.i_fsize = raw[117];
    std::copy(raw + 118, raw + 126, in.i_osd2.begin());
    return in;
}

// Writes bytes 0 to 125 and no others; number and extra are not encoded. A caller writing a longer
// record must copy extra in itself, and sign only after this call.
void encode_inode(const ext2_inode& in, uint8_t* raw) {
    put_le16(raw + 0, in.i_mode);
    put_le16(raw + 2, in.i_uid);
    put_le32(raw + 4, in.i_size);
    put_le32(raw + 8, in.i_atime);
    put_le32(raw + 12, in.i_ctime);
    put_le32(raw + 16, in.i_mtime);
    put_le32(raw + 20, in.i_dtime);
    put_le16(raw + 24, in.i_gid);
    put_le16(raw + 26, in.i_links_count);
    put_le32(raw + 28, in.i_blocks);
    put_le32(raw + 32, in.i_flags);
    put_le32(raw + 36, in.i_osd1);
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(raw + 40 + 4 * k, in.i_block[k]);
    put_le32(raw + 100, in.i_generation);
    put_le32(raw + 104, in.i_file_acl);
    put_le32(raw + 108, in.i_dir_acl);
    put_le32(raw + 112, in.i_faddr);
    raw[116] = in.i_frag;
    raw[117] = in.i_fsize;
    std::copy(in.i_osd2.begin(), in.i_osd2.end(), raw + 118);
}

// offset counts from the start of the whole record and must be 128 or more. A result of 0 can mean
// a field left out or one that holds 0.
uint32_t inode_extra_le32(const ext2_inode& inode, uint32_t offset) {
    const size_t at = offset - EXT2_GOOD_OLD_INODE_SIZE;
    // The size test guards the read of i_extra_isize, which is the first two bytes of extra.
    if (inode.extra.size() < 4 || at + 4 > inode.extra.size()) return 0;
    const uint32_t extra_isize = get_le16(inode.extra.data());
    // For offset 144, i_extra_isize must be at least 20. With 16 the field is left out, and the
    // bytes there may belong to in-inode attributes, so they are not returned.
    if (offset + 4 > EXT2_GOOD_OLD_INODE_SIZE + extra_isize) return 0;
    return get_le32(inode.extra.data() + at);
}

ext2_dir_entry decode_dir_entry(const uint8_t* raw) {
    // name_len is taken as 16 bits. With the filetype feature the upper byte is the type, so a
    // 5-byte name of type 2 reads as 0x0205, and the caller must separate the two.
    return ext2_dir_entry{get_le32(raw), get_le16(raw + 4), get_le16(raw + 6)};
}

// Writes the 8-byte header only. The name after it is the caller's to place, as is a file type in
// the upper byte of name_len.
void encode_dir_entry(const ext2_dir_entry& entry, uint8_t* raw) {
    put_le32(raw, entry.inode);
    put_le16(raw + 4, entry.rec_len);
    put_le16(raw + 6, entry.name_len);
}

}  // namespace xtls
