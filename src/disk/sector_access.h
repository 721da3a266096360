// The only road to the disk: byte locations inside the ext2 partition turned
// into BIOS cylinder/head/sector requests, with the partition bound check.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace xtls {

struct run_context;

// Byte location: bytes from the first byte of the partition. 64-bit, so
// volumes above 4 GiB do not wrap.
using byte_location = uint64_t;

struct chs_location {
    uint16_t head = 0;
    uint16_t cylinder = 0;
    uint16_t sector = 0;
    uint16_t offset = 0;  // 0 to 511
};

// Ends the process when the location lies at or above the partition's end.
chs_location loc_to_chs(run_context& ctx, byte_location location);

// Reads see the volume as its journal has it (journal/journal.h): the
// committed changes not yet written home and the open transaction's
// blocks; writes inside an open transaction are collected in it
// (journal/transaction.h) unless they are new blocks written in place.
// Result: length on success, 0 on failure (message printed).
uint32_t readdisk(run_context& ctx, void* destination, byte_location location, uint32_t length);
// Result: length on success, 0 after a failed write, -1 without a buffer.
int32_t writedisk(run_context& ctx, const void* source, byte_location location, uint32_t length);

// The same without the journal: the disk as it stands, and writes that go
// straight to it (the journal's own blocks, the writing home).
uint32_t read_disk_as_is(run_context& ctx, void* destination, byte_location location, uint32_t length);
int32_t write_disk_as_is(run_context& ctx, const void* source, byte_location location, uint32_t length);

// Sector count of a request: sectors touched, at least 2 on a hard disk.
uint32_t request_sector_count(run_context& ctx, uint16_t offset, uint32_t length);

}  // namespace xtls
