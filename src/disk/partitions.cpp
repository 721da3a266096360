// Drive names, the drive's geometry and the PC partition tables: the master
// table and the chain of extended tables behind it.
#include "disk/partitions.h"

#include <array>
#include <cstdio>
#include <string>
#include <set>
#include <tuple>
#include <vector>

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
        static_cast<long>(e.sector_count >> 11), e.start.cylinder_byte, e.start.head,
        e.start.sector_byte, e.end.cylinder_byte, e.end.head, e.end.sector_byte,
        e.boot != 0 ? "bootable" : "");
}

// One scan's working state.
struct scan_state {
    bool listing = false;
    bool selected = false;
    partition_entry selection;
    std::vector<int> linux_seen;  // Linux partitions seen but not selected
};

// Looks at one entry numbered number: lists it, or selects it when it is the
// Linux partition asked for. True when the search ends here.
bool consider_entry(run_context& ctx, scan_state& scan, int number, const partition_entry& e) {
    if (scan.listing) {
        list_entry(ctx, number, e);
        return false;
    }
    if (e.type != PARTITION_LINUX) return false;
    const uint16_t wanted = ctx.drive.partition_number;
    if (wanted == 0 || wanted == number) {
        scan.selected = true;
        scan.selection = e;
        return true;
    }
    scan.linux_seen.push_back(number);
    return false;
}

// Reads one table sector with a single BIOS call; the status byte.
uint8_t read_table(run_context& ctx, const chs_bytes& at, std::vector<uint8_t>& sector) {
    const chs_address address{at.cylinder(), at.head, at.sector()};
    return ctx.plat.bios_read(static_cast<uint8_t>(ctx.drive.drive), address, 1, sector.data());
}

using table_place = std::tuple<uint16_t, uint8_t, uint8_t>;

table_place place_of(const chs_bytes& chs) { return {chs.cylinder(), chs.head, chs.sector()}; }

// Walks the chain of extended tables, starting at the extended entry in
// slot of the master table.
void walk_extended_chain(run_context& ctx, scan_state& scan, std::vector<uint8_t>& sector,
                         int slot) {
    std::set<table_place> tables_read{table_place{0, 0, 1}};
    int number = 5;
    for (;;) {
        const chs_bytes next = table_entry(sector.data(), slot).start;
        // A chain that leads back to a table already read would go round for
        // ever; it ends there, as does one too long for any real disk.
        if (!tables_read.insert(place_of(next)).second || tables_read.size() > MAX_EXTENDED_TABLES)
            return;
        if (read_table(ctx, next, sector) != BIOS_OK) {
            say(ctx, "Error Reading Partition Table\n");
            end_process(-1);
        }
        for (int s = 1; s <= PARTITION_SLOTS; ++s) {
            const partition_entry e = table_entry(sector.data(), s);
            if (consider_entry(ctx, scan, number, e)) return;
            if (is_extended_type(e.type)) {
                slot = s;
                ++number;
            }
        }
        if (table_entry(sector.data(), 2).type == PARTITION_EMPTY || !has_table_signature(sector.data()))
            return;
    }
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
    // Only the one character after the drive letter counts.
    const size_t digit_at = at + std::char_traits<char>::length(row->text);
    const char digit = digit_at < name.size() ? name[digit_at] : '\0';
    ctx.drive.partition_number =
        digit >= '1' && digit <= '9' ? static_cast<uint16_t>(digit - '0') : 0;
}

int scan_partitions(run_context& ctx) {
    drive_info& d = ctx.drive;
    scan_state scan;
    scan.listing = ctx.settings.operating_mode == MODE_PART;
    std::vector<uint8_t> sector(SECTOR_SIZE, 0);

    bios_parameters params;
    const uint8_t status = ctx.plat.bios_get_parameters(static_cast<uint8_t>(d.drive), params);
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
        d.part_start = 0;
        d.part_length = static_cast<uint32_t>(d.heads) * d.sectors_per_track * d.cylinders;
        return 0;
    }

    if (read_table(ctx, pack_chs(0, 0, 1), sector) != BIOS_OK) {
        say(ctx, "Error Reading Partition Table on %s\n", ctx.settings.drive_name.c_str());
        hint_block_a(ctx);
        end_process(-1);
    }
    for (int slot = 1; slot <= PARTITION_SLOTS; ++slot)
        if (consider_entry(ctx, scan, slot, table_entry(sector.data(), slot))) break;

    if (!scan.selected) {
        int extended_slot = 0;
        for (int slot = 1; slot <= PARTITION_SLOTS; ++slot)
            if (is_extended_type(table_entry(sector.data(), slot).type)) extended_slot = slot;
        if (extended_slot != 0) walk_extended_chain(ctx, scan, sector, extended_slot);
    }

    if (!scan.selected) {
        if (scan.listing) return 0;
        say(ctx, "\nCould not find Linux partition on %s\n", ctx.settings.drive_name.c_str());
        for (int number : scan.linux_seen) say(ctx, "Found Linux at partition number %i\n", number);
        hint_block_b(ctx);
        end_process(-1);
    }

    const chs_bytes& start = scan.selection.start;
    const auto per_cylinder = static_cast<uint16_t>(d.heads * d.sectors_per_track);
    d.part_start = static_cast<uint32_t>(start.cylinder() * static_cast<uint32_t>(per_cylinder) +
                                         start.head * static_cast<uint32_t>(d.sectors_per_track) +
                                         start.sector() - 1u);
    d.part_length = scan.selection.sector_count;
    return 0;
}

}  // namespace xtls
