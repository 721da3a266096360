// Single inode records by number, read into the one shared inode_buffer.
#pragma once

#include <cstdint>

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
// file comes back with the new one. 0 on success, -1 after a message.
int store_new_inode(run_context& ctx, uint32_t n, const ext2_inode& record);

}  // namespace xtls
