// Sealing a fuzzed volume: every checksum the reading commands verify made
// right again over the mutated bytes (superblock, group descriptors with
// their bitmap checksums, inodes, extent tree blocks, directory leaf and
// index tails), so that a mutation of an extent header, a descriptor's high
// half or a directory entry reaches the code that decodes it instead of
// stopping at the checksum that guards it.
//
// It decodes only what it needs to find the records, each bound checked
// against the image, and skips whatever it cannot place: a damaged image
// stays damaged, only its checksums agree with it. A meta_bg volume's
// descriptors beyond its first block are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk/le_bytes.h"
#include "ext2/checksums.h"
#include "ext2/extent_tree.h"
#include "ext2/records.h"

namespace xtls::fuzz {

namespace seal_detail {

constexpr size_t SUPER_AT = 1024;
constexpr uint32_t MAX_INODES = 8192;      // inodes sealed per input
constexpr uint32_t MAX_TREE_BLOCKS = 256;  // extent tree blocks per inode
constexpr uint32_t MAX_DIR_BLOCKS = 512;   // directory blocks per inode

struct volume_view {
    uint8_t* bytes;
    size_t size;
    const volume_checksums& cs;

    // The block's bytes, or null when it lies (partly) outside the image.
    uint8_t* block(uint64_t nr) const {
        const uint64_t at = nr * cs.block_size;
        if (nr == 0 || at / cs.block_size != nr || at > size || size - at < cs.block_size) return nullptr;
        return bytes + at;
    }
};

// Directory blocks of an extent-mapped directory are gathered while its
// tree is sealed (the leaves name them).
inline void seal_extent_node(const volume_view& v, uint32_t ino, uint32_t generation, const uint8_t* node,
                      size_t node_size, int depth_left, uint32_t& budget, std::vector<uint64_t>* data_blocks) {
    if (node_size < 12 || get_le16(node) != EXTENT_MAGIC) return;
    const uint32_t entries = get_le16(node + 2);
    const uint32_t depth = get_le16(node + 6);
    for (uint32_t i = 0; i < entries && 12 + 12 * (i + 1) <= node_size; ++i) {
        const uint8_t* e = node + 12 + 12 * i;
        if (depth == 0) {
            if (!data_blocks) continue;
            uint32_t len = get_le16(e + 4);
            if (len > EXTENT_INIT_MAX_LEN) len -= EXTENT_INIT_MAX_LEN;
            const uint64_t start = (static_cast<uint64_t>(get_le16(e + 6)) << 32) | get_le32(e + 8);
            for (uint32_t k = 0; k < len && data_blocks->size() < MAX_DIR_BLOCKS; ++k)
                data_blocks->push_back(start + k);
            continue;
        }
        if (depth_left == 0 || budget == 0) return;
        --budget;
        const uint64_t child = (static_cast<uint64_t>(get_le16(e + 8)) << 32) | get_le32(e + 4);
        uint8_t* b = v.block(child);
        if (!b) continue;
        seal_extent_node(v, ino, generation, b, v.cs.block_size, depth_left - 1, budget, data_blocks);
        sign_extent_block(v.cs, ino, generation, b);
    }
}

inline void seal_inode(const volume_view& v, uint32_t ino, uint8_t* raw) {
    bool empty = true;
    for (size_t i = 0; i < EXT2_GOOD_OLD_INODE_SIZE && empty; ++i) empty = raw[i] == 0;
    if (empty) return;  // never used: left as the check lets it
    const uint16_t mode = get_le16(raw);
    const uint32_t flags = get_le32(raw + 0x20);
    const uint32_t generation = get_le32(raw + 0x64);
    const bool directory = (mode & S_TYPE_MASK) == S_DIR && (flags & EXT4_INLINE_DATA_FL) == 0;
    std::vector<uint64_t> dir_blocks;
    if (flags & EXT4_EXTENTS_FL) {
        uint32_t budget = MAX_TREE_BLOCKS;
        seal_extent_node(v, ino, generation, raw + 0x28, 60, 5, budget, directory ? &dir_blocks : nullptr);
    } else if (directory) {
        for (size_t k = 0; k < 12; ++k) dir_blocks.push_back(get_le32(raw + 0x28 + 4 * k));
    }
    for (uint64_t nr : dir_blocks)
        if (uint8_t* b = v.block(nr)) sign_dir_block(v.cs, ino, generation, b);
    sign_inode(v.cs, ino, raw);
}

}  // namespace seal_detail

// Seals the volume whose first byte is bytes[0]; nothing when it carries no
// checksums or its superblock cannot be placed.
inline void seal_checksums(uint8_t* bytes, size_t size) {
    using namespace seal_detail;
    if (size < SUPER_AT + 1024) return;
    uint8_t* sb = bytes + SUPER_AT;
    if (get_le16(sb + 56) != EXT2_MAGIC) return;
    const volume_checksums cs = checksums_of_super(sb);
    if (cs.kind == checksum_kind::none) return;
    const uint32_t bs = cs.block_size;
    if (cs.desc_size > bs || cs.inode_size > bs) return;
    const volume_view v{bytes, size, cs};
    const uint64_t blocks = get_le32(sb + 4) | (cs.desc_size >= 64 ? static_cast<uint64_t>(get_le32(sb + 336)) << 32 : 0);
    const uint32_t first_data = get_le32(sb + 20);
    const uint32_t blocks_per_group = get_le32(sb + 32);
    const uint32_t inodes_per_group = get_le32(sb + 40);
    const uint32_t clusters_per_group = get_le32(sb + 36);
    if (blocks_per_group == 0 || blocks <= first_data) return;
    const uint64_t groups = (blocks - first_data + blocks_per_group - 1) / blocks_per_group;
    const uint64_t table_at = (static_cast<uint64_t>(first_data) + 1) * bs;
    const bool wide = cs.desc_size >= 64;
    uint32_t inodes_left = MAX_INODES;
    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t desc_at = table_at + g * cs.desc_size;
        if (desc_at + cs.desc_size > size) break;
        uint8_t* desc = bytes + desc_at;
        const auto place = [&](size_t lo, size_t hi) {
            return get_le32(desc + lo) | (wide ? static_cast<uint64_t>(get_le32(desc + hi)) << 32 : 0);
        };
        const uint64_t itable = place(0x08, 0x28);
        for (uint32_t i = 0; i < inodes_per_group && inodes_left > 0; ++i, --inodes_left) {
            uint8_t* table = v.block(itable);
            const uint64_t at = static_cast<uint64_t>(i) * cs.inode_size;
            if (!table || (table - bytes) + at + cs.inode_size > size) break;
            seal_inode(v, static_cast<uint32_t>(g * inodes_per_group + i + 1), table + at);
        }
        // Bitmaps are checksummed over clusters (or inodes) per group.
        if (const uint8_t* bitmap = v.block(place(0x00, 0x20)); bitmap && clusters_per_group / 8 <= bs)
            sign_block_bitmap(cs, desc, bitmap, clusters_per_group / 8);
        if (const uint8_t* bitmap = v.block(place(0x04, 0x24)); bitmap && inodes_per_group / 8 <= bs)
            sign_inode_bitmap(cs, desc, bitmap, inodes_per_group / 8);
        sign_group_desc(cs, static_cast<uint32_t>(g), desc);
    }
    sign_super(cs, sb);
}

// The sealed copy of an input's volume bytes (left as given when not asked).
inline std::vector<uint8_t> sealed_volume(const uint8_t* data, size_t size, bool seal) {
    std::vector<uint8_t> volume(data, data + size);
    if (seal) seal_checksums(volume.data(), volume.size());
    return volume;
}

}  // namespace xtls::fuzz
