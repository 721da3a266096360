// The GUID partition table: a header in sector 1 (and its backup in the
// disk's last sector) describing an array of entries. Headers and entries are
// decoded here field by field and checked before anything is followed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xtls {

constexpr uint8_t PARTITION_GPT_PROTECTIVE = 0xEE;

constexpr size_t GPT_HEADER_MIN_SIZE = 92;
constexpr size_t GPT_ENTRY_MIN_SIZE = 128;
// No real table comes near this; it bounds what a hostile header can make
// the scan read.
constexpr uint64_t GPT_MAX_ARRAY_BYTES = 1u << 20;

// Header fields, by byte offset.
constexpr size_t GPT_SIGNATURE_AT = 0;
constexpr size_t GPT_HEADER_SIZE_AT = 12;
constexpr size_t GPT_HEADER_CRC_AT = 16;
constexpr size_t GPT_MY_LBA_AT = 24;
constexpr size_t GPT_ALTERNATE_LBA_AT = 32;
constexpr size_t GPT_FIRST_USABLE_AT = 40;
constexpr size_t GPT_LAST_USABLE_AT = 48;
constexpr size_t GPT_ENTRIES_LBA_AT = 72;
constexpr size_t GPT_ENTRY_COUNT_AT = 80;
constexpr size_t GPT_ENTRY_SIZE_AT = 84;
constexpr size_t GPT_ENTRIES_CRC_AT = 88;

using gpt_guid = std::array<uint8_t, 16>;

struct gpt_header {
    uint64_t my_lba = 0;
    uint64_t alternate_lba = 0;
    uint64_t first_usable = 0;
    uint64_t last_usable = 0;
    uint64_t entries_lba = 0;
    uint32_t entry_count = 0;
    uint32_t entry_size = 0;
    uint32_t entries_crc = 0;

    uint64_t array_bytes() const { return static_cast<uint64_t>(entry_count) * entry_size; }
    uint64_t array_sectors() const { return (array_bytes() + 511) / 512; }
};

struct gpt_entry {
    uint32_t number = 0;  // entry number, from 1
    gpt_guid type{};
    uint64_t first = 0;
    uint64_t last = 0;
    std::string name;  // UTF-8
    // Inside the header's usable sectors, first not above last: only such
    // an entry is ever followed.
    bool usable = false;
};

// CRC-32 (polynomial 0xEDB88320) as the table's checksums use it.
uint32_t gpt_crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

// The checksum a header sector should carry in its CRC field: over its
// header size, with that field taken as zero. 0 for an impossible size.
uint32_t gpt_header_crc(const uint8_t* sector);

// Decodes and checks the header in sector, read from sector at of a disk of
// total_sectors: signature, header size, checksum, its own place, the usable
// range (inside the disk, clear of sector 0, of this header and of its entry
// array) and the entry array's shape and place. False when any fails.
bool decode_gpt_header(const uint8_t* sector, uint64_t at, uint64_t total_sectors,
                       gpt_header& header);

// The used entries (type not all zero) of an entry array whose checksum
// matched, in entry order.
std::vector<gpt_entry> decode_gpt_entries(const gpt_header& header, const uint8_t* array);

// The usual text form: 0FC63DAF-8483-4772-8E79-3D69D8477DE4.
std::string gpt_guid_text(const gpt_guid& guid);
// The GUID of a text in that form; false when the text is not one.
bool parse_gpt_guid(const std::string& text, gpt_guid& guid);

// The name of a known type, or nullptr.
const char* gpt_type_name(const gpt_guid& type);
// Types that hold a Linux file system: Linux filesystem data and the root,
// home, srv, var and usr types. Swap, LVM, RAID and EFI are not.
bool is_linux_gpt_type(const gpt_guid& type);

}  // namespace xtls
