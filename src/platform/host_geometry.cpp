/*
 * Works out the cylinders, heads and sectors to report for a drive, from a text setting, a
 * diskette image's size, or a hard disk's size and first sector. For a hard disk, candidate head
 * and sector pairs are tested against the partition entries, and the first that fits is used;
 * without a fit the size alone decides. Cylinders are then derived from the size, so they never
 * influence which pair is chosen.
 */
#include "platform/host_geometry.h"

#include <algorithm>
#include <array>

#include "disk/partition_table.h"

namespace xtls {

namespace {

constexpr uint64_t SECTOR = 512;

bool parse_number(const char*& p, uint32_t& value) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so v is at most 4294967295 before the next multiplication and
        // cannot overflow 64 bits.
        if (v > 0xFFFFFFFFu) return false;
        ++p;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Under heads/sectors, do the cylinder/head/sector addresses of the table's
// entries (those below cylinder 1023, which the 10-bit field can hold) agree
// with their 32-bit sector fields? Needs at least one address to agree.
bool translation_fits(const uint8_t* table, uint32_t heads, uint32_t sectors) {
    int agreeing = 0;
    const auto agrees = [&](const chs_bytes& chs, uint64_t sector) {
        // Such an address is neither for nor against the pair: it passes without being counted in
        // agreeing.
        if (chs.cylinder() >= 1023) return true;
        if (chs.sector() == 0 || chs.sector() > sectors || chs.head >= heads) return false;
        if (sector_of_chs(chs, static_cast<uint16_t>(heads), static_cast<uint16_t>(sectors)) !=
            sector)
            return false;
        ++agreeing;
        return true;
    };
    for (int slot = 1; slot <= PARTITION_SLOTS; ++slot) {
        const partition_entry e = table_entry(table, slot);
        if (e.type == PARTITION_EMPTY) continue;
        if (!agrees(e.start, e.start_sector)) return false;
        // An entry of zero sectors has no last sector, so only its start is tested.
        if (e.sector_count != 0 &&
            !agrees(e.end, static_cast<uint64_t>(e.start_sector) + e.sector_count - 1))
            return false;
    }
    return agreeing > 0;
}

uint32_t cylinders_of(uint64_t size, uint32_t heads, uint32_t sectors, uint32_t most) {
    const uint64_t c = size / (static_cast<uint64_t>(heads) * sectors * SECTOR);
    // An image smaller than one cylinder still gets 1, which keeps cylinders - 1 valid for
    // callers.
    return static_cast<uint32_t>(std::clamp<uint64_t>(c, 1, most));
}

}  // namespace

bool parse_chs_text(const char* text, disk_geometry& geometry) {
    if (text == nullptr) return false;
    const char* p = text;
    disk_geometry g;
    if (!parse_number(p, g.cylinders) || *p++ != '/') return false;
    if (!parse_number(p, g.heads) || *p++ != '/') return false;
    if (!parse_number(p, g.sectors) || *p != '\0') return false;
    if (g.cylinders < 1 || g.cylinders > 65535 || g.heads < 1 || g.heads > 256 || g.sectors > 63)
        return false;
    // Assigned only here, so a refused text leaves the caller's geometry untouched.
    geometry = g;
    return true;
}

disk_geometry diskette_geometry(uint64_t size) {
    struct standard {
        uint64_t kib;
        disk_geometry g;
    };
    static constexpr std::array<standard, 8> sizes{{
        {160, {40, 1, 8}},
        {180, {40, 1, 9}},
        {320, {40, 2, 8}},
        {360, {40, 2, 9}},
        {720, {80, 2, 9}},
        {1200, {80, 2, 15}},
        {1440, {80, 2, 18}},
        {2880, {80, 2, 36}},
    }};
    for (const standard& s : sizes)
        if (size == s.kib * 1024) return s.g;
    // For example, 1000000 bytes / (2 * 18 * 512) gives 54 cylinders, the remainder dropped.
    return disk_geometry{cylinders_of(size, 2, 18, 65535), 2, 18};
}

disk_geometry hard_disk_geometry(uint64_t size, const uint8_t* first_sector) {
    const auto with = [size](uint32_t heads, uint32_t sectors) {
        return disk_geometry{cylinders_of(size, heads, sectors, 1024), heads, sectors};
    };
    if (first_sector != nullptr) {
        if (translation_fits(first_sector, 255, 63)) return with(255, 63);
        if (translation_fits(first_sector, 16, 63)) return with(16, 63);
        // Several pairs can fit a sparse table; counting down prefers the most sectors, then the
        // most heads.
        for (uint32_t sectors = 63; sectors >= 1; --sectors)
            for (uint32_t heads = 255; heads >= 1; --heads)
                if (translation_fits(first_sector, heads, sectors)) return with(heads, sectors);
    }
    if (size <= 1024ull * 16 * 63 * SECTOR) return with(16, 63);
    return with(255, 63);
}

}  // namespace xtls
