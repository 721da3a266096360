#include "ext2/bitmaps.h"

#include <algorithm>
#include <cstring>

#include "disk/sector_access.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// What tells the two bitmaps apart: the cache, the numbering and the
// messages.
struct bitmap_kind {
    bool blocks;
    bitmap_cache& cache;
};

[[noreturn]] void wrong_number(run_context& ctx, const bitmap_kind& kind, uint32_t number) {
    if (kind.blocks)
        say(ctx, "wrong block number in modifyBlockBitmap: %ld\n", static_cast<long>(number));
    else
        say(ctx, "wrong inode number in modifyInodeBitmap: %ld\n", static_cast<long>(number));
    end_process(-1);
}

[[noreturn]] void disk_problem(run_context& ctx, const bitmap_kind& kind) {
    say(ctx, kind.blocks ? "Disk problem in modifyBlockBitmap\n" : "Disk problem in modifyInodeBitmap\n");
    end_process(-1);
}

byte_location bitmap_location(const run_context& ctx, const bitmap_kind& kind, uint32_t group) {
    const ext2_group_desc& gd = ctx.volume.groups[group];
    return static_cast<byte_location>(kind.blocks ? gd.bg_block_bitmap : gd.bg_inode_bitmap) *
           ctx.volume.block_size;
}

// The group's bitmap as Linux builds it for a group whose bitmap was never
// initialised: in the block bitmap the group's metadata blocks in use, in
// the inode bitmap nothing; in both the bits past the group's end set.
void build_uninitialised(const run_context& ctx, const bitmap_kind& kind, uint32_t group, std::vector<uint8_t>& bits) {
    const volume_info& vol = ctx.volume;
    std::fill(bits.begin(), bits.end(), uint8_t{0});
    const auto mark = [&](uint64_t bit) { bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | (1u << (bit % 8))); };
    uint64_t used_bits = vol.super.s_inodes_per_group;
    if (kind.blocks) {
        const uint64_t first = group_first_block(vol, group);
        const uint64_t end = std::min<uint64_t>(first + vol.super.s_blocks_per_group, vol.super.s_blocks_count);
        // The map is sorted and its runs do not overlap: only those that
        // reach into the group are visited.
        auto run = std::lower_bound(vol.metadata.begin(), vol.metadata.end(), first,
                                    [](const metadata_run& r, uint64_t b) { return r.end <= b; });
        for (; run != vol.metadata.end() && run->start < end; ++run) {
            for (uint64_t b = std::max(run->start, first); b < std::min(run->end, end); ++b) mark(b - first);
        }
        used_bits = end - first;
    }
    for (uint64_t bit = used_bits; bit < bits.size() * 8; ++bit) mark(bit);
}

// The flag that says the group's bitmap of this kind was never initialised,
// where the volume keeps such flags.
uint16_t uninit_flag(const run_context& ctx, const bitmap_kind& kind) {
    if (ctx.volume.checksums.kind == checksum_kind::none) return 0;
    return kind.blocks ? BG_BLOCK_UNINIT : BG_INODE_UNINIT;
}

// Bytes of a bitmap its checksum covers: one bit per block or inode of a group.
size_t checksummed_size(const run_context& ctx, const bitmap_kind& kind) {
    const ext2_super_block& sb = ctx.volume.super;
    return (kind.blocks ? sb.s_blocks_per_group : sb.s_inodes_per_group) / 8;
}

void read_into_cache(run_context& ctx, const bitmap_kind& kind, uint32_t group) {
    bitmap_cache& c = kind.cache;
    volume_info& vol = ctx.volume;
    const ext2_group_desc& gd = vol.groups[group];
    c.group = group;
    c.changed = false;
    if (gd.bg_flags & uninit_flag(ctx, kind)) {
        build_uninitialised(ctx, kind, group, c.buffer);
        return;
    }
    const uint32_t length = vol.block_size;
    if (readdisk(ctx, c.buffer.data(), bitmap_location(ctx, kind, group), length) != length)
        disk_problem(ctx, kind);
    const size_t covered = checksummed_size(ctx, kind);
    const bool sound = kind.blocks ? block_bitmap_checksum_ok(vol.checksums, gd.raw.data(), c.buffer.data(), covered)
                                   : inode_bitmap_checksum_ok(vol.checksums, gd.raw.data(), c.buffer.data(), covered);
    if (!sound) {
        say(ctx, kind.blocks ? "Block bitmap of group %lu checksum does not match (volume damaged)\n"
                             : "Inode bitmap of group %lu checksum does not match (volume damaged)\n",
            static_cast<unsigned long>(group));
        c.buffer.clear();
        end_process(-1);
    }
}

// Writes the cached bitmap back; its group's descriptor (written later by
// the caller) gets the bitmap's checksum and loses the flag that said the
// bitmap was never initialised.
void write_back(run_context& ctx, const bitmap_kind& kind) {
    bitmap_cache& c = kind.cache;
    const auto length = static_cast<uint32_t>(c.buffer.size());
    if (writedisk(ctx, c.buffer.data(), bitmap_location(ctx, kind, c.group), length) !=
        static_cast<int32_t>(length))
        disk_problem(ctx, kind);
    ext2_group_desc& gd = ctx.volume.groups[c.group];
    gd.bg_flags = static_cast<uint16_t>(gd.bg_flags & ~uninit_flag(ctx, kind));
    const size_t covered = checksummed_size(ctx, kind);
    if (kind.blocks)
        sign_block_bitmap(ctx.volume.checksums, gd.raw.data(), c.buffer.data(), covered);
    else
        sign_inode_bitmap(ctx.volume.checksums, gd.raw.data(), c.buffer.data(), covered);
}

// The cache made to hold the group's bitmap: the block cached before
// written back when changed.
void hold_group(run_context& ctx, const bitmap_kind& kind, uint32_t group) {
    bitmap_cache& c = kind.cache;
    if (c.buffer.empty()) {
        c.buffer.assign(ctx.volume.block_size, 0);
        read_into_cache(ctx, kind, group);
    } else if (c.group != group) {
        if (c.changed) write_back(ctx, kind);
        read_into_cache(ctx, kind, group);
    }
}

// The lowest clear bit of bits in [from, end), else end; whole words of
// set bits passed over at once.
uint32_t first_clear_bit(const std::vector<uint8_t>& bits, uint32_t from, uint32_t end) {
    uint32_t bit = from;
    while (bit < end && bit % 64 != 0) {
        if ((bits[bit / 8] & (1u << (bit % 8))) == 0) return bit;
        ++bit;
    }
    while (end - bit >= 64) {
        uint64_t word;
        std::memcpy(&word, bits.data() + bit / 8, sizeof word);
        if (word != ~uint64_t{0}) break;
        bit += 64;
    }
    for (; bit < end; ++bit)
        if ((bits[bit / 8] & (1u << (bit % 8))) == 0) return bit;
    return end;
}

uint16_t modify_bitmap(run_context& ctx, const bitmap_kind& kind, uint32_t number, uint16_t mode);

// The lowest number in [from, end) whose bit is clear, numbers counted
// from base (the first data block, or inode 1); 0 when there is none. Each
// group's bitmap is searched in the cache, a word at a time.
uint32_t next_clear(run_context& ctx, const bitmap_kind& kind, uint32_t base, uint32_t from, uint64_t end) {
    const volume_info& vol = ctx.volume;
    const uint32_t per_group = kind.blocks ? vol.super.s_blocks_per_group : vol.super.s_inodes_per_group;
    uint64_t n = std::max(from, base);
    if (per_group == 0 || per_group > bitmap_bits(vol)) {
        // A damaged layout: bit by bit, so that the bitmap routine names it.
        for (; n < end; ++n)
            if (modify_bitmap(ctx, kind, static_cast<uint32_t>(n), BITMAP_TEST) == 0) return static_cast<uint32_t>(n);
        return 0;
    }
    while (n < end) {
        const uint64_t group = (n - base) / per_group;
        if (group >= vol.groups.size()) {
            modify_bitmap(ctx, kind, static_cast<uint32_t>(n), BITMAP_TEST);  // names the group and ends the run
            return 0;
        }
        const uint64_t group_start = base + group * per_group;
        const auto last = static_cast<uint32_t>(std::min<uint64_t>(per_group, end - group_start));
        hold_group(ctx, kind, static_cast<uint32_t>(group));
        const uint32_t bit = first_clear_bit(kind.cache.buffer, static_cast<uint32_t>(n - group_start), last);
        if (bit < last) return static_cast<uint32_t>(group_start + bit);
        n = group_start + per_group;
    }
    return 0;
}

uint16_t modify_bitmap(run_context& ctx, const bitmap_kind& kind, uint32_t number, uint16_t mode) {
    bitmap_cache& c = kind.cache;
    const volume_info& vol = ctx.volume;
    if (mode == BITMAP_WRITE_BACK) {
        if (c.buffer.empty()) return 0;
        write_back(ctx, kind);
        c.buffer.clear();
        c.buffer.shrink_to_fit();
        c.changed = false;
        return 0;
    }
    if (mode != BITMAP_FREE && mode != BITMAP_MARK && mode != BITMAP_TEST) return 0;

    // The number is checked against the volume before any bitmap is touched.
    const uint32_t per_group = kind.blocks ? vol.super.s_blocks_per_group : vol.super.s_inodes_per_group;
    const bool inside = kind.blocks ? number >= vol.super.s_first_data_block && number < vol.super.s_blocks_count
                                    : number <= vol.super.s_inodes_count;
    if (number == 0 || !inside || per_group == 0) wrong_number(ctx, kind, number);
    // One division for both (a delete frees every block of a file here).
    const uint32_t offset = kind.blocks ? number - vol.super.s_first_data_block : number - 1;
    const uint32_t group = offset / per_group;
    const uint32_t bit = offset - group * per_group;
    if (group >= vol.groups.size()) {
        if (kind.blocks)
            say(ctx, "Group %lu out of range in modifyBlockBitmap.\n", static_cast<unsigned long>(group));
        else
            say(ctx, "Group %lu out of range in modifyInodeBitmap.\n", static_cast<unsigned long>(group));
        end_process(-1);
    }
    if (bit >= bitmap_bits(vol)) wrong_number(ctx, kind, number);

    hold_group(ctx, kind, group);

    uint8_t& byte = c.buffer[bit / 8];
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    switch (mode) {
        case BITMAP_FREE:
            byte = static_cast<uint8_t>(byte & ~mask);
            c.changed = true;
            return 0;
        case BITMAP_MARK:
            byte = static_cast<uint8_t>(byte | mask);
            c.changed = true;
            return 0;
        default:
            return (byte & mask) ? 1 : 0;
    }
}

}  // namespace

uint16_t modifyBlockBitmap(run_context& ctx, uint32_t number, uint16_t mode) {
    return modify_bitmap(ctx, bitmap_kind{true, ctx.block_bitmap}, number, mode);
}

uint16_t modifyInodeBitmap(run_context& ctx, uint32_t number, uint16_t mode) {
    return modify_bitmap(ctx, bitmap_kind{false, ctx.inode_bitmap}, number, mode);
}

uint32_t next_free_block(run_context& ctx, uint32_t from) {
    const ext2_super_block& sb = ctx.volume.super;
    return next_clear(ctx, bitmap_kind{true, ctx.block_bitmap}, sb.s_first_data_block, std::max<uint32_t>(from, 1),
                      sb.s_blocks_count);
}

uint32_t next_free_inode(run_context& ctx, uint32_t from, uint64_t end) {
    end = std::min<uint64_t>(end, uint64_t{ctx.volume.super.s_inodes_count} + 1);
    return next_clear(ctx, bitmap_kind{false, ctx.inode_bitmap}, 1, from, end);
}

uint32_t take_block(run_context& ctx, uint32_t& cursor) {
    volume_info& vol = ctx.volume;
    const uint32_t b = next_free_block(ctx, cursor);
    if (b == 0) {
        cursor = vol.super.s_blocks_count;
        return 0;
    }
    ext2_group_desc& gd = vol.groups[block_group(vol, b)];
    if (vol.super.s_free_blocks_count == 0 || gd.bg_free_blocks_count == 0) return 0;  // the counts disagree
    cursor = b;
    modifyBlockBitmap(ctx, b, BITMAP_MARK);
    vol.super.s_free_blocks_count -= 1;
    gd.bg_free_blocks_count -= 1;
    return b;
}

void release_block(run_context& ctx, uint32_t block) {
    modifyBlockBitmap(ctx, block, BITMAP_FREE);
    volume_info& vol = ctx.volume;
    vol.super.s_free_blocks_count += 1;
    // The bitmap cache holds the block's group now.
    ext2_group_desc& gd = vol.groups[ctx.block_bitmap.group];
    gd.bg_free_blocks_count += 1;
}

void release_inode(run_context& ctx, uint32_t inode) {
    modifyInodeBitmap(ctx, inode, BITMAP_FREE);
    volume_info& vol = ctx.volume;
    vol.super.s_free_inodes_count += 1;
    ext2_group_desc& gd = vol.groups[inode_group(vol, inode)];
    gd.bg_free_inodes_count += 1;
}

void take_inode(run_context& ctx, uint32_t inode, bool directory) {
    modifyInodeBitmap(ctx, inode, BITMAP_MARK);
    volume_info& vol = ctx.volume;
    vol.super.s_free_inodes_count -= 1;
    ext2_group_desc& gd = vol.groups[inode_group(vol, inode)];
    gd.bg_free_inodes_count -= 1;
    if (directory) gd.bg_used_dirs_count += 1;
    // The records past the group's last used inode were never initialised:
    // the new one is now the last used.
    const uint32_t unused_after = vol.super.s_inodes_per_group - inode_bit(vol, inode) - 1;
    if (vol.checksums.kind != checksum_kind::none && gd.bg_itable_unused > unused_after)
        gd.bg_itable_unused = unused_after;
}

}  // namespace xtls
