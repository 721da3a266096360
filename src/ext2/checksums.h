// Every checksum the volume carries, in one place: crc32c (metadata_csum)
// and crc16 (gdt_csum descriptors), the per-volume seed, and for each kind
// of checksummed record a check and a signing routine over its raw bytes.
//
// Checks answer true when the volume does not checksum that record, so a
// caller can check unconditionally. Records are passed as they lie on disk;
// nothing is decoded into host structures first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace xtls {

// crc32c (Castagnoli, reflected) continued from crc, without the usual
// pre- and post-inversion: the form ext4 chains its checksums in. Uses the
// processor's crc32 instruction when it has one.
uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t len);
// The same through the portable tables only (the instruction's cross-check).
uint32_t crc32c_portable(uint32_t crc, const uint8_t* data, size_t len);
// crc16 (polynomial 0x8005, reflected) continued from crc.
uint16_t crc16(uint16_t crc, const uint8_t* data, size_t len);

enum class checksum_kind : uint8_t {
    none,      // no checksums
    gdt_csum,  // crc16 over group descriptors only
    metadata,  // crc32c over every metadata record
};

// What the superblock says about checksums, read once when it is loaded.
struct volume_checksums {
    checksum_kind kind = checksum_kind::none;
    uint32_t seed = 0;                 // crc32c start of every per-object checksum
    std::array<uint8_t, 16> uuid{};    // s_uuid (crc16 of the descriptors)
    uint32_t block_size = 1024;
    uint32_t desc_size = 32;           // bytes of one group descriptor
    uint32_t inode_size = 128;         // bytes of one inode record
};

// Takes kind, seed and sizes from the raw 1024-byte superblock (the seed is
// s_checksum_seed with metadata_csum_seed, else crc32c of the uuid).
volume_checksums checksums_of_super(const uint8_t* super_raw);

// Superblock: crc32c from ~0 over the bytes before s_checksum.
bool super_checksum_ok(const volume_checksums& cs, const uint8_t* super_raw);
void sign_super(const volume_checksums& cs, uint8_t* super_raw);

// Group descriptor (desc_size bytes): crc16 or the low half of crc32c,
// over the group number and the descriptor without bg_checksum.
uint16_t group_desc_checksum(const volume_checksums& cs, uint32_t group, const uint8_t* desc);
bool group_desc_checksum_ok(const volume_checksums& cs, uint32_t group, const uint8_t* desc);
void sign_group_desc(const volume_checksums& cs, uint32_t group, uint8_t* desc);

// Inode (inode_size bytes, extra part included): 16 bits in a 128-byte
// inode, 32 when i_extra_isize reaches i_checksum_hi. An all-zero inode
// (never used) passes, as e2fsck lets it.
bool inode_checksum_ok(const volume_checksums& cs, uint32_t inode_nr, const uint8_t* raw);
void sign_inode(const volume_checksums& cs, uint32_t inode_nr, uint8_t* raw);

// Extent tree block (block_size bytes): the tail after eh_max entries.
// False also when eh_max puts the tail outside the block.
bool extent_block_checksum_ok(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                              const uint8_t* block);
void sign_extent_block(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                       uint8_t* block);

// Directory blocks (block_size bytes). A leaf ends in a 12-byte tail
// entry; an index node (the root, or a node that looks like one empty
// entry) keeps its checksum after its limit entries. On a metadata_csum
// volume a block that is neither has no checksum and fails the check.
constexpr uint32_t DIR_TAIL_SIZE = 12;
// True when the block's entries lead to a tail entry in its last 12 bytes.
bool dir_leaf_has_tail(const volume_checksums& cs, const uint8_t* block);
// Offset of count/limit in an index node (32 in the root, 8 in a node);
// 0 when the block is not an index node with room for its tail.
uint32_t dx_count_offset(const volume_checksums& cs, const uint8_t* block);
bool dir_block_checksum_ok(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                           const uint8_t* block);
// Signs the leaf tail or the index tail; false when the block has neither.
bool sign_dir_block(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                    uint8_t* block);

// Extended-attribute block (block_size bytes) at block number block_nr.
bool xattr_block_checksum_ok(const volume_checksums& cs, uint64_t block_nr, const uint8_t* block);
void sign_xattr_block(const volume_checksums& cs, uint64_t block_nr, uint8_t* block);

// Bitmaps: the checksum of the first size bytes (clusters or inodes per
// group / 8) kept in the group descriptor, its high half in 64-byte ones.
bool block_bitmap_checksum_ok(const volume_checksums& cs, const uint8_t* desc,
                              const uint8_t* bitmap, size_t size);
bool inode_bitmap_checksum_ok(const volume_checksums& cs, const uint8_t* desc,
                              const uint8_t* bitmap, size_t size);
void sign_block_bitmap(const volume_checksums& cs, uint8_t* desc, const uint8_t* bitmap,
                       size_t size);
void sign_inode_bitmap(const volume_checksums& cs, uint8_t* desc, const uint8_t* bitmap,
                       size_t size);

}  // namespace xtls
