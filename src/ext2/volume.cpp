#include "ext2/volume.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "disk/drive_info.h"
#include "disk/sector_access.h"
#include "run_context.h"

namespace xtls {

namespace {

// The largest block size an ext2 superblock can describe: 1024 << 6.
constexpr uint32_t MAX_LOG_BLOCK_SIZE = 6;

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Byte length of the descriptor table of group_count groups.
uint64_t group_table_bytes(uint32_t group_count) {
    return static_cast<uint64_t>(group_count) * EXT2_GROUP_DESC_SIZE;
}

}  // namespace

// --- layout arithmetic ---

uint32_t inode_stride(const volume_info& vol) {
    return vol.super.s_rev_level == 0 ? EXT2_GOOD_OLD_INODE_SIZE : vol.super.s_inode_size;
}

uint32_t first_inode(const volume_info& vol) {
    return vol.super.s_rev_level == 0 ? EXT2_GOOD_OLD_FIRST_INO : vol.super.s_first_ino;
}

uint32_t group_table_block(const volume_info& vol) { return vol.super.s_first_data_block + 1; }

uint32_t block_group(const volume_info& vol, uint32_t block) {
    return (block - vol.super.s_first_data_block) / vol.super.s_blocks_per_group;
}

uint32_t block_bit(const volume_info& vol, uint32_t block) {
    return (block - vol.super.s_first_data_block) % vol.super.s_blocks_per_group;
}

uint32_t inode_group(const volume_info& vol, uint32_t inode) {
    return (inode - 1) / vol.super.s_inodes_per_group;
}

uint32_t inode_bit(const volume_info& vol, uint32_t inode) {
    return (inode - 1) % vol.super.s_inodes_per_group;
}

uint32_t compute_group_count(const ext2_super_block& sb) {
    if (sb.s_blocks_per_group == 0 || sb.s_blocks_count <= sb.s_first_data_block) return 0;
    const uint64_t blocks = sb.s_blocks_count - sb.s_first_data_block;
    return static_cast<uint32_t>((blocks + sb.s_blocks_per_group - 1) / sb.s_blocks_per_group);
}

uint32_t inode_table_blocks(const volume_info& vol) {
    if (vol.block_size == 0) return 0;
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
    const ext2_super_block& sb = vol.super;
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
        if (!is_power_of_two(size) || size < EXT2_GOOD_OLD_INODE_SIZE || size > vol.block_size) {
            say(ctx, "Bad inode size %lu in superblock.\n", static_cast<unsigned long>(size));
            return -1;
        }
    }
    return 1;
}

int load_groups(run_context& ctx) {
    volume_info& vol = ctx.volume;
    const ext2_super_block& sb = vol.super;
    if (sb.s_blocks_per_group == 0 || sb.s_inodes_per_group == 0) return -1;
    const uint32_t count = compute_group_count(sb);
    if (count == 0) {
        say(ctx, "No block groups in load_groups.\n");
        return -1;
    }
    // The table must lie inside the volume and the partition before a buffer
    // of its size is taken.
    const uint64_t bytes = group_table_bytes(count);
    const uint64_t start = static_cast<uint64_t>(group_table_block(vol)) * vol.block_size;
    const uint64_t volume_end = static_cast<uint64_t>(sb.s_blocks_count) * vol.block_size;
    const uint64_t partition_end = static_cast<uint64_t>(ctx.drive.part_length) * SECTOR_SIZE;
    if (start + bytes > std::min(volume_end, partition_end) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        say(ctx, "Group descriptor table of %lu groups does not fit the volume in load_groups.\n",
            static_cast<unsigned long>(count));
        return -1;
    }
    std::vector<uint8_t> raw;
    try {
        raw.resize(static_cast<size_t>(bytes));
        vol.groups.clear();
        vol.groups.reserve(count);
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in load_groups.\n");
        return -1;
    }
    if (readdisk(ctx, raw.data(), start, static_cast<uint32_t>(bytes)) != bytes) {
        say(ctx, "Disk problem in load_groups.\n");
        return -1;
    }
    for (uint32_t g = 0; g < count; ++g)
        vol.groups.push_back(decode_group_desc(raw.data() + static_cast<size_t>(g) * EXT2_GROUP_DESC_SIZE));
    vol.group_count = count;
    if (!groups_sane(ctx, false)) return -1;
    return 1;
}

void write_groups(run_context& ctx) {
    volume_info& vol = ctx.volume;
    if (vol.super.s_blocks_per_group == 0) end_process(-1);
    vol.group_count = compute_group_count(vol.super);
    if (vol.group_count != vol.groups.size()) {
        say(ctx, "Disk problem in load_groups.\n");
        end_process(-1);
    }
    std::vector<uint8_t> raw(static_cast<size_t>(group_table_bytes(vol.group_count)));
    for (uint32_t g = 0; g < vol.group_count; ++g)
        encode_group_desc(vol.groups[g], raw.data() + static_cast<size_t>(g) * EXT2_GROUP_DESC_SIZE);
    const uint64_t start = static_cast<uint64_t>(group_table_block(vol)) * vol.block_size;
    const auto length = static_cast<uint32_t>(raw.size());
    if (writedisk(ctx, raw.data(), start, length) != static_cast<int32_t>(length)) {
        say(ctx, "Disk problem in load_groups.\n");
        end_process(-1);
    }
}

int write_super(run_context& ctx) {
    std::array<uint8_t, EXT2_SUPER_SIZE> raw{};
    encode_super(ctx.volume.super, raw.data());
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
        if (for_writing) {
            first = sb.s_first_data_block + static_cast<uint64_t>(g) * sb.s_blocks_per_group;
            end = std::min(end, first + sb.s_blocks_per_group);
        }
        const auto inside = [&](uint64_t block, uint64_t blocks) {
            return block >= first && block + blocks <= end;
        };
        if (!inside(gd.bg_block_bitmap, 1) || !inside(gd.bg_inode_bitmap, 1) ||
            !inside(gd.bg_inode_table, table)) {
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
