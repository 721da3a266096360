// The ext2 on-disk records: superblock, group descriptor, inode and
// directory entry, decoded from and encoded into little-endian byte buffers.
// Bytes the program does not interpret are carried through unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace xtls {

constexpr uint32_t EXT2_SUPER_OFFSET = 1024;
constexpr uint32_t EXT2_SUPER_SIZE = 1024;
constexpr uint16_t EXT2_MAGIC = 0xEF53;
constexpr uint32_t EXT2_ROOT_INODE = 2;
constexpr uint32_t EXT2_GROUP_DESC_SIZE = 32;
constexpr uint32_t EXT4_GROUP_DESC_MAX = 64;  // the fields known of a 64-bit descriptor
constexpr uint32_t EXT2_GOOD_OLD_INODE_SIZE = 128;
constexpr uint32_t EXT2_GOOD_OLD_FIRST_INO = 11;
// The part of an inode record that is read and written: bytes 126 and 127
// of the on-disk record are never touched.
constexpr uint32_t INODE_RECORD_SIZE = 126;
constexpr uint32_t EXT2_N_BLOCKS = 15;
constexpr uint32_t EXT2_DIRECT_BLOCKS = 12;
constexpr uint32_t SYMLINK_INLINE_MAX = 60;  // size of i_block

// i_mode file types.
constexpr uint16_t S_TYPE_MASK = 0xF000;
constexpr uint16_t S_FIFO = 0x1000;
constexpr uint16_t S_CHR = 0x2000;
constexpr uint16_t S_DIR = 0x4000;
constexpr uint16_t S_BLK = 0x6000;
constexpr uint16_t S_REG = 0x8000;
constexpr uint16_t S_LNK = 0xA000;
constexpr uint16_t S_SOCK = 0xC000;

struct ext2_super_block {
    uint32_t s_inodes_count = 0;       // 0
    uint32_t s_blocks_count = 0;       // 4
    uint32_t s_r_blocks_count = 0;     // 8
    uint32_t s_free_blocks_count = 0;  // 12
    uint32_t s_free_inodes_count = 0;  // 16
    uint32_t s_first_data_block = 0;   // 20
    uint32_t s_log_block_size = 0;     // 24
    uint32_t s_blocks_per_group = 0;   // 32
    uint32_t s_inodes_per_group = 0;   // 40
    uint16_t s_magic = 0;              // 56
    uint16_t s_state = 0;              // 58
    uint32_t s_rev_level = 0;          // 76
    uint32_t s_first_ino = 0;          // 84 (revision 1)
    uint16_t s_inode_size = 0;         // 88 (revision 1)
    uint32_t s_feature_compat = 0;     // 92
    uint32_t s_feature_incompat = 0;   // 96
    uint32_t s_feature_ro_compat = 0;  // 100
    uint16_t s_reserved_gdt_blocks = 0;  // 206: blocks kept behind each descriptor table (resize_inode)
    uint32_t s_last_orphan = 0;        // 232: head of the orphan inode list
    uint16_t s_desc_size = 0;          // 254 (64bit)
    uint32_t s_first_meta_bg = 0;      // 260 (meta_bg)
    uint16_t s_want_extra_isize = 0;   // 350: i_extra_isize new inodes get
    uint32_t s_blocks_count_hi = 0;    // 336 (64bit)
    std::array<uint32_t, 2> s_backup_bgs{};  // 588 (sparse_super2)
    std::array<uint8_t, EXT2_SUPER_SIZE> raw{};  // the record as read
};

// The counts are whole: in 64-byte descriptors their high halves follow
// at 44, 46, 48 and 50.
struct ext2_group_desc {
    uint32_t bg_block_bitmap = 0;       // 0
    uint32_t bg_inode_bitmap = 0;       // 4
    uint32_t bg_inode_table = 0;        // 8
    uint32_t bg_free_blocks_count = 0;  // 12
    uint32_t bg_free_inodes_count = 0;  // 14
    uint32_t bg_used_dirs_count = 0;    // 16
    uint16_t bg_flags = 0;              // 18 (uninit_bg, metadata_csum)
    uint32_t bg_itable_unused = 0;      // 28
    // High halves of the block numbers in 64-byte descriptors (32, 36, 40).
    uint32_t bg_block_bitmap_hi = 0, bg_inode_bitmap_hi = 0, bg_inode_table_hi = 0;
    std::array<uint8_t, EXT4_GROUP_DESC_MAX> raw{};
};

// The first 126 bytes of an on-disk inode, every field.
struct ext2_inode {
    uint16_t i_mode = 0;         // 0
    uint16_t i_uid = 0;          // 2
    uint32_t i_size = 0;         // 4
    uint32_t i_atime = 0;        // 8
    uint32_t i_ctime = 0;        // 12
    uint32_t i_mtime = 0;        // 16
    uint32_t i_dtime = 0;        // 20
    uint16_t i_gid = 0;          // 24
    uint16_t i_links_count = 0;  // 26
    uint32_t i_blocks = 0;       // 28
    uint32_t i_flags = 0;        // 32
    uint32_t i_osd1 = 0;         // 36
    std::array<uint32_t, EXT2_N_BLOCKS> i_block{};  // 40
    uint32_t i_generation = 0;   // 100
    uint32_t i_file_acl = 0;     // 104
    uint32_t i_dir_acl = 0;      // 108 (size_high on large_file volumes)
    uint32_t i_faddr = 0;        // 112
    uint8_t i_frag = 0;          // 116
    uint8_t i_fsize = 0;         // 117
    std::array<uint8_t, 8> i_osd2{};  // 118
    // Beyond the 126 bytes: the inode's number, and the rest of the record
    // (from byte 128, s_inode_size - 128 bytes: extra fields and in-inode
    // extended attributes) as it was loaded.
    uint32_t number = 0;
    std::vector<uint8_t> extra;
};

// bg_flags.
constexpr uint16_t BG_INODE_UNINIT = 0x0001;  // inode bitmap and table never initialised
constexpr uint16_t BG_BLOCK_UNINIT = 0x0002;  // block bitmap never initialised

// i_flags.
constexpr uint32_t EXT4_COMPR_FL = 0x00000004;
constexpr uint32_t EXT4_COMPRBLK_FL = 0x00000200;
constexpr uint32_t EXT4_ENCRYPT_FL = 0x00000800;
constexpr uint32_t EXT4_EXTENTS_FL = 0x00080000;
constexpr uint32_t EXT4_INLINE_DATA_FL = 0x10000000;
constexpr uint32_t EXT4_CASEFOLD_FL = 0x40000000;
// Extra fields, at their offsets in the whole record.
constexpr uint32_t I_EXTRA_ISIZE = 128;
constexpr uint32_t I_CTIME_EXTRA = 132;
constexpr uint32_t I_CRTIME = 144;

// A directory entry header; the name follows at offset 8.
struct ext2_dir_entry {
    uint32_t inode = 0;     // 0
    uint16_t rec_len = 0;   // 4
    uint16_t name_len = 0;  // 6 (16-bit on volumes without the filetype feature)
};
constexpr uint32_t DIR_ENTRY_HEADER_SIZE = 8;

ext2_super_block decode_super(const uint8_t* raw);
void encode_super(const ext2_super_block& sb, uint8_t* raw);  // raw: 1024 bytes
// raw: desc_size bytes (32 or 64; fields past 32 read only from 64).
ext2_group_desc decode_group_desc(const uint8_t* raw, uint32_t desc_size = EXT2_GROUP_DESC_SIZE);
// raw: desc_size bytes; the bytes past the known fields come from gd.raw
// (zeros past its 64).
void encode_group_desc(const ext2_group_desc& gd, uint8_t* raw, uint32_t desc_size = EXT2_GROUP_DESC_SIZE);
ext2_inode decode_inode(const uint8_t* raw);                 // 126 bytes
void encode_inode(const ext2_inode& inode, uint8_t* raw);    // 126 bytes
ext2_dir_entry decode_dir_entry(const uint8_t* raw);
void encode_dir_entry(const ext2_dir_entry& entry, uint8_t* raw);

inline uint16_t inode_type(const ext2_inode& inode) { return inode.i_mode & S_TYPE_MASK; }
// An extra field of the whole record, or 0 when i_extra_isize leaves it out.
uint32_t inode_extra_le32(const ext2_inode& inode, uint32_t offset);

// Linux keeps the high halves of the 32-bit owner and group in i_osd2:
// l_i_uid_high at byte 120, l_i_gid_high at byte 122.
constexpr size_t UID_HIGH = 2;  // index into i_osd2 (byte 118)
constexpr size_t GID_HIGH = 4;
inline uint32_t inode_uid(const ext2_inode& inode) {
    return inode.i_uid | static_cast<uint32_t>(inode.i_osd2[UID_HIGH] | inode.i_osd2[UID_HIGH + 1] << 8) << 16;
}
inline uint32_t inode_gid(const ext2_inode& inode) {
    return inode.i_gid | static_cast<uint32_t>(inode.i_osd2[GID_HIGH] | inode.i_osd2[GID_HIGH + 1] << 8) << 16;
}

// The record length given to an entry that is created, or to which an
// existing entry is shrunk: the smallest multiple of 4 above 8 + name_len.
inline uint16_t dir_entry_size(uint32_t name_len) {
    return static_cast<uint16_t>(((name_len + 8) & ~3u) + 4);
}

}  // namespace xtls
