// Single inode records by number, read into the one shared inode_buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/sector_access.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;

// Byte location of inode n's record (n must be in range).
byte_location inode_location(const run_context& ctx, uint32_t n);

// Address of ctx.inode_buffer holding inode n, or nullptr after a message.
ext2_inode* load_inode(run_context& ctx, uint32_t n);
// 0 on success, -1 after a message.
int store_inode(run_context& ctx, uint32_t n, const ext2_inode& record);
// Sets the change time of the record to now, in its extra field too where
// the record has one (the high bits of times past 2038, nanoseconds 0).
void set_change_time(ext2_inode& inode, int64_t now);
// For an inode being given to a new file: stores the record as store_inode
// does and clears the rest of a record longer than 128 bytes (its extra
// fields and the extended attributes kept there), so nothing of an earlier
// file comes back with the new one; the creation time is the change time.
// 0 on success, -1 after a message. (ext2/new_inode.h: with times to the
// nanosecond and attributes in the inode.)
int store_new_inode(run_context& ctx, uint32_t n, const ext2_inode& record);

// The whole on-disk record of inode n (inode_stride bytes), read and
// written as it lies: for the writers of new records. The write signs it
// where inodes carry checksums. False / -1 after a message ("Disk problem
// in store_inode."); inode_number_valid refuses a number outside the
// volume with store_inode's message.
bool inode_number_valid(run_context& ctx, uint32_t n);
bool read_whole_record(run_context& ctx, uint32_t n, std::vector<uint8_t>& raw);
int write_whole_record(run_context& ctx, uint32_t n, std::vector<uint8_t>& raw);

}  // namespace xtls
