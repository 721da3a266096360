/*
 * Loads the superblock and the group descriptor table into ctx.volume, checks them, and later
 * encodes, signs and writes them back. load_super has to run first, because it sets the block
 * size, checksum settings and superblock fields that load_groups and the layout arithmetic work
 * from. load_groups then decodes the descriptors, has groups_sane check their ranges and builds
 * the sorted map that is_metadata searches. write_groups and write_super start from that same
 * state in memory, so the layout fields must still agree with the loaded descriptors by then.
 */
#include "ext2/volume.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "disk/drive_info.h"
#include "disk/sector_access.h"
#include "ext2/features.h"
#include "run_context.h"

namespace xtls {

namespace {

// The largest block size an ext2 superblock can describe: 1024 << 6.
constexpr uint32_t MAX_LOG_BLOCK_SIZE = 6;

// Clearing the lowest set bit leaves zero only when there was just one: 8 & 7 is 0, while 12 & 11
// is 8. Zero would pass that test as well, so it is excluded first.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Byte length of the descriptor table of group_count groups.
uint64_t group_table_bytes(const volume_info& vol, uint32_t group_count) {
    // Widened before the multiplication: 2^27 groups of 32 bytes make 2^32 bytes, which a 32-bit
    // product would wrap to 0.
    return static_cast<uint64_t>(group_count) * vol.desc_size;
}

uint64_t table_blocks(const volume_info& vol) {
    // Rounded up, so a table that ends inside a block counts that block too: 100 descriptors of 32
    // bytes are 3200 bytes and take 4 blocks of 1024.
    return (group_table_bytes(vol, vol.group_count) + vol.block_size - 1) / vol.block_size;
}

bool meta_bg(const volume_info& vol) { return (vol.super.s_feature_incompat & INCOMPAT_META_BG) != 0; }

// Block 0 of a bigalloc volume of 1 KiB blocks is left out of everything:
// its group 0 starts one block later.
uint32_t group_zero_adjust(const volume_info& vol) {
    // The superblock sits at byte 1024 whatever s_first_data_block says, and with 1 KiB blocks
    // that is block 1. The extra block applies to group 0 alone.
    return vol.block_size == 1024 && vol.super.s_first_data_block == 0 &&
                   (vol.super.s_feature_ro_compat & RO_COMPAT_BIGALLOC)
               ? 1
               : 0;
}

// Sorts the map of metadata runs; false (after a message) when two overlap.
bool build_metadata_map(run_context& ctx) {
    volume_info& vol = ctx.volume;
    std::vector<metadata_run>& map = vol.metadata;
    map.clear();
    // desc_size never exceeds block_size here, so this is at least 1 and the division and
    // remainder below are defined. Blocks of 4096 bytes hold 64 descriptors of 64 bytes.
    const uint64_t descs_per_block = vol.block_size / vol.desc_size;
    const uint64_t blocks = table_blocks(vol);
    // The reserved blocks stand right behind the descriptor blocks, so they join the same run and
    // a bitmap placed in them counts as an overlap.
    const uint64_t reserved = (vol.super.s_feature_compat & COMPAT_RESIZE_INODE) ? vol.super.s_reserved_gdt_blocks : 0;
    // With meta_bg only the first s_first_meta_bg descriptor blocks stay behind the superblock
    // copies. The minimum keeps a larger field value from stretching the run past the table.
    const uint64_t plain_blocks = meta_bg(vol) ? std::min<uint64_t>(vol.super.s_first_meta_bg, blocks) : blocks;
    const uint64_t itable = inode_table_blocks(vol);
    try {
        map.reserve(static_cast<size_t>(vol.group_count) * 3 + 16);
        for (uint32_t g = 0; g < vol.group_count; ++g) {
            const uint64_t first = group_first_block(vol, g) + (g == 0 ? group_zero_adjust(vol) : 0);
            // One run covers the superblock copy, the descriptor blocks and the reserved ones.
            // From block 8193, with 1 descriptor block and 256 reserved, it ends at 8451, which is
            // no longer part of it.
            if (group_has_super(vol, g)) map.push_back({first, first + 1 + plain_blocks + reserved, g});
            // meta_bg: the descriptor block of a meta group lies in its
            // first group, with backups in the second and the last.
            if (meta_bg(vol) && g / descs_per_block >= vol.super.s_first_meta_bg) {
                // The remainder is the group's place within its meta group. With 32 descriptors a
                // block, groups 64, 65 and 95 hold the copies of descriptor block 2.
                const uint64_t in_meta = g % descs_per_block;
                if (in_meta == 0 || in_meta == 1 || in_meta == descs_per_block - 1) {
                    // A superblock copy takes the group's first block and pushes the descriptor
                    // block one further, the same rule as in descriptor_block.
                    const uint64_t at = first + (group_has_super(vol, g) ? 1 : 0);
                    map.push_back({at, at + 1, g});
                }
            }
            const ext2_group_desc& gd = vol.groups[g];
            map.push_back({gd.bg_block_bitmap, gd.bg_block_bitmap + uint64_t{1}, g});
            map.push_back({gd.bg_inode_bitmap, gd.bg_inode_bitmap + uint64_t{1}, g});
            map.push_back({gd.bg_inode_table, gd.bg_inode_table + itable, g});
        }
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in load_groups.\n");
        return false;
    }
    std::sort(map.begin(), map.end(),
              [](const metadata_run& a, const metadata_run& b) { return a.start < b.start; });
    // Once the runs are sorted by start, comparing neighbours is enough to find an overlap. Runs
    // that only touch, such as 10 to 12 and 12 to 20, pass because end is exclusive. is_metadata
    // depends on the runs being disjoint.
    for (size_t k = 1; k < map.size(); ++k) {
        if (map[k].start < map[k - 1].end) {
            say(ctx, "Bitmaps or inode table of group %lu overlap other metadata in load_groups.\n",
                static_cast<unsigned long>(std::max(map[k].group, map[k - 1].group)));
            return false;
        }
    }
    return true;
}

}  // namespace

// --- layout arithmetic ---

uint32_t inode_stride(const volume_info& vol) {
    // load_super checks s_inode_size only on later revisions, so on revision 0 the field is not
    // used at all.
    return vol.super.s_rev_level == 0 ? EXT2_GOOD_OLD_INODE_SIZE : vol.super.s_inode_size;
}

uint32_t first_inode(const volume_info& vol) {
    return vol.super.s_rev_level == 0 ? EXT2_GOOD_OLD_FIRST_INO : vol.super.s_first_ino;
}

uint32_t group_table_block(const volume_info& vol) {
    // The table follows the superblock: block 2 when the first data block is 1, block 1 when it is
    // 0 and no adjustment applies.
    return vol.super.s_first_data_block + 1 + group_zero_adjust(vol);
}

uint64_t descriptor_block(const volume_info& vol, uint32_t i) {
    // Without meta_bg, or below its first meta group, the table is one contiguous stretch.
    if (!meta_bg(vol) || i < vol.super.s_first_meta_bg) return uint64_t{group_table_block(vol)} + i;
    const uint64_t group = static_cast<uint64_t>(i) * (vol.block_size / vol.desc_size);
    if (group >= vol.group_count) return UINT64_MAX;
    const auto g = static_cast<uint32_t>(group);
    // With 1 KiB blocks, 8192 blocks per group and 32 descriptors a block, descriptor block 2
    // belongs to group 64. That group has no superblock copy under sparse_super, so the result is
    // 1 + 64 * 8192 = 524289.
    return group_first_block(vol, g) + (group_has_super(vol, g) ? 1 : 0) + (g == 0 ? group_zero_adjust(vol) : 0);
}

bool group_has_super(const volume_info& vol, uint32_t group) {
    const ext2_super_block& sb = vol.super;
    if (group == 0) return true;
    // sparse_super2 names its backup groups itself and overrides the rules below. An entry of 0
    // adds nothing, since group 0 has already returned.
    if (sb.s_feature_compat & COMPAT_SPARSE_SUPER2) return group == sb.s_backup_bgs[0] || group == sb.s_backup_bgs[1];
    // Group 1 counts as the zeroth power of 3, 5 and 7, which power_of would miss because it
    // starts at the base.
    if (sb.s_rev_level < 1 || !(sb.s_feature_ro_compat & RO_COMPAT_SPARSE_SUPER) || group == 1) return true;
    const auto power_of = [](uint32_t g, uint32_t base) {
        // p is 64 bits wide, so it passes any 32-bit group number before it could wrap and the
        // loop ends. For group 25 the powers of 5 reach 25 and match, while those of 3 go 9, 27
        // and do not.
        uint64_t p = base;
        while (p < g) p *= base;
        return p == g;
    };
    return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}

bool is_metadata(const volume_info& vol, uint64_t block) {
    // Finds the first run that starts after the block; only the run before that one can hold it.
    // With runs 10 to 12 and 20 to 30, block 12 steps back to the first run and fails because 12
    // is not below its end. An empty map gives false.
    const auto after = std::upper_bound(vol.metadata.begin(), vol.metadata.end(), block,
                                        [](uint64_t b, const metadata_run& r) { return b < r.start; });
    return after != vol.metadata.begin() && block < std::prev(after)->end;
}

bool inode_uninitialised(const volume_info& vol, uint32_t inode) {
    // Without checksums the uninitialised marks in the descriptors are not consulted, and each
    // inode counts as initialised.
    if (vol.checksums.kind == checksum_kind::none) return false;
    const uint32_t group = inode_group(vol, inode);
    if (group >= vol.groups.size()) return false;
    const ext2_group_desc& gd = vol.groups[group];
    if (gd.bg_flags & BG_INODE_UNINIT) return true;
    // bg_itable_unused counts back from the end of the table: with 2048 inodes per group and 2000
    // unused, bit 48 is the first uninitialised one.
    return gd.bg_itable_unused != 0 && inode_bit(vol, inode) >= vol.super.s_inodes_per_group - gd.bg_itable_unused;
}

uint64_t group_first_block(const volume_info& vol, uint32_t group) {
    return vol.super.s_first_data_block + static_cast<uint64_t>(group) * vol.super.s_blocks_per_group;
}

uint32_t block_group(const volume_info& vol, uint32_t block) {
    // The block must not lie below s_first_data_block, or the unsigned subtraction wraps. With
    // first data block 1 and 8192 blocks per group, block 8193 is bit 0 of group 1.
    return (block - vol.super.s_first_data_block) / vol.super.s_blocks_per_group;
}

uint32_t block_bit(const volume_info& vol, uint32_t block) {
    return (block - vol.super.s_first_data_block) % vol.super.s_blocks_per_group;
}

uint32_t inode_group(const volume_info& vol, uint32_t inode) {
    // Inode numbers start at 1, so with 2048 inodes per group inode 2048 is still in group 0 and
    // 2049 opens group 1. Inode 0 would wrap in the subtraction and must not be passed.
    return (inode - 1) / vol.super.s_inodes_per_group;
}

uint32_t inode_bit(const volume_info& vol, uint32_t inode) {
    return (inode - 1) % vol.super.s_inodes_per_group;
}

uint32_t compute_group_count(const ext2_super_block& sb) {
    // The second test keeps the unsigned subtraction below from wrapping. load_groups takes a
    // count of 0 as an error.
    if (sb.s_blocks_per_group == 0 || sb.s_blocks_count <= sb.s_first_data_block) return 0;
    const uint64_t blocks = sb.s_blocks_count - sb.s_first_data_block;
    // Rounds up for a short last group: 20000 blocks with first data block 1 leave 19999, which
    // make 3 groups of 8192.
    return static_cast<uint32_t>((blocks + sb.s_blocks_per_group - 1) / sb.s_blocks_per_group);
}

uint32_t inode_table_blocks(const volume_info& vol) {
    if (vol.block_size == 0) return 0;
    // 2048 inodes of 256 bytes are 524288 bytes, or 128 blocks of 4096. A partly filled last block
    // counts whole.
    const uint64_t bytes = static_cast<uint64_t>(vol.super.s_inodes_per_group) * inode_stride(vol);
    return static_cast<uint32_t>((bytes + vol.block_size - 1) / vol.block_size);
}

uint32_t bitmap_bits(const volume_info& vol) { return vol.block_size * 8; }

uint32_t blocks_to_i_blocks(const volume_info& vol, uint32_t blocks) {
    return blocks * (vol.block_size / SECTOR_SIZE);
}

uint64_t volume_byte_limit(const run_context& ctx) {
    return std::min(static_cast<uint64_t>(ctx.volume.super.s_blocks_count) * ctx.volume.block_size,
                    static_cast<uint64_t>(ctx.drive.part_length) * SECTOR_SIZE);
}

// --- superblock and descriptor table ---

int load_super(run_context& ctx) {
    volume_info& vol = ctx.volume;
    std::array<uint8_t, EXT2_SUPER_SIZE> raw{};
    if (readdisk(ctx, raw.data(), EXT2_SUPER_OFFSET, EXT2_SUPER_SIZE) != EXT2_SUPER_SIZE) {
        say(ctx, "Drive unreadable.\n");
        return -1;
    }
    vol.super = decode_super(raw.data());
    vol.checksums = checksums_of_super(raw.data());
    const ext2_super_block& sb = vol.super;
    // A log above the limit gives 0 instead of a shift, which would be undefined from 32 on. The
    // magic is still tested before this 0 is reported, so a foreign partition gets the message
    // about the magic.
    vol.block_size = sb.s_log_block_size <= MAX_LOG_BLOCK_SIZE ? 1024u << sb.s_log_block_size : 0;
    if (sb.s_magic != EXT2_MAGIC) {
        say(ctx, "Bad magic number in superblock. Not Linux.\n");
        return -1;
    }
    if (vol.block_size == 0) {
        say(ctx, "Bad block size (log %lu) in superblock. Not ext2.\n",
            static_cast<unsigned long>(sb.s_log_block_size));
        return -1;
    }
    if (sb.s_rev_level != 0) {
        const uint32_t size = sb.s_inode_size;
        // A power of two no larger than a block means that no inode straddles two blocks: 4096
        // bytes hold exactly 16 inodes of 256.
        if (!is_power_of_two(size) || size < EXT2_GOOD_OLD_INODE_SIZE || size > vol.block_size) {
            say(ctx, "Bad inode size %lu in superblock.\n", static_cast<unsigned long>(size));
            return -1;
        }
    }
    if (!super_checksum_ok(vol.checksums, raw.data())) {
        say(ctx, "Superblock checksum does not match (volume damaged)\n");
        return -1;
    }
    return 1;
}

int load_groups(run_context& ctx) {
    volume_info& vol = ctx.volume;
    const ext2_super_block& sb = vol.super;
    // Both fields are divisors in the layout arithmetic, so neither may be 0 past this point.
    if (sb.s_blocks_per_group == 0 || sb.s_inodes_per_group == 0) return -1;
    vol.desc_size = EXT2_GROUP_DESC_SIZE;
    if (sb.s_feature_incompat & INCOMPAT_64BIT) {
        // Block numbers are kept in 32 bits: a volume of more blocks is
        // refused rather than misread.
        if (sb.s_blocks_count_hi != 0) {
            say(ctx, "Volume of more than 4294967295 blocks in load_groups.\n");
            return -1;
        }
        // A power of two within the block size lets descriptors fill a block exactly, which every
        // block_size / desc_size relies on.
        if (!is_power_of_two(sb.s_desc_size) || sb.s_desc_size < EXT4_GROUP_DESC_MAX || sb.s_desc_size > 1024 ||
            sb.s_desc_size > vol.block_size) {
            say(ctx, "Bad descriptor size %lu in superblock.\n", static_cast<unsigned long>(sb.s_desc_size));
            return -1;
        }
        vol.desc_size = sb.s_desc_size;
    }
    const uint32_t count = compute_group_count(sb);
    if (count == 0) {
        say(ctx, "No block groups in load_groups.\n");
        return -1;
    }
    // Set ahead of the checks because table_blocks and descriptor_block read it; it goes back to 0
    // when the table does not fit.
    vol.group_count = count;
    // The table must lie inside the volume and the partition before a buffer
    // of its size is taken.
    const uint64_t bytes = group_table_bytes(vol, count);
    const uint64_t blocks = table_blocks(vol);
    const uint64_t volume_end = static_cast<uint64_t>(sb.s_blocks_count) * vol.block_size;
    const uint64_t partition_end = static_cast<uint64_t>(ctx.drive.part_length) * SECTOR_SIZE;
    // A damaged superblock claiming 4 billion groups would need a table of 128 GB. Such a size
    // fails here, before the loop or the allocation starts.
    bool fits = bytes <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    for (uint64_t i = 0; fits && i < blocks; ++i) {
        const uint64_t at = descriptor_block(vol, static_cast<uint32_t>(i));
        // UINT64_MAX is tested first because at + 1 would wrap to 0 and pass.
        fits = at != UINT64_MAX && (at + 1) * vol.block_size <= std::min(volume_end, partition_end);
        if (!meta_bg(vol)) {  // one contiguous table: its last block decides
            fits = fits && (at + blocks) * vol.block_size <= std::min(volume_end, partition_end);
            break;
        }
    }
    if (!fits) {
        vol.group_count = 0;
        say(ctx, "Group descriptor table of %lu groups does not fit the volume in load_groups.\n",
            static_cast<unsigned long>(count));
        return -1;
    }
    std::vector<uint8_t> raw;
    try {
        raw.resize(static_cast<size_t>(blocks * vol.block_size));
        vol.groups.clear();
        vol.groups.reserve(count);
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in load_groups.\n");
        return -1;
    }
    // A plain table is one read; meta_bg's blocks are read one by one.
    const uint64_t per_read = meta_bg(vol) ? 1 : blocks;
    for (uint64_t i = 0; i < blocks; i += per_read) {
        const auto length = static_cast<uint32_t>(per_read * vol.block_size);
        if (readdisk(ctx, raw.data() + i * vol.block_size,
                     descriptor_block(vol, static_cast<uint32_t>(i)) * vol.block_size, length) != length) {
            say(ctx, "Disk problem in load_groups.\n");
            return -1;
        }
    }
    for (uint32_t g = 0; g < count; ++g) {
        const uint8_t* desc = raw.data() + static_cast<size_t>(g) * vol.desc_size;
        // Checked on the raw bytes before decoding. After a failure vol.groups holds just the
        // descriptors decoded so far and must not be used.
        if (!group_desc_checksum_ok(vol.checksums, g, desc)) {
            say(ctx, "Group descriptor %lu checksum does not match (volume damaged)\n", static_cast<unsigned long>(g));
            return -1;
        }
        vol.groups.push_back(decode_group_desc(desc, vol.desc_size));
    }
    // The range check comes first: it also refuses block numbers with a high half, which the map
    // does not look at.
    if (!groups_sane(ctx, false)) return -1;
    if (!build_metadata_map(ctx)) return -1;
    return 1;
}

void write_groups(run_context& ctx) {
    volume_info& vol = ctx.volume;
    if (vol.super.s_blocks_per_group == 0) end_process(-1);
    // The count is worked out again from the superblock in memory. If it differed from the
    // descriptors held, the loop below could run past the vector or leave groups out.
    vol.group_count = compute_group_count(vol.super);
    if (vol.group_count != vol.groups.size()) {
        say(ctx, "Disk problem in load_groups.\n");
        end_process(-1);
    }
    // Whole blocks: the table's last block keeps zeros past the last
    // descriptor, as the tools that made the volume left it.
    std::vector<uint8_t> raw(static_cast<size_t>(table_blocks(vol) * vol.block_size), 0);
    for (uint32_t g = 0; g < vol.group_count; ++g) {
        uint8_t* desc = raw.data() + static_cast<size_t>(g) * vol.desc_size;
        encode_group_desc(vol.groups[g], desc, vol.desc_size);
        // Signing follows encoding because the checksum covers the finished bytes.
        sign_group_desc(vol.checksums, g, desc);
        // Refreshes the raw copy kept with the descriptor, now including its new checksum.
        std::copy(desc, desc + std::min(vol.desc_size, EXT4_GROUP_DESC_MAX), vol.groups[g].raw.begin());
    }
    const uint64_t blocks = table_blocks(vol);
    // A plain table is one write; meta_bg's blocks lie apart, one by one.
    const uint64_t per_write = meta_bg(vol) ? 1 : blocks;
    const auto length = static_cast<uint32_t>(per_write * vol.block_size);
    for (uint64_t i = 0; i < blocks; i += per_write) {
        // These are the same places load_groups reads from; the backup copies in other groups are
        // not written here.
        const uint64_t at = descriptor_block(vol, static_cast<uint32_t>(i)) * vol.block_size;
        if (writedisk(ctx, raw.data() + i * vol.block_size, at, length) != static_cast<int32_t>(length)) {
            say(ctx, "Disk problem in load_groups.\n");
            end_process(-1);
        }
    }
}

int write_super(run_context& ctx) {
    std::array<uint8_t, EXT2_SUPER_SIZE> raw{};
    encode_super(ctx.volume.super, raw.data());
    // The checksum covers the encoded bytes, so this has to be the last change to the buffer
    // before it is written.
    sign_super(ctx.volume.checksums, raw.data());
    if (writedisk(ctx, raw.data(), EXT2_SUPER_OFFSET, EXT2_SUPER_SIZE) !=
        static_cast<int32_t>(EXT2_SUPER_SIZE)) {
        say(ctx, "Drive unreadable in write_super.\n");
        return -1;
    }
    return 1;
}

bool groups_sane(run_context& ctx, bool for_writing) {
    const volume_info& vol = ctx.volume;
    const ext2_super_block& sb = vol.super;
    const uint64_t table = inode_table_blocks(vol);
    // Each bitmap is a single block, so 1 KiB blocks allow at most 8192 blocks or inodes per
    // group. Reading is not held to this.
    if (for_writing && (sb.s_blocks_per_group > bitmap_bits(vol) || sb.s_inodes_per_group > bitmap_bits(vol))) {
        say(ctx, "Writing refused: %lu blocks or %lu inodes per group do not fit one bitmap block.\n",
            static_cast<unsigned long>(sb.s_blocks_per_group),
            static_cast<unsigned long>(sb.s_inodes_per_group));
        return false;
    }
    for (uint32_t g = 0; g < vol.groups.size(); ++g) {
        const ext2_group_desc& gd = vol.groups[g];
        // First and one past the last block that the descriptor may name.
        uint64_t first = sb.s_first_data_block;
        uint64_t end = sb.s_blocks_count;
        // flex_bg gathers the bitmaps and tables of several groups in one;
        // the map of metadata blocks has checked them against each other.
        if (for_writing && !(sb.s_feature_incompat & INCOMPAT_FLEX_BG)) {
            // The minimum shortens the last group: with 20001 blocks, first data block 1 and 8192
            // per group, group 2 runs from 16385 up to, but not including, 20001.
            first = group_first_block(vol, g);
            end = std::min(end, first + sb.s_blocks_per_group);
        }
        const auto inside = [&](uint64_t block, uint64_t blocks) {
            return block >= first && block + blocks <= end;
        };
        // The high halves must be 0 because the rest of the code uses the low 32 bits alone and
        // would reach a different block.
        if (!inside(gd.bg_block_bitmap, 1) || !inside(gd.bg_inode_bitmap, 1) ||
            !inside(gd.bg_inode_table, table) ||
            (gd.bg_block_bitmap_hi | gd.bg_inode_bitmap_hi | gd.bg_inode_table_hi) != 0) {
            if (for_writing)
                say(ctx, "Writing refused: the bitmaps or the inode table of group %lu lie outside the group.\n",
                    static_cast<unsigned long>(g));
            else
                say(ctx, "Bitmaps or inode table of group %lu outside the volume in load_groups.\n",
                    static_cast<unsigned long>(g));
            return false;
        }
    }
    return true;
}

}  // namespace xtls
