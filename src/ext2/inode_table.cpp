#include "ext2/inode_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "disk/le_bytes.h"
#include "ext2/features.h"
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
    // The extra part's buffer is kept from one load to the next: a listing
    // loads an inode per entry.
    std::vector<uint8_t> extra = std::move(ctx.inode_buffer.extra);
    extra.assign(raw.begin() + std::min<uint32_t>(stride, EXT2_GOOD_OLD_INODE_SIZE), raw.end());
    ctx.inode_buffer = decode_inode(raw.data());
    ctx.inode_buffer.number = n;
    ctx.inode_buffer.extra = std::move(extra);
    return &ctx.inode_buffer;
}

// Writes a whole record (extra part included), signed, where inodes carry
// checksums.
int write_whole_record(run_context& ctx, uint32_t n, std::vector<uint8_t>& raw) {
    sign_inode(ctx.volume.checksums, n, raw.data());
    const auto length = static_cast<uint32_t>(raw.size());
    if (writedisk(ctx, raw.data(), inode_location(ctx, n), length) != static_cast<int32_t>(length)) {
        say(ctx, "Disk problem in store_inode.\n");
        return -1;
    }
    return 0;
}

// The record on the disk, read whole, for a write that keeps what it does
// not set. Bytes 126 and 127 are never part of the decoded record.
bool read_whole_record(run_context& ctx, uint32_t n, std::vector<uint8_t>& raw) {
    raw.assign(inode_stride(ctx.volume), 0);
    const auto length = static_cast<uint32_t>(raw.size());
    if (readdisk(ctx, raw.data(), inode_location(ctx, n), length) != length) {
        say(ctx, "Disk problem in store_inode.\n");
        return false;
    }
    return true;
}


int store_inode(run_context& ctx, uint32_t n, const ext2_inode& record) {
    if (!inode_in_volume(ctx, n, false)) return -1;
    const bool whole = !record.extra.empty() && record.extra.size() == inode_stride(ctx.volume) - EXT2_GOOD_OLD_INODE_SIZE;
    if (ctx.volume.checksums.kind == checksum_kind::metadata || whole) {
        // The checksum covers the whole record: it is rewritten whole; so
        // is a record loaded whole, whose extra fields (the times' high
        // bits and nanoseconds) may have changed with it.
        std::vector<uint8_t> raw;
        if (!read_whole_record(ctx, n, raw)) return -1;
        encode_inode(record, raw.data());
        if (record.extra.size() == raw.size() - EXT2_GOOD_OLD_INODE_SIZE)
            std::copy(record.extra.begin(), record.extra.end(), raw.begin() + EXT2_GOOD_OLD_INODE_SIZE);
        return write_whole_record(ctx, n, raw);
    }
    std::array<uint8_t, INODE_RECORD_SIZE> raw{};
    encode_inode(record, raw.data());
    if (writedisk(ctx, raw.data(), inode_location(ctx, n), INODE_RECORD_SIZE) !=
        static_cast<int32_t>(INODE_RECORD_SIZE)) {
        say(ctx, "Disk problem in store_inode.\n");
        return -1;
    }
    return 0;
}

void set_change_time(ext2_inode& inode, int64_t now) {
    inode.i_ctime = static_cast<uint32_t>(now);
    // i_ctime_extra: the epoch bits above the 32-bit seconds, then the
    // nanoseconds (0: the clock gives whole seconds).
    if (inode.extra.size() < I_CTIME_EXTRA + 4 - EXT2_GOOD_OLD_INODE_SIZE) return;
    if (get_le16(inode.extra.data()) < I_CTIME_EXTRA + 4 - EXT2_GOOD_OLD_INODE_SIZE) return;
    const int64_t epochs = (now - static_cast<int64_t>(static_cast<int32_t>(now))) >> 32;
    put_le32(inode.extra.data() + (I_CTIME_EXTRA - EXT2_GOOD_OLD_INODE_SIZE), static_cast<uint32_t>(epochs & 3));
}

bool inode_number_valid(run_context& ctx, uint32_t n) { return inode_in_volume(ctx, n, false); }

}  // namespace xtls
