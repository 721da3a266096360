#include "ext2/inode_table.h"

#include <array>
#include <vector>

#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// Refuses an inode number outside the volume or in a group beyond the
// descriptor table, with the messages of the routine named.
bool inode_in_volume(run_context& ctx, uint32_t n, bool loading) {
    const volume_info& vol = ctx.volume;
    const uint32_t limit = vol.super.s_inodes_count;
    if (n == 0 || n > limit) {
        if (loading)
            say(ctx, "Inode value %lu was out of range in load_inode.\n Limit is %ld\n",
                static_cast<unsigned long>(n), static_cast<long>(limit));
        else
            say(ctx, "Inode value %lu was out of range in store_inode.\n Limit is %ld\n",
                static_cast<unsigned long>(n), static_cast<long>(limit));
        return false;
    }
    const uint32_t group = vol.super.s_inodes_per_group == 0 ? n - 1 : inode_group(vol, n);
    if (vol.super.s_inodes_per_group == 0 || group >= vol.groups.size()) {
        if (loading)
            say(ctx, "Group %lu out of range in load_inode.\n", static_cast<unsigned long>(group));
        else
            say(ctx, "Group %lu out of range in store_inode.\n", static_cast<unsigned long>(group));
        return false;
    }
    return true;
}

}  // namespace

byte_location inode_location(const run_context& ctx, uint32_t n) {
    const volume_info& vol = ctx.volume;
    return static_cast<byte_location>(vol.groups[inode_group(vol, n)].bg_inode_table) * vol.block_size +
           static_cast<byte_location>(inode_bit(vol, n)) * inode_stride(vol);
}

ext2_inode* load_inode(run_context& ctx, uint32_t n) {
    if (!inode_in_volume(ctx, n, true)) return nullptr;
    const volume_info& vol = ctx.volume;
    // An inode in its group's never-initialised part is unused, whatever
    // its bytes on the disk say.
    if (inode_uninitialised(vol, n)) {
        ctx.inode_buffer = ext2_inode{};
        ctx.inode_buffer.number = n;
        return &ctx.inode_buffer;
    }
    // The whole record: the extra fields and in-inode attributes follow the
    // first 128 bytes, and the checksum covers them all.
    const uint32_t stride = inode_stride(vol);
    std::vector<uint8_t>& raw = ctx.inode_raw;
    raw.resize(stride);
    if (readdisk(ctx, raw.data(), inode_location(ctx, n), stride) != stride) {
        say(ctx, "Disk problem in load_inode.\n");
        return nullptr;
    }
    if (!inode_checksum_ok(vol.checksums, n, raw.data())) {
        say(ctx, "Inode %lu checksum does not match (volume damaged)\n", static_cast<unsigned long>(n));
        return nullptr;
    }
    ctx.inode_buffer = decode_inode(raw.data());
    ctx.inode_buffer.number = n;
    if (stride > EXT2_GOOD_OLD_INODE_SIZE) ctx.inode_buffer.extra.assign(raw.begin() + EXT2_GOOD_OLD_INODE_SIZE, raw.end());
    return &ctx.inode_buffer;
}

int store_inode(run_context& ctx, uint32_t n, const ext2_inode& record) {
    if (!inode_in_volume(ctx, n, false)) return -1;
    std::array<uint8_t, INODE_RECORD_SIZE> raw{};
    encode_inode(record, raw.data());
    if (writedisk(ctx, raw.data(), inode_location(ctx, n), INODE_RECORD_SIZE) !=
        static_cast<int32_t>(INODE_RECORD_SIZE)) {
        say(ctx, "Disk problem in store_inode.\n");
        return -1;
    }
    return 0;
}

int store_new_inode(run_context& ctx, uint32_t n, const ext2_inode& record) {
    if (store_inode(ctx, n, record) != 0) return -1;
    const uint32_t stride = inode_stride(ctx.volume);
    if (stride <= EXT2_GOOD_OLD_INODE_SIZE) return 0;
    // Bytes 126 and 127 stay as they are, as every inode write leaves them.
    const std::vector<uint8_t> zeros(stride - EXT2_GOOD_OLD_INODE_SIZE, 0);
    const auto length = static_cast<uint32_t>(zeros.size());
    if (writedisk(ctx, zeros.data(), inode_location(ctx, n) + EXT2_GOOD_OLD_INODE_SIZE, length) !=
        static_cast<int32_t>(length)) {
        say(ctx, "Disk problem in store_inode.\n");
        return -1;
    }
    return 0;
}

}  // namespace xtls
