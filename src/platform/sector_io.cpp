/*
 * Carries arbitrary byte ranges over a disk interface that moves whole aligned sectors, and
 * decodes the disk's binary answers. Reads and writes both widen the range to sector bounds, then
 * walk it in chunks through one aligned buffer, copying just the bytes that belong to the caller.
 * A write first fetches the sectors it covers in part. The decoders take raw little-endian bytes
 * and check lengths before reading fields, so null or short answers give defaults or false.
 */
#include "platform/sector_io.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "disk/le_bytes.h"

namespace xtls {

namespace {

// A buffer aligned to the sector size, as unbuffered disk transfers need.
struct aligned_buffer {
    // The alignment must be a power of two, as aligned operator new requires. Failure to allocate
    // throws std::bad_alloc rather than leaving a null buffer.
    aligned_buffer(size_t size, size_t alignment)
        : alignment_(alignment), bytes_(static_cast<uint8_t*>(::operator new(size, std::align_val_t(alignment)))) {}
    // Memory from the aligned operator new must be released with the same alignment, which is why
    // it is stored.
    ~aligned_buffer() { ::operator delete(bytes_, std::align_val_t(alignment_)); }
    aligned_buffer(const aligned_buffer&) = delete;
    aligned_buffer& operator=(const aligned_buffer&) = delete;
    uint8_t* data() const { return bytes_; }

private:
    size_t alignment_;
    uint8_t* bytes_;
};

// A chunk of whole sectors, at least one.
size_t whole_chunk(size_t chunk, uint32_t sector_size) {
    // With 4096-byte sectors a chunk of 5000 becomes 4096, and a chunk of 100 rounds down to 0 and
    // is raised to 4096. A chunk of 0 would keep the transfer loops from advancing.
    return std::max<size_t>(sector_size, chunk - chunk % sector_size);
}

}  // namespace

// For offset 1000, length 100 and 512-byte sectors the span is [512, 1536): 1000 goes down to 512
// and 1100 up to 1536. An end already on a boundary stays. A zero length inside a sector still
// spans that sector, so the callers return early for it.
sector_span sectors_holding(uint64_t offset, uint64_t length, uint32_t sector_size) {
    sector_span span;
    span.begin = offset - offset % sector_size;
    const uint64_t end = offset + length;
    span.end = end % sector_size == 0 ? end : end + (sector_size - end % sector_size);
    return span;
}

bool read_through_sectors(uint8_t* data, size_t length, uint64_t offset, uint32_t sector_size, size_t chunk,
                          const sector_read& read) {
    if (length == 0) return true;
    chunk = whole_chunk(chunk, sector_size);
    const sector_span span = sectors_holding(offset, length, sector_size);
    aligned_buffer buffer(static_cast<size_t>(std::min<uint64_t>(chunk, span.end - span.begin)), sector_size);
    for (uint64_t at = span.begin; at < span.end;) {
        // Chunk and span are both whole sectors, so the last, shorter transfer is too.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, span.end - at));
        // On failure, data keeps the bytes that earlier transfers delivered.
        if (!read(buffer.data(), n, at)) return false;
        // The part of these sectors that the range asked for.
        const uint64_t from = std::max(at, offset), to = std::min(at + n, offset + length);
        // For offset 1000, length 100 and a 512-byte chunk, the first pass copies 24 bytes from
        // buffer position 488 to data, and the second copies 76 bytes from position 0 to data +
        // 24.
        std::memcpy(data + (from - offset), buffer.data() + (from - at), static_cast<size_t>(to - from));
        at += n;
    }
    return true;
}

bool write_through_sectors(const uint8_t* data, size_t length, uint64_t offset, uint32_t sector_size,
                           size_t chunk, const sector_read& read, const sector_write& write) {
    if (length == 0) return true;
    chunk = whole_chunk(chunk, sector_size);
    const sector_span span = sectors_holding(offset, length, sector_size);
    aligned_buffer buffer(static_cast<size_t>(std::min<uint64_t>(chunk, span.end - span.begin)), sector_size);
    for (uint64_t at = span.begin; at < span.end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, span.end - at));
        const uint64_t from = std::max(at, offset), to = std::min(at + n, offset + length);
        // A sector only partly written keeps the rest of its bytes.
        const bool partial_head = from % sector_size != 0;
        const bool partial_tail = to % sector_size != 0;
        if (partial_head && !read(buffer.data(), sector_size, at)) return false;
        if (partial_tail) {
            const uint64_t last = to - to % sector_size;
            // When head and tail share a sector it is already in the buffer: 10 bytes at offset
            // 520 give last = 512 = at, and one read serves both.
            if ((!partial_head || last != at) && !read(buffer.data() + (last - at), sector_size, last)) return false;
        }
        // Must follow the reads, which would otherwise overwrite the new bytes with old ones.
        std::memcpy(buffer.data() + (from - at), data + (from - offset), static_cast<size_t>(to - from));
        // A failure here or in a later pass leaves the chunks already written on the disk.
        if (!write(buffer.data(), n, at)) return false;
        at += n;
    }
    return true;
}

disk_measure decode_disk_measure(const uint8_t* length_answer, size_t length_size, const uint8_t* geometry_answer,
                                 size_t geometry_size) {
    disk_measure m;
    if (geometry_answer != nullptr && geometry_size >= 32) {
        const uint32_t bytes = get_le32(geometry_answer + 20);
        // A power of two shares no bits with the number below it: 4096 & 4095 is 0, while 520 &
        // 519 is 512, so 520 is refused and the default 512 stays.
        if (bytes >= 512 && bytes <= 65536 && (bytes & (bytes - 1)) == 0) m.sector_size = bytes;
        m.size = get_le64(geometry_answer + 24);
        m.known = true;
    }
    // Comes second so that its size replaces the one from the geometry answer.
    if (length_answer != nullptr && length_size >= 8) {
        m.size = get_le64(length_answer);
        m.known = true;
    }
    return m;
}

bool extents_overlap(const uint8_t* answer, size_t size, uint32_t disk_number, uint64_t begin, uint64_t end) {
    if (answer == nullptr || size < 8) return false;
    const uint32_t count = get_le32(answer);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = 8 + static_cast<size_t>(k) * 24;
        // The count may promise more than the answer holds; only records that fit completely are
        // read. Record 1 starts at byte 32, with its start at 40 and its length at 48.
        if (at + 24 > size) break;
        if (get_le32(answer + at) != disk_number) continue;
        const uint64_t start = get_le64(answer + at + 8), length = get_le64(answer + at + 16);
        // Both ranges are half open, so ranges that only touch do not overlap: an extent [100,
        // 200) misses [200, 300).
        if (start < end && begin < start + length) return true;
    }
    return false;
}

}  // namespace xtls
