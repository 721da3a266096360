// Drive names, the drive's geometry and the partition tables: the master
// table and the chain of extended tables behind it, the GUID partition table
// that a protective master table points to, and the unpartitioned disk that
// holds one volume from its first sector.
#include "disk/partitions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <set>
#include <vector>

#include "disk/gpt.h"
#include "disk/le_bytes.h"
#include "disk/partition_table.h"
#include "run_context.h"

namespace xtls {

namespace {

struct drive_name_row {
    const char* text;
    uint16_t drive;
};

// Tested in this order; a row matches when its text occurs in the name.
constexpr std::array<drive_name_row, 8> DRIVE_NAMES{{
    {"/dev/hda", 0x80},
    {"/dev/hdb", 0x81},
    {"/dev/hdc", 0x82},
    {"/dev/hdd", 0x83},
    {"/dev/sda", 0x80},
    {"/dev/sdb", 0x81},
    {"/dev/fd0", 0x00},
    {"/dev/fd1", 0x01},
}};

// A hostile image could chain extended tables without end; no real disk
// comes near this many.
constexpr size_t MAX_EXTENDED_TABLES = 1024;

void hint_block_a(run_context& ctx) {
    say(ctx, "Use command line switch -s/dev/hdx[y] , where x=a,b,... is the\n");
    say(ctx, "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n");
    say(ctx, "Example: xtls -s/dev/hdb6\n");
    say(ctx, "To avoid this message, edit xtls and recompile (see README.TXT)\n");
    say(ctx, "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n");
}

void hint_block_b(run_context& ctx) {
    say(ctx, "\nUse command line switch -s/dev/hdx[y] , where x=a,b,... is the\n");
    say(ctx, "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n");
    say(ctx, "Example: xtls -s/dev/hdb6\n\n");
    say(ctx, "To avoid this message, edit xtls and recompile (see README.TXT)\n");
    say(ctx, "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n");
}

// Type names of the listing, 11 characters each; any other type is shown
// in hexadecimal.
const char* type_name(uint8_t type) {
    switch (type) {
        case 0x01: return "FAT12      ";
        case 0x04: return "FAT16      ";
        case 0x06: return "FAT16 >32M ";
        case 0x07: return "NTFS / HPFS";
        case 0x0A: return "OS/2       ";
        case 0x0B:
        case 0x0C: return "Win9x FAT32";
        case 0x0E: return "Win9x FAT16";
        case 0x80:
        case 0x81: return "Minix      ";
        case 0x82: return "Linux Swap ";
        case 0x83: return "Linux EXT2 ";
        default: return nullptr;
    }
}

void list_entry(run_context& ctx, int number, const partition_entry& e) {
    if (e.type == PARTITION_EMPTY || is_extended_type(e.type)) return;
    char hex[3];
    const char* name = type_name(e.type);
    if (name == nullptr) {
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(e.type));
        name = hex;
    }
    say(ctx, "#%2d Type:%s   %4ldMB from CHS=%3d:%3d:%3d to CHS=%3d:%3d:%2d %s\n", number, name,
        static_cast<long>(e.sector_count >> 11), e.start.cylinder(), e.start.head,
        e.start.sector(), e.end.cylinder(), e.end.head, e.end.sector(),
        e.boot != 0 ? "bootable" : "");
}

// One scan's working state.
struct scan_state {
    bool listing = false;
    bool selected = false;
    uint64_t start = 0;   // of the selection, absolute sector
    uint64_t length = 0;  // sectors
    std::vector<int> linux_seen;  // Linux partitions seen but not selected
};

// Looks at a Linux partition numbered number: selects it when it is the one
// asked for. True when the search ends here.
bool consider_linux(run_context& ctx, scan_state& scan, int number, uint64_t start,
                    uint64_t length) {
    const uint16_t wanted = ctx.drive.partition_number;
    if (wanted == 0 || wanted == number) {
        scan.selected = true;
        scan.start = start;
        scan.length = length;
        return true;
    }
    scan.linux_seen.push_back(number);
    return false;
}

// Where a table sector is: its absolute sector, and the address bytes that
// name it on a drive reached by cylinder, head and sector.
struct table_place {
    uint64_t lba = 0;
    chs_bytes chs;
};

// The key under which a table counts as read: on a CHS drive the address
// bytes as they came (two spellings of one sector are two tables there).
uint64_t key_of(const drive_info& d, const table_place& at) {
    if (d.extended) return at.lba;
    return (static_cast<uint64_t>(at.chs.cylinder()) << 16) | (static_cast<uint64_t>(at.chs.head) << 8) |
           at.chs.sector();
}

// The absolute start of an MBR entry in the table at table_lba: its 32-bit
// field (relative to that table) on a drive with the extended services,
// whose address bytes stop at cylinder 1023; its address bytes otherwise.
uint64_t start_of(const drive_info& d, const partition_entry& e, uint64_t table_lba) {
    if (d.extended) return table_lba + e.start_sector;
    const auto per_cylinder = static_cast<uint16_t>(d.heads * d.sectors_per_track);
    return static_cast<uint32_t>(e.start.cylinder() * static_cast<uint32_t>(per_cylinder) +
                                 e.start.head * static_cast<uint32_t>(d.sectors_per_track) +
                                 e.start.sector() - 1u);
}

// Looks at one MBR entry numbered number in the table at table_lba: lists
// it, or selects it when it is the Linux partition asked for. True when the
// search ends here.
bool consider_entry(run_context& ctx, scan_state& scan, int number, const partition_entry& e,
                    uint64_t table_lba) {
    if (scan.listing) {
        list_entry(ctx, number, e);
        return false;
    }
    if (e.type != PARTITION_LINUX) return false;
    return consider_linux(ctx, scan, number, start_of(ctx.drive, e, table_lba), e.sector_count);
}

// Reads count sectors from absolute sector lba with a single BIOS call (by
// number where the drive offers it, else by cylinder, head and sector); the
// status byte.
uint8_t read_sectors(run_context& ctx, uint64_t lba, uint8_t count, uint8_t* buffer) {
    const drive_info& d = ctx.drive;
    const auto drive = static_cast<uint8_t>(d.drive);
    if (d.extended) return ctx.plat.bios_extended_read(drive, disk_address_packet{count, lba}, buffer);
    const uint64_t per_cylinder = static_cast<uint64_t>(d.heads) * d.sectors_per_track;
    if (lba / per_cylinder > 1023) return BIOS_BAD_REQUEST;
    const chs_address at{static_cast<uint16_t>(lba / per_cylinder),
                         static_cast<uint8_t>(lba / d.sectors_per_track % d.heads),
                         static_cast<uint8_t>(lba % d.sectors_per_track + 1)};
    return ctx.plat.bios_read(drive, at, count, buffer);
}

// Reads one table sector with a single BIOS call; the status byte.
uint8_t read_table(run_context& ctx, const table_place& at, std::vector<uint8_t>& sector) {
    if (ctx.drive.extended) return read_sectors(ctx, at.lba, 1, sector.data());
    const chs_address address{at.chs.cylinder(), at.chs.head, at.chs.sector()};
    return ctx.plat.bios_read(static_cast<uint8_t>(ctx.drive.drive), address, 1, sector.data());
}

// Walks the chain of extended tables, starting at the extended entry in
// slot of the master table. By the 32-bit fields, a link's start counts
// from the first extended table and a partition's from its own table.
void walk_extended_chain(run_context& ctx, scan_state& scan, std::vector<uint8_t>& sector,
                         int slot) {
    const drive_info& d = ctx.drive;
    std::set<uint64_t> tables_read{key_of(d, table_place{0, pack_chs(0, 0, 1)})};
    int number = 5;
    uint64_t table_lba = 0;
    uint64_t chain_base = 0;
    bool first = true;
    for (;;) {
        const partition_entry link = table_entry(sector.data(), slot);
        table_place next{(first ? 0 : chain_base) + link.start_sector, link.start};
        if (first) chain_base = next.lba;
        first = false;
        // A chain that leads back to a table already read would go round for
        // ever; it ends there, as does one too long for any real disk.
        if (!tables_read.insert(key_of(d, next)).second || tables_read.size() > MAX_EXTENDED_TABLES)
            return;
        if (read_table(ctx, next, sector) != BIOS_OK) {
            say(ctx, "Error Reading Partition Table\n");
            end_process(-1);
        }
        table_lba = next.lba;
        for (int s = 1; s <= PARTITION_SLOTS; ++s) {
            const partition_entry e = table_entry(sector.data(), s);
            if (consider_entry(ctx, scan, number, e, table_lba)) return;
            if (is_extended_type(e.type)) {
                slot = s;
                ++number;
            }
        }
        if (table_entry(sector.data(), 2).type == PARTITION_EMPTY || !has_table_signature(sector.data()))
            return;
    }
}

// --- GUID partition table ---

// Reads and checks the header at sector at and its entry array; false when
// either cannot be read or fails its checks.
bool load_gpt(run_context& ctx, uint64_t at, uint64_t total_sectors, gpt_header& header,
              std::vector<gpt_entry>& entries) {
    std::vector<uint8_t> sector(SECTOR_SIZE, 0);
    if (read_sectors(ctx, at, 1, sector.data()) != BIOS_OK) return false;
    if (!decode_gpt_header(sector.data(), at, total_sectors, header)) return false;
    std::vector<uint8_t> array(static_cast<size_t>(header.array_sectors()) * SECTOR_SIZE, 0);
    constexpr uint64_t CHUNK = 64;  // sectors per call
    for (uint64_t done = 0; done < header.array_sectors(); done += CHUNK) {
        const auto n = static_cast<uint8_t>(std::min(CHUNK, header.array_sectors() - done));
        if (read_sectors(ctx, header.entries_lba + done, n, array.data() + done * SECTOR_SIZE) !=
            BIOS_OK)
            return false;
    }
    if (gpt_crc32(array.data(), static_cast<size_t>(header.array_bytes())) != header.entries_crc)
        return false;
    entries = decode_gpt_entries(header, array.data());
    return true;
}

void list_gpt_entry(run_context& ctx, const gpt_entry& e) {
    const char* name = gpt_type_name(e.type);
    const std::string type = name != nullptr ? name : gpt_guid_text(e.type);
    const uint64_t sectors = e.first <= e.last ? e.last - e.first + 1 : 0;
    say(ctx, "#%2u Type:%-20s %6lluMB from LBA=%llu to LBA=%llu %s%s\n", static_cast<unsigned>(e.number),
        type.c_str(), static_cast<unsigned long long>(sectors >> 11),
        static_cast<unsigned long long>(e.first), static_cast<unsigned long long>(e.last),
        e.name.c_str(), e.usable ? "" : "  [not used: outside the usable sectors]");
}

// The disk's GUID partition table, the primary copy or else the backup in
// the last sector: lists its entries, or selects the Linux one asked for.
void scan_gpt(run_context& ctx, scan_state& scan, uint64_t total_sectors) {
    gpt_header header;
    std::vector<gpt_entry> entries;
    if (!load_gpt(ctx, 1, total_sectors, header, entries)) {
        const uint64_t backup = total_sectors - 1;
        if (total_sectors < 3 || !load_gpt(ctx, backup, total_sectors, header, entries)) {
            say(ctx, "GPT headers damaged: no partitions on this disk\n");
            return;
        }
        if (scan.listing)
            say(ctx, "GPT primary header damaged: backup header at sector %llu used\n",
                static_cast<unsigned long long>(backup));
    }
    for (const gpt_entry& e : entries) {
        if (scan.listing) {
            list_gpt_entry(ctx, e);
            continue;
        }
        if (!e.usable || !is_linux_gpt_type(e.type)) continue;
        if (consider_linux(ctx, scan, static_cast<int>(e.number), e.first, e.last - e.first + 1))
            return;
    }
}

// --- The disk without a partition table ---

// A table in sector 0 is one with its signature and at least one entry that
// is in use and carries a plausible boot indicator.
bool has_partition_table(const uint8_t* sector) {
    if (!has_table_signature(sector)) return false;
    for (int slot = 1; slot <= PARTITION_SLOTS; ++slot) {
        const partition_entry e = table_entry(sector, slot);
        if (e.type != PARTITION_EMPTY && (e.boot == 0x00 || e.boot == 0x80)) return true;
    }
    return false;
}

// The ext2 superblock magic, at byte 56 of the superblock at byte 1024.
constexpr uint64_t SUPERBLOCK_SECTOR = 2;
constexpr size_t MAGIC_IN_SECTOR = 56;
constexpr uint16_t EXT2_MAGIC = 0xEF53;

bool holds_volume_from_start(run_context& ctx) {
    std::vector<uint8_t> sector(SECTOR_SIZE, 0);
    if (read_sectors(ctx, SUPERBLOCK_SECTOR, 1, sector.data()) != BIOS_OK) return false;
    return get_le16(sector.data() + MAGIC_IN_SECTOR) == EXT2_MAGIC;
}

// "/dev/hda" for 0x80, and so on.
std::string whole_disk_name(uint16_t drive) {
    return std::string("/dev/hd") + static_cast<char>('a' + (drive - 0x80));
}

}  // namespace

void parse_drive_name(run_context& ctx) {
    const std::string& name = ctx.settings.drive_name;
    const drive_name_row* row = nullptr;
    size_t at = std::string::npos;
    for (const drive_name_row& r : DRIVE_NAMES) {
        at = name.find(r.text);
        if (at != std::string::npos) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        say(ctx, "Unknown Drive Specification: %s   %i\n", name.c_str(), 0);
        end_process(-1);
    }
    ctx.drive.drive = row->drive;
    if (row->drive < 0x80) {
        ctx.drive.partition_number = 1;
        return;
    }
    if (name.find("dev/hd") == std::string::npos)
        say(ctx, "SCSI drive support is experimental, see the README file\n");
    // The digits after the drive letter: /dev/hda11 is partition 11. A
    // number that does not begin with 1 to 9 means the first Linux one.
    size_t digit_at = at + std::char_traits<char>::length(row->text);
    uint32_t number = 0;
    if (digit_at < name.size() && name[digit_at] >= '1' && name[digit_at] <= '9') {
        for (; digit_at < name.size() && name[digit_at] >= '0' && name[digit_at] <= '9'; ++digit_at)
            number = std::min<uint32_t>(number * 10 + static_cast<uint32_t>(name[digit_at] - '0'),
                                        UINT16_MAX);
    }
    ctx.drive.partition_number = static_cast<uint16_t>(number);
}

int scan_partitions(run_context& ctx) {
    drive_info& d = ctx.drive;
    scan_state scan;
    scan.listing = ctx.settings.operating_mode == MODE_PART;
    std::vector<uint8_t> sector(SECTOR_SIZE, 0);

    bios_parameters params;
    const auto drive = static_cast<uint8_t>(d.drive);
    const uint8_t status = ctx.plat.bios_get_parameters(drive, params);
    // A drive that reports no sectors per track cannot be addressed at all:
    // it counts as absent.
    if (status != BIOS_OK || (params.sectors & 0x3F) == 0) {
        if (!scan.listing) say(ctx, "Could not get drive's geometry - exiting\n");
        return -1;
    }
    d.heads = static_cast<uint16_t>(params.max_head + 1);
    d.cylinders = static_cast<uint16_t>(params.max_cylinder + 1);
    d.sectors_per_track = static_cast<uint16_t>(params.sectors & 0x3F);
    if (scan.listing)
        say(ctx, "##### Disk %3i : CHS=%4i:%4i:%4i\n", static_cast<int>(d.drive),
            static_cast<int>(d.cylinders), static_cast<int>(d.heads),
            static_cast<int>(d.sectors_per_track));

    if (!is_hard_disk(d)) {
        d.extended = false;
        d.part_start = 0;
        d.part_length = static_cast<uint32_t>(d.heads) * d.sectors_per_track * d.cylinders;
        return 0;
    }

    // Hard disks that offer the extended services are reached by sector
    // number, whole: beyond the last cylinder a CHS address can name.
    bios_extended_parameters extended;
    d.extended = ctx.plat.bios_check_extensions(drive) == BIOS_OK &&
                 ctx.plat.bios_get_extended_parameters(drive, extended) == BIOS_OK &&
                 extended.total_sectors != 0;
    d.total_sectors = d.extended ? extended.total_sectors
                                 : static_cast<uint64_t>(d.cylinders) * d.heads * d.sectors_per_track;

    if (read_table(ctx, table_place{0, pack_chs(0, 0, 1)}, sector) != BIOS_OK) {
        say(ctx, "Error Reading Partition Table on %s\n", ctx.settings.drive_name.c_str());
        hint_block_a(ctx);
        end_process(-1);
    }

    // One volume from the first sector, without a table in front of it.
    if (!has_partition_table(sector.data()) && holds_volume_from_start(ctx)) {
        if (scan.listing) {
            say(ctx, "# - Type:Linux EXT2   %4lluMB whole disk, no partition table: select it as %s\n",
                static_cast<unsigned long long>(d.total_sectors >> 11),
                whole_disk_name(d.drive).c_str());
            return 0;
        }
        if (d.partition_number == 0) {
            d.part_start = 0;
            d.part_length = d.total_sectors;
            return 0;
        }
    }

    bool gpt = false;
    for (int slot = 1; slot <= PARTITION_SLOTS; ++slot)
        if (table_entry(sector.data(), slot).type == PARTITION_GPT_PROTECTIVE) gpt = true;

    if (gpt) {
        // The master table only protects (or mirrors) the GUID table, which
        // alone counts.
        scan_gpt(ctx, scan, d.total_sectors);
    } else {
        for (int slot = 1; slot <= PARTITION_SLOTS; ++slot)
            if (consider_entry(ctx, scan, slot, table_entry(sector.data(), slot), 0)) break;

        if (!scan.selected) {
            int extended_slot = 0;
            for (int slot = 1; slot <= PARTITION_SLOTS; ++slot)
                if (is_extended_type(table_entry(sector.data(), slot).type)) extended_slot = slot;
            if (extended_slot != 0) walk_extended_chain(ctx, scan, sector, extended_slot);
        }
    }

    if (!scan.selected) {
        if (scan.listing) return 0;
        say(ctx, "\nCould not find Linux partition on %s\n", ctx.settings.drive_name.c_str());
        for (int number : scan.linux_seen) say(ctx, "Found Linux at partition number %i\n", number);
        hint_block_b(ctx);
        end_process(-1);
    }

    d.part_start = scan.start;
    d.part_length = scan.length;
    return 0;
}

}  // namespace xtls
