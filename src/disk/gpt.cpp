/*
 * Decodes a GUID partition table from bytes already in memory and translates partition type GUIDs
 * to and from text. decode_gpt_header must accept a header sector first, because
 * decode_gpt_entries relies on its entry count, entry size and usable range to walk the array. The
 * array's own checksum is only handed on in the header, not compared here. Type names and the
 * Linux test both go through one table, searched by the text form of the GUID.
 */
#include "disk/gpt.h"

#include <cstdio>
#include <cstring>

#include "disk/le_bytes.h"

namespace xtls {

namespace {

// Exactly eight characters with no terminator, so sizeof gives the length to compare.
constexpr char GPT_SIGNATURE[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr size_t ENTRY_TYPE_AT = 0;
constexpr size_t ENTRY_FIRST_AT = 32;
constexpr size_t ENTRY_LAST_AT = 40;
constexpr size_t ENTRY_NAME_AT = 56;
constexpr size_t ENTRY_NAME_UNITS = 36;  // UTF-16 code units

// linux_data is what is_linux_gpt_type answers. Swap, LVM and RAID carry Linux names but have it
// false.
struct known_type {
    const char* guid;
    const char* name;
    bool linux_data;
};

// The GUIDs must be in upper case: find_type compares them exactly with the output of
// gpt_guid_text, which prints upper-case digits.
constexpr known_type KNOWN_TYPES[] = {
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem", true},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)", true},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", "Linux root (x86)", true},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM64)", true},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home", true},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux srv", true},
    {"4D21B016-B534-45C2-A9FB-5C16E091FD2D", "Linux var", true},
    {"8484680C-9521-48C6-9C11-B0720656F69E", "Linux usr (x86-64)", true},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap", false},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM", false},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID", false},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System", false},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot", false},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data", false},
};

const known_type* find_type(const gpt_guid& type) {
    const std::string text = gpt_guid_text(type);
    for (const known_type& k : KNOWN_TYPES)
        if (text == k.guid) return &k;
    return nullptr;
}

// Does [first, first + count) hold sector s?
bool holds(uint64_t first, uint64_t count, uint64_t s) { return s >= first && s - first < count; }

// Lead byte first, then six bits per following byte: 0x20AC takes the three-byte branch and gives
// E2 82 AC. Surrogates do not arrive here, since decode_name has already joined or replaced them.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x20 || c == 0x7F) {
        out += '?';  // a control character would garble the listing line
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The entry's name: UTF-16LE up to the first zero unit.
std::string decode_name(const uint8_t* p) {
    std::string out;
    for (size_t i = 0; i < ENTRY_NAME_UNITS; ++i) {
        uint32_t c = get_le16(p + 2 * i);
        if (c == 0) break;
        // A high surrogate in the last unit has no room for a partner; it falls to the
        // lone-surrogate branch instead of reading past the name field.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < ENTRY_NAME_UNITS) {
            const uint32_t low = get_le16(p + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The extra ++i skips the low half just used.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                // i is not moved on here, so the unit after the broken half is still decoded by
                // itself.
                c = '?';
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            c = '?';  // a lone surrogate
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

uint32_t gpt_crc32(const uint8_t* data, size_t length, uint32_t crc) {
    // Undoes the final inversion of an earlier call, so passing that call's result as crc
    // continues the checksum over the next piece of data.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The checksum covers the header with its own checksum field set to zero, hence the work on a copy
// that leaves the sector as it was. A size outside the accepted range gives 0.
uint32_t gpt_header_crc(const uint8_t* sector) {
    const uint32_t size = get_le32(sector + GPT_HEADER_SIZE_AT);
    if (size < GPT_HEADER_MIN_SIZE || size > 512) return 0;
    uint8_t copy[512];
    std::memcpy(copy, sector, size);
    put_le32(copy + GPT_HEADER_CRC_AT, 0);
    return gpt_crc32(copy, size);
}

// Accepts a header only if its checksum, its position and its layout on the disk all hold. h is
// filled before the later checks, so its contents mean nothing after a false.
bool decode_gpt_header(const uint8_t* sector, uint64_t at, uint64_t total_sectors,
                       gpt_header& h) {
    if (std::memcmp(sector + GPT_SIGNATURE_AT, GPT_SIGNATURE, sizeof GPT_SIGNATURE) != 0)
        return false;
    const uint32_t size = get_le32(sector + GPT_HEADER_SIZE_AT);
    // Tested here as well, because gpt_header_crc answers 0 for a bad size and a stored checksum
    // of 0 would then match.
    if (size < GPT_HEADER_MIN_SIZE || size > 512) return false;
    if (gpt_header_crc(sector) != get_le32(sector + GPT_HEADER_CRC_AT)) return false;
    h.my_lba = get_le64(sector + GPT_MY_LBA_AT);
    h.alternate_lba = get_le64(sector + GPT_ALTERNATE_LBA_AT);
    h.first_usable = get_le64(sector + GPT_FIRST_USABLE_AT);
    h.last_usable = get_le64(sector + GPT_LAST_USABLE_AT);
    h.entries_lba = get_le64(sector + GPT_ENTRIES_LBA_AT);
    h.entry_count = get_le32(sector + GPT_ENTRY_COUNT_AT);
    h.entry_size = get_le32(sector + GPT_ENTRY_SIZE_AT);
    h.entries_crc = get_le32(sector + GPT_ENTRIES_CRC_AT);
    // The header names the sector it belongs in; one found in another place is refused even with a
    // matching checksum.
    if (h.my_lba != at || at == 0 || at >= total_sectors) return false;
    if (h.entry_size < GPT_ENTRY_MIN_SIZE || h.entry_size % 8 != 0 ||
        h.array_bytes() > GPT_MAX_ARRAY_BYTES)
        return false;
    // The usable sectors lie inside the disk, clear of sector 0 (the master
    // table), of this header and of its entry array; so does the array.
    if (h.first_usable == 0 || h.first_usable > h.last_usable || h.last_usable >= total_sectors)
        return false;
    // Both ends are inclusive, so sectors 34 to 100 make 67. The checks above rule out wrapping.
    const uint64_t usable = h.last_usable - h.first_usable + 1;
    if (holds(h.first_usable, usable, h.my_lba)) return false;
    const uint64_t array_sectors = h.array_sectors();
    // The length is compared with the sectors left after entries_lba, not added to it, since a
    // huge entries_lba could wrap the sum.
    if (h.entries_lba == 0 || h.entries_lba >= total_sectors ||
        array_sectors > total_sectors - h.entries_lba)
        return false;
    // An empty array occupies no sectors and cannot overlap. Touching is allowed: an array at 2 of
    // 32 sectors ends before 34, so first_usable may be 34.
    if (array_sectors != 0 &&
        (holds(h.entries_lba, array_sectors, h.my_lba) ||
         (h.entries_lba <= h.last_usable && h.first_usable < h.entries_lba + array_sectors)))
        return false;
    return true;
}

// array must hold entry_count times entry_size bytes.
std::vector<gpt_entry> decode_gpt_entries(const gpt_header& h, const uint8_t* array) {
    std::vector<gpt_entry> entries;
    for (uint32_t i = 0; i < h.entry_count; ++i) {
        const uint8_t* p = array + static_cast<size_t>(i) * h.entry_size;
        gpt_entry e;
        std::memcpy(e.type.data(), p + ENTRY_TYPE_AT, e.type.size());
        // An all-zero type marks an unused slot. Numbers come from the slot, so skipped slots
        // leave gaps: slots 0 and 2 in use give partitions 1 and 3.
        if (e.type == gpt_guid{}) continue;
        e.number = i + 1;
        e.first = get_le64(p + ENTRY_FIRST_AT);
        e.last = get_le64(p + ENTRY_LAST_AT);
        e.name = decode_name(p + ENTRY_NAME_AT);
        // An entry with reversed or outlying bounds stays in the list, marked as not usable. last
        // is inclusive.
        e.usable = e.first <= e.last && e.first >= h.first_usable && e.last <= h.last_usable;
        entries.push_back(std::move(e));
    }
    return entries;
}

// The first three fields are stored little-endian, the last two as bytes.
std::string gpt_guid_text(const gpt_guid& g) {
    // 36 characters and the terminator. Stored bytes AF 3D C6 0F print as 0FC63DAF.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(get_le32(g.data())), static_cast<unsigned>(get_le16(g.data() + 4)),
                  static_cast<unsigned>(get_le16(g.data() + 6)), g[8], g[9], g[10], g[11], g[12],
                  g[13], g[14], g[15]);
    return text;
}

// Takes digits of either case; guid is left untouched when the text is refused.
bool parse_gpt_guid(const std::string& text, gpt_guid& guid) {
    static constexpr size_t DASHES[] = {8, 13, 18, 23};
    if (text.size() != 36) return false;
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == DASHES[0] || i == DASHES[1] || i == DASHES[2] || i == DASHES[3];
        // Refuses both a missing dash and one in a wrong place, which leaves 32 characters in hex.
        if (dash != (text[i] == '-')) return false;
        if (!dash) {
            if (std::strchr("0123456789abcdefABCDEF", text[i]) == nullptr) return false;
            hex += text[i];
        }
    }
    uint8_t bytes[16];
    for (size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // Text order to stored order: the first three fields are byte-swapped.
    static constexpr size_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // The text 0FC63DAF is read as 0F C6 3D AF and stored as AF 3D C6 0F, the form gpt_guid_text
    // expects.
    for (size_t i = 0; i < 16; ++i) guid[i] = bytes[ORDER[i]];
    return true;
}

// Null for a type not in the table, so the caller needs its own wording for that.
const char* gpt_type_name(const gpt_guid& type) {
    const known_type* k = find_type(type);
    return k != nullptr ? k->name : nullptr;
}

bool is_linux_gpt_type(const gpt_guid& type) {
    const known_type* k = find_type(type);
    return k != nullptr && k->linux_data;
}

}  // namespace xtls
