// The record of a new object (a directory, a file, a link): its owner,
// group and mode, and its four times to the nanosecond, written into a
// record that starts anew, as the kernel writes a new inode.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;
struct volume_info;

// A time as the volume keeps it: seconds since 1970 (32 bits in the record,
// two epoch bits more in the extra fields) and nanoseconds (extra fields
// only).
struct inode_time {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// What a new object is given. The mode holds the type and permission bits.
// A time left out is the time of the change.
struct new_object_attributes {
    uint16_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::optional<inode_time> atime;
    std::optional<inode_time> mtime;
    std::optional<inode_time> ctime;
    std::optional<inode_time> crtime;
};

struct new_inode_times {
    inode_time atime, mtime, ctime, crtime;
};

// Each time given, the others `now` (whole seconds).
new_inode_times resolve_times(const new_object_attributes& attributes, int64_t now);

// Whether the volume keeps the high halves of owner and group (revision 1
// and later): 32-bit ids there, 16-bit ones on revision 0.
bool stores_32bit_ids(const volume_info& vol);

// Mode, owner and group into the record; the high halves of owner and group
// only where the volume keeps them (the caller has refused larger values
// elsewhere).
void apply_new_object_attributes(const volume_info& vol, const new_object_attributes& attributes,
                                 ext2_inode& record);

// The extra part of a new record (bytes 128 to the record's end, zeros,
// i_extra_isize set as the superblock asks: Linux's 32 where it does not
// say); empty where the volume keeps no extra fields (no extra_isize nor
// metadata_csum) or the records are 128 bytes. Extended attributes may be
// placed into it (place_xattrs) before the record is stored.
std::vector<uint8_t> new_extra_part(const volume_info& vol);

// Stores a new object's record, signed: the times go into it (the low 32
// bits of the seconds into the record; the epoch bits and nanoseconds, and
// the creation time, into the extra fields that i_extra_isize covers).
// record.extra is kept when it is a whole extra part (new_extra_part, with
// attributes placed in it); otherwise the extra part starts anew. 0 on
// success, -1 after a message.
int store_new_object(run_context& ctx, uint32_t n, ext2_inode record, const new_inode_times& times);

// The extra field of a time: the epoch bits above the 32-bit seconds, then
// the nanoseconds.
uint32_t encode_time_extra(const inode_time& time);

}  // namespace xtls
