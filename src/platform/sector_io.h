// Transfers to a disk that takes whole sectors only, at sector-aligned
// positions from a sector-aligned buffer (a raw Windows disk): any byte
// range is carried through an aligned buffer of its own, the partial
// sectors at either end read first and written back whole. Also the
// decoding of the disk's answers to its size and layout queries. Plain
// code with the disk's calls passed in, so that tests drive it on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace xtls {

// The disk's own transfers of whole sectors: buffer and length are
// multiples of the sector size, offset too, the buffer aligned to it.
using sector_read = std::function<bool(uint8_t* buffer, size_t length, uint64_t offset)>;
using sector_write = std::function<bool(const uint8_t* buffer, size_t length, uint64_t offset)>;

// [begin, end): the whole sectors that hold [offset, offset + length).
struct sector_span {
    uint64_t begin = 0, end = 0;
};
sector_span sectors_holding(uint64_t offset, uint64_t length, uint32_t sector_size);

// The bytes [offset, offset + length) read through whole sectors, at most
// chunk bytes (a multiple of the sector size) a transfer.
bool read_through_sectors(uint8_t* data, size_t length, uint64_t offset, uint32_t sector_size, size_t chunk,
                          const sector_read& read);
// The same for a write: the sectors that hold bytes outside the range are
// read first and written back with those bytes unchanged.
bool write_through_sectors(const uint8_t* data, size_t length, uint64_t offset, uint32_t sector_size,
                           size_t chunk, const sector_read& read, const sector_write& write);

// A disk's size and sector size from its answers, as little-endian bytes:
// the length query (8 bytes: the size) and the geometry query (a 24-byte
// geometry whose last field is the sector size, then the size in 8 bytes).
// Either answer may be missing (null or short); the size comes from the
// length query first. A sector size that is not a power of two from 512
// to 64 KiB counts as 512.
struct disk_measure {
    uint64_t size = 0;
    uint32_t sector_size = 512;
    bool known = false;  // a size was found
};
disk_measure decode_disk_measure(const uint8_t* length_answer, size_t length_size, const uint8_t* geometry_answer,
                                 size_t geometry_size);

// Whether a volume, by the extents it lies on (the volume layout query's
// answer: a 4-byte count, 4 bytes of padding, then per extent the disk
// number in 4 bytes, 4 of padding, the start and the length in 8 bytes
// each), touches the bytes [begin, end) of disk disk_number.
bool extents_overlap(const uint8_t* answer, size_t size, uint32_t disk_number, uint64_t begin, uint64_t end);

}  // namespace xtls
