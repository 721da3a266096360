/*
 * Builds and writes the record of an inode handed to a new object. A caller fills an ext2_inode
 * with owner and mode, settles the four times, may prepare an extra part, and passes them to
 * store_new_object. That reads the record on the disk, clears it from byte 128, lays the encoded
 * fields and the extra part over it, adds the time extras and writes it back signed. Records
 * without room past byte 128 go through store_inode instead.
 */
#include "ext2/new_inode.h"

#include <algorithm>

#include "disk/le_bytes.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// The extra fields of the times, at their offsets in the whole record.
constexpr uint32_t I_MTIME_EXTRA = 136;
constexpr uint32_t I_ATIME_EXTRA = 140;
constexpr uint32_t I_CRTIME_EXTRA = 148;

// Linux's own i_extra_isize: the fields up to i_projid.
constexpr uint32_t LINUX_EXTRA_ISIZE = 32;

bool keeps_extra_fields(const volume_info& vol) {
    return (vol.super.s_feature_ro_compat & (RO_COMPAT_EXTRA_ISIZE | RO_COMPAT_METADATA_CSUM)) != 0 &&
           inode_stride(vol) > EXT2_GOOD_OLD_INODE_SIZE;
}

// Writes a 32-bit extra field when i_extra_isize covers it.
void put_extra_field(std::vector<uint8_t>& raw, uint32_t offset, uint32_t value) {
    // i_extra_isize counts from byte 128. A value of 16 covers up to byte 144, so the ctime, mtime
    // and atime extras fit but the creation time at 144 does not; 0 covers none of them.
    const uint32_t covered = EXT2_GOOD_OLD_INODE_SIZE + get_le16(raw.data() + I_EXTRA_ISIZE);
    if (offset + 4 <= covered && offset + 4 <= raw.size()) put_le32(raw.data() + offset, value);
}

}  // namespace

new_inode_times resolve_times(const new_object_attributes& attributes, int64_t now) {
    const inode_time current{now, 0};
    return {attributes.atime.value_or(current), attributes.mtime.value_or(current),
            attributes.ctime.value_or(current), attributes.crtime.value_or(current)};
}

bool stores_32bit_ids(const volume_info& vol) { return vol.super.s_rev_level >= 1; }

void apply_new_object_attributes(const volume_info& vol, const new_object_attributes& attributes,
                                 ext2_inode& record) {
    record.i_mode = attributes.mode;
    record.i_uid = static_cast<uint16_t>(attributes.uid & 0xFFFF);
    record.i_gid = static_cast<uint16_t>(attributes.gid & 0xFFFF);
    // Owner 70000 (0x11170) splits into 4464 in i_uid and 1 in i_osd2. On revision 0 the high half
    // is written as 0.
    const uint32_t uid_high = stores_32bit_ids(vol) ? attributes.uid >> 16 : 0;
    const uint32_t gid_high = stores_32bit_ids(vol) ? attributes.gid >> 16 : 0;
    put_le16(record.i_osd2.data() + UID_HIGH, static_cast<uint16_t>(uid_high));
    put_le16(record.i_osd2.data() + GID_HIGH, static_cast<uint16_t>(gid_high));
}

std::vector<uint8_t> new_extra_part(const volume_info& vol) {
    if (!keeps_extra_fields(vol)) return {};
    std::vector<uint8_t> extra(inode_stride(vol) - EXT2_GOOD_OLD_INODE_SIZE, 0);
    if (extra.size() < 4) return {};
    uint32_t size = vol.super.s_want_extra_isize != 0 ? vol.super.s_want_extra_isize : LINUX_EXTRA_ISIZE;
    // Rounded down to a multiple of 4 and capped at the space there is: with 256-byte records a
    // wish of 30 gives 28, and one of 200 gives 128.
    size = std::min(size & ~3u, static_cast<uint32_t>(extra.size()));
    put_le16(extra.data(), static_cast<uint16_t>(size));
    return extra;
}

uint32_t encode_time_extra(const inode_time& time) {
    // The seconds the 32-bit field holds are signed: what lies above them
    // counts in epochs of 2^32 seconds.
    const int64_t epochs = (time.seconds - static_cast<int64_t>(static_cast<int32_t>(time.seconds))) >> 32;
    // Second 2^31 reads as -2^31 in the signed field, so its epoch is 1; second -1 has epoch 0.
    // Nanoseconds below 10^9 need 30 bits, so the shift by 2 loses nothing.
    return static_cast<uint32_t>(epochs & 3) | time.nanoseconds << 2;
}

int store_new_object(run_context& ctx, uint32_t n, ext2_inode record, const new_inode_times& times) {
    const volume_info& vol = ctx.volume;
    record.i_atime = static_cast<uint32_t>(times.atime.seconds);
    record.i_mtime = static_cast<uint32_t>(times.mtime.seconds);
    record.i_ctime = static_cast<uint32_t>(times.ctime.seconds);
    const uint32_t stride = inode_stride(vol);
    if (stride <= EXT2_GOOD_OLD_INODE_SIZE) return store_inode(ctx, n, record);
    // Must come before the read: inode_location indexes the group table with n unchecked.
    if (!inode_number_valid(ctx, n)) return -1;
    // Bytes 126 and 127 stay as they are, as every inode write leaves them;
    // everything past 128 starts anew, or is the caller's whole extra part.
    std::vector<uint8_t> raw;
    if (!read_whole_record(ctx, n, raw)) return -1;
    std::fill(raw.begin() + EXT2_GOOD_OLD_INODE_SIZE, raw.end(), uint8_t{0});
    encode_inode(record, raw.data());
    // Only an exact length counts as a whole extra part. Where the volume keeps no extra fields,
    // new_extra_part is empty, i_extra_isize stays 0 and the five calls below write nothing.
    if (record.extra.size() == stride - EXT2_GOOD_OLD_INODE_SIZE) {
        std::copy(record.extra.begin(), record.extra.end(), raw.begin() + EXT2_GOOD_OLD_INODE_SIZE);
    } else {
        const std::vector<uint8_t> extra = new_extra_part(vol);
        std::copy(extra.begin(), extra.end(), raw.begin() + EXT2_GOOD_OLD_INODE_SIZE);
    }
    // These follow the copy because put_extra_field reads i_extra_isize out of raw, and precede
    // the write because the signature covers them.
    put_extra_field(raw, I_CTIME_EXTRA, encode_time_extra(times.ctime));
    put_extra_field(raw, I_MTIME_EXTRA, encode_time_extra(times.mtime));
    put_extra_field(raw, I_ATIME_EXTRA, encode_time_extra(times.atime));
    put_extra_field(raw, I_CRTIME, static_cast<uint32_t>(times.crtime.seconds));
    put_extra_field(raw, I_CRTIME_EXTRA, encode_time_extra(times.crtime));
    return write_whole_record(ctx, n, raw);
}

int store_new_inode(run_context& ctx, uint32_t n, const ext2_inode& record) {
    // The record's own times, in whole seconds; it was created when changed.
    const inode_time ctime{static_cast<int32_t>(record.i_ctime), 0};
    // The casts to int32_t keep the sign, so 0xFFFFFFFF becomes second -1 and every epoch comes
    // out 0.
    new_inode_times times{{static_cast<int32_t>(record.i_atime), 0}, {static_cast<int32_t>(record.i_mtime), 0},
                          ctime, ctime};
    ext2_inode fresh = record;
    // An empty extra part makes store_new_object start a new one, dropping fields and attributes
    // that were loaded with the record.
    fresh.extra.clear();
    return store_new_object(ctx, n, fresh, times);
}

}  // namespace xtls
