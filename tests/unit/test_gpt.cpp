// Disks of today through the scripted BIOS: GUID partition tables (checks,
// backup header, entry numbers, listing), MBR disks reached by sector number
// with partitions above 9, and the hard disk without a partition table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/gpt.h"
#include "disk/le_bytes.h"
#include "disk/partition_table.h"
#include "disk/partitions.h"
#include "partition_scan.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

constexpr uint16_t HEADS = 16;
constexpr uint8_t SECTORS = 63;
constexpr uint16_t CYLINDERS = 16;
constexpr uint64_t TOTAL = uint64_t{CYLINDERS} * HEADS * SECTORS;  // 16128 sectors
constexpr uint64_t ARRAY_SECTORS = 32;                             // 128 entries of 128 bytes
constexpr uint64_t FIRST_USABLE = 2 + ARRAY_SECTORS;
constexpr uint64_t LAST_USABLE = TOTAL - 2 - ARRAY_SECTORS;

const char* const LINUX_FS = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char* const LINUX_HOME = "933AC7E1-2EB4-4F13-B844-0E14E2AEF915";
const char* const ROOT_X86_64 = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709";
const char* const SWAP = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
const char* const EFI = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const UNKNOWN = "01234567-89AB-CDEF-0123-456789ABCDEF";

using testing_scan::HINT_B;

struct gpt_part {
    uint32_t number;
    const char* type;
    uint64_t first, last;
    const char* name;
};

gpt_guid guid(const char* text) {
    gpt_guid g{};
    EXPECT_TRUE(parse_gpt_guid(text, g)) << text;
    return g;
}

struct gpt_fixture : ::testing::Test {
    scripted_platform plat;
    run_context ctx{plat};
    std::vector<uint8_t> bytes = std::vector<uint8_t>(TOTAL * 512);

    uint8_t* sector(uint64_t lba) { return bytes.data() + lba * 512; }

    // Seals a header: its checksum over its size.
    void seal(uint64_t header_lba) {
        put_le32(sector(header_lba) + GPT_HEADER_CRC_AT, gpt_header_crc(sector(header_lba)));
    }

    void header(uint64_t at, uint64_t alternate, uint64_t entries_lba) {
        uint8_t* h = sector(at);
        std::memcpy(h, "EFI PART", 8);
        put_le32(h + 8, 0x00010000);
        put_le32(h + GPT_HEADER_SIZE_AT, 92);
        put_le64(h + GPT_MY_LBA_AT, at);
        put_le64(h + GPT_ALTERNATE_LBA_AT, alternate);
        put_le64(h + GPT_FIRST_USABLE_AT, FIRST_USABLE);
        put_le64(h + GPT_LAST_USABLE_AT, LAST_USABLE);
        put_le64(h + GPT_ENTRIES_LBA_AT, entries_lba);
        put_le32(h + GPT_ENTRY_COUNT_AT, 128);
        put_le32(h + GPT_ENTRY_SIZE_AT, 128);
        put_le32(h + GPT_ENTRIES_CRC_AT, gpt_crc32(sector(entries_lba), ARRAY_SECTORS * 512));
        seal(at);
    }

    // A protective master table (slot 1, or slot protective_slot next to a
    // Linux entry for a hybrid one), both headers and both entry arrays.
    void make_gpt(const std::vector<gpt_part>& parts, int protective_slot = 1) {
        partition_entry p;
        p.type = PARTITION_GPT_PROTECTIVE;
        p.start_sector = 1;
        p.sector_count = static_cast<uint32_t>(TOTAL - 1);
        set_table_entry(sector(0), protective_slot, p);
        set_table_signature(sector(0));
        for (uint64_t array_lba : {uint64_t{2}, TOTAL - 1 - ARRAY_SECTORS}) {
            for (const gpt_part& part : parts) {
                uint8_t* e = sector(array_lba) + (part.number - 1) * 128;
                const gpt_guid t = guid(part.type);
                std::memcpy(e, t.data(), 16);
                e[16] = static_cast<uint8_t>(part.number);  // unique GUID
                put_le64(e + 32, part.first);
                put_le64(e + 40, part.last);
                for (size_t i = 0; part.name[i] != '\0'; ++i) put_le16(e + 56 + 2 * i, static_cast<uint8_t>(part.name[i]));
            }
        }
        header(1, TOTAL - 1, 2);
        header(TOTAL - 1, 1, TOTAL - 1 - ARRAY_SECTORS);
    }

    // Mounts the disk as 0x80 (with the extended services unless told
    // otherwise) and runs the scan; 1000 when the process ended.
    int scan(int16_t mode, uint16_t partition_number, bool extensions = true, int* exit_status = nullptr) {
        plat.add_disk(0x80, bytes, CYLINDERS, HEADS, SECTORS).extensions = extensions;
        ctx.drive = drive_info{};
        return testing_scan::scan_drive_0x80(ctx, mode, partition_number, exit_status);
    }
};

// Swap first, EFI, Linux filesystem in entry 2, home in 10, root in 128.
const std::vector<gpt_part> LAYOUT = {
    {1, SWAP, 40, 2087, "swap"},
    {2, LINUX_FS, 4096, 8191, "data"},
    {3, EFI, 2088, 4095, "EFI system partition"},
    {10, LINUX_HOME, 8192, 10239, "home"},
    {128, ROOT_X86_64, 10240, LAST_USABLE, "root"},
};

TEST(gpt_codec, checksum_guid_text_and_types) {
    const std::string check = "123456789";
    EXPECT_EQ(gpt_crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    // The first three fields are stored little-endian.
    const gpt_guid g = guid(LINUX_FS);
    EXPECT_EQ(g[0], 0xAF);
    EXPECT_EQ(g[3], 0x0F);
    EXPECT_EQ(g[4], 0x83);
    EXPECT_EQ(g[8], 0x8E);
    EXPECT_EQ(gpt_guid_text(g), LINUX_FS);
    gpt_guid bad{};
    EXPECT_FALSE(parse_gpt_guid("0FC63DAF-8483-4772-8E79_3D69D8477DE4", bad));
    EXPECT_FALSE(parse_gpt_guid("0FC63DAF-8483-4772-8E79-3D69D8477DEG", bad));

    struct row {
        const char* type;
        const char* name;
        bool linux_data;
    };
    const row rows[] = {
        {LINUX_FS, "Linux filesystem", true},
        {ROOT_X86_64, "Linux root (x86-64)", true},
        {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM64)", true},
        {LINUX_HOME, "Linux home", true},
        {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux srv", true},
        {"4D21B016-B534-45C2-A9FB-5C16E091FD2D", "Linux var", true},
        {"8484680C-9521-48C6-9C11-B0720656F69E", "Linux usr (x86-64)", true},
        {SWAP, "Linux swap", false},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM", false},
        {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID", false},
        {EFI, "EFI System", false},
        {"21686148-6449-6E6F-744E-656564454649", "BIOS boot", false},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data", false},
        {UNKNOWN, nullptr, false},
    };
    for (const row& r : rows) {
        const char* name = gpt_type_name(guid(r.type));
        EXPECT_STREQ(name, r.name) << r.type;
        EXPECT_EQ(is_linux_gpt_type(guid(r.type)), r.linux_data) << r.type;
    }
}

TEST_F(gpt_fixture, header_checks) {
    make_gpt(LAYOUT);
    gpt_header h;
    ASSERT_TRUE(decode_gpt_header(sector(1), 1, TOTAL, h));
    EXPECT_EQ(h.first_usable, FIRST_USABLE);
    EXPECT_EQ(h.last_usable, LAST_USABLE);
    ASSERT_TRUE(decode_gpt_header(sector(TOTAL - 1), TOTAL - 1, TOTAL, h));
    EXPECT_FALSE(decode_gpt_header(sector(1), 2, TOTAL, h)) << "read from another sector";
    EXPECT_FALSE(decode_gpt_header(sector(1), 1, LAST_USABLE, h)) << "usable range past the disk";

    // Each damage on its own, the checksum made right again where it would
    // otherwise hide the fault.
    struct row {
        const char* what;
        size_t at;
        uint64_t value;
        int width;  // bytes
        bool reseal;
    };
    const row rows[] = {
        {"signature", 0, 'e', 1, true},
        {"header size below 92", GPT_HEADER_SIZE_AT, 91, 4, true},
        {"header size above a sector", GPT_HEADER_SIZE_AT, 513, 4, true},
        {"checksum", GPT_HEADER_CRC_AT, 1, 4, false},
        {"a byte covered by the checksum", 60, 1, 1, false},
        {"my LBA", GPT_MY_LBA_AT, 2, 8, true},
        {"first usable above last", GPT_FIRST_USABLE_AT, LAST_USABLE + 1, 8, true},
        {"first usable is sector 0", GPT_FIRST_USABLE_AT, 0, 8, true},
        {"usable range holds the header", GPT_FIRST_USABLE_AT, 1, 8, true},
        {"usable range holds the entry array", GPT_FIRST_USABLE_AT, 20, 8, true},
        {"last usable past the disk", GPT_LAST_USABLE_AT, TOTAL, 8, true},
        {"entry size below 128", GPT_ENTRY_SIZE_AT, 64, 4, true},
        {"entry size not a multiple of 8", GPT_ENTRY_SIZE_AT, 132, 4, true},
        {"entry array above a megabyte", GPT_ENTRY_COUNT_AT, 8193, 4, true},
        {"entry array past the disk", GPT_ENTRIES_LBA_AT, TOTAL - 10, 8, true},
    };
    const std::vector<uint8_t> good(sector(1), sector(2));
    for (const row& r : rows) {
        std::vector<uint8_t> s = good;
        if (r.width == 1) s[r.at] = static_cast<uint8_t>(r.value);
        if (r.width == 4) put_le32(s.data() + r.at, static_cast<uint32_t>(r.value));
        if (r.width == 8) put_le64(s.data() + r.at, r.value);
        if (r.reseal) put_le32(s.data() + GPT_HEADER_CRC_AT, gpt_header_crc(s.data()));
        EXPECT_FALSE(decode_gpt_header(s.data(), 1, TOTAL, h)) << r.what;
    }
    // A larger header is checked over its whole size.
    std::vector<uint8_t> s = good;
    put_le32(s.data() + GPT_HEADER_SIZE_AT, 120);
    put_le32(s.data() + GPT_HEADER_CRC_AT, gpt_header_crc(s.data()));
    EXPECT_TRUE(decode_gpt_header(s.data(), 1, TOTAL, h));
    s[110] = 1;
    EXPECT_FALSE(decode_gpt_header(s.data(), 1, TOTAL, h));
}

TEST_F(gpt_fixture, selection_by_entry_number) {
    make_gpt(LAYOUT);
    struct row {
        uint16_t wanted;
        uint64_t start, length;
    };
    // Number 0 takes the first Linux type in entry order: swap and EFI are not.
    for (const row& r : {row{0, 4096, 4096}, row{2, 4096, 4096}, row{10, 8192, 2048},
                         row{128, 10240, LAST_USABLE - 10240 + 1}}) {
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_LIST, r.wanted), 0) << r.wanted;
        EXPECT_EQ(ctx.drive.part_start, r.start) << r.wanted;
        EXPECT_EQ(ctx.drive.part_length, r.length) << r.wanted;
        EXPECT_EQ(plat.stdout_text, "") << r.wanted;
        for (const auto& q : plat.requests) EXPECT_TRUE(q.extended && q.op == 'r') << r.wanted;
    }

    for (int wanted : {1, 3, 4, 129}) {
        plat = scripted_platform{};
        int status = 0;
        EXPECT_EQ(scan(MODE_LIST, static_cast<uint16_t>(wanted), true, &status), 1000) << wanted;
        EXPECT_EQ(status, -1);
        EXPECT_EQ(plat.stdout_text,
                  "\nCould not find Linux partition on /dev/hda\n"
                  "Found Linux at partition number 2\n"
                  "Found Linux at partition number 10\n"
                  "Found Linux at partition number 128\n" +
                      HINT_B)
            << wanted;
    }
}

TEST_F(gpt_fixture, listing) {
    std::vector<gpt_part> parts = LAYOUT;
    parts.push_back({5, UNKNOWN, 40, 39, "backwards"});
    make_gpt(parts);
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text,
              "##### Disk 128 : CHS=  16:  16:  63\n"
              "# 1 Type:Linux swap                1MB from LBA=40 to LBA=2087 swap\n"
              "# 2 Type:Linux filesystem          2MB from LBA=4096 to LBA=8191 data\n"
              "# 3 Type:EFI System                0MB from LBA=2088 to LBA=4095 EFI system partition\n"
              "# 5 Type:01234567-89AB-CDEF-0123-456789ABCDEF      0MB from LBA=40 to LBA=39 backwards"
              "  [not used: outside the usable sectors]\n"
              "#10 Type:Linux home                1MB from LBA=8192 to LBA=10239 home\n"
              "#128 Type:Linux root (x86-64)       2MB from LBA=10240 to LBA=16094 root\n");
}

// Damage to the primary copy (its header, or its entry array) leads to the
// backup in the last sector; damage to both leaves no partition at all, the
// protective entry included, and nothing is written.
TEST_F(gpt_fixture, backup_header_when_the_primary_fails) {
    const std::vector<uint8_t> healthy = [&] {
        make_gpt(LAYOUT);
        return bytes;
    }();
    const std::string backup_note = "GPT primary header damaged: backup header at sector 16127 used\n";
    for (size_t damaged : {size_t{512 + 70}, size_t{1024 + 128 + 40}}) {
        bytes = healthy;
        bytes[damaged] ^= 1;
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_LIST, 10), 0) << damaged;
        EXPECT_EQ(ctx.drive.part_start, 8192u) << damaged;
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_PART, 0), 0);
        EXPECT_NE(plat.stdout_text.find(backup_note + "# 1 Type:Linux swap"), std::string::npos)
            << plat.stdout_text;
    }

    bytes = healthy;
    bytes[512 + 70] ^= 1;
    bytes[(TOTAL - 1) * 512 + 70] ^= 1;
    plat = scripted_platform{};
    int status = 0;
    EXPECT_EQ(scan(MODE_LIST, 0, true, &status), 1000);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text, "GPT headers damaged: no partitions on this disk\n"
                                "\nCould not find Linux partition on /dev/hda\n" + HINT_B);
    EXPECT_EQ(plat.count_requests('w'), 0u);
    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text, "##### Disk 128 : CHS=  16:  16:  63\n"
                                "GPT headers damaged: no partitions on this disk\n");
}

TEST_F(gpt_fixture, entries_outside_the_usable_sectors_are_never_followed) {
    struct row {
        const char* what;
        uint64_t first, last;
    };
    const row rows[] = {
        {"past the disk", 4096, TOTAL + 100},
        {"past the last usable sector", 4096, LAST_USABLE + 1},
        {"over the primary header", 1, 100},
        {"over the primary entry array", 20, 100},
        {"first above last", 5000, 4096},
    };
    for (const row& r : rows) {
        bytes.assign(bytes.size(), 0);
        make_gpt({{7, LINUX_FS, r.first, r.last, "bad"}, {9, LINUX_FS, 8192, 8192 + 99, "good"}});
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_LIST, 0), 0) << r.what;
        EXPECT_EQ(ctx.drive.part_start, 8192u) << r.what;
        plat = scripted_platform{};
        int status = 0;
        EXPECT_EQ(scan(MODE_LIST, 7, true, &status), 1000) << r.what;
        EXPECT_EQ(plat.stdout_text,
                  "\nCould not find Linux partition on /dev/hda\nFound Linux at partition number 9\n" + HINT_B)
            << r.what;
    }
}

TEST_F(gpt_fixture, hybrid_master_table_defers_to_the_guid_table) {
    // A hybrid table mirrors a partition in slot 1 and protects the rest in
    // slot 2; slot 1 as an MBR entry would be partition 1 at sector 4096.
    partition_entry mirror;
    mirror.type = PARTITION_LINUX;
    mirror.start_sector = 4096;
    mirror.sector_count = 4096;
    set_table_entry(sector(0), 1, mirror);
    make_gpt(LAYOUT, 2);
    EXPECT_EQ(scan(MODE_LIST, 1, true), 1000);
    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_LIST, 2), 0);
    EXPECT_EQ(ctx.drive.part_start, 4096u);
    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text.find("Linux EXT2"), std::string::npos);
}

// Without the extended services the same table is read by cylinder, head
// and sector, and the backup sought in the last sector the geometry names.
TEST_F(gpt_fixture, drive_without_the_extension_gets_chs_requests) {
    make_gpt(LAYOUT);
    EXPECT_EQ(scan(MODE_LIST, 10, false), 0);
    EXPECT_EQ(ctx.drive.part_start, 8192u);
    EXPECT_FALSE(ctx.drive.extended);
    ASSERT_FALSE(plat.requests.empty());
    for (const auto& q : plat.requests) EXPECT_FALSE(q.extended);
    // Sector 1 (the primary header) is cylinder 0, head 0, sector 2.
    EXPECT_EQ(plat.requests[1].address.sector, 2);
    EXPECT_EQ(plat.requests[1].address.head, 0);
}

// On a drive with the extended services, MBR starts come from the 32-bit
// fields: the address bytes of a partition above cylinder 1023 only say
// 1023 / last head / last sector. Logical partitions 5 to 12, each table's
// partition relative to it and each link relative to the first table.
TEST_F(gpt_fixture, mbr_starts_by_number_and_logical_partitions_above_9) {
    const partition_entry stand_in_entry = [] {
        partition_entry e;
        e.start = pack_chs(1023, 15, 63);
        e.end = pack_chs(1023, 15, 63);
        return e;
    }();
    const uint64_t chain = 2000;
    partition_entry ext = stand_in_entry;
    ext.type = PARTITION_EXTENDED;
    ext.start_sector = chain;
    ext.sector_count = static_cast<uint32_t>(TOTAL - chain);
    set_table_entry(sector(0), 1, ext);
    set_table_signature(sector(0));
    for (uint64_t i = 0; i < 8; ++i) {
        const uint64_t table = chain + i * 1000;
        partition_entry part = stand_in_entry;
        part.type = PARTITION_LINUX;
        part.start_sector = 10 + static_cast<uint32_t>(i);
        part.sector_count = 500;
        set_table_entry(sector(table), 1, part);
        if (i < 7) {
            partition_entry link = stand_in_entry;
            link.type = PARTITION_EXTENDED;
            link.start_sector = static_cast<uint32_t>((i + 1) * 1000);
            link.sector_count = 1000;
            set_table_entry(sector(table), 2, link);
        }
        set_table_signature(sector(table));
    }
    for (uint16_t number = 5; number <= 12; ++number) {
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_LIST, number), 0) << number;
        const uint64_t i = number - 5u;
        EXPECT_EQ(ctx.drive.part_start, chain + i * 1000 + 10 + i) << number;
        EXPECT_EQ(ctx.drive.part_length, 500u);
    }
    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_NE(plat.stdout_text.find("#12 Type:Linux EXT2       0MB from CHS=1023: 15: 63 to CHS=1023: 15:63 \n"),
              std::string::npos)
        << plat.stdout_text;
}

// A hard-disk image that is one volume: no table in sector 0, the ext2
// magic at byte 1024 + 56.
TEST_F(gpt_fixture, unpartitioned_disk_is_one_volume) {
    bytes[1024 + 56] = 0x53;
    bytes[1024 + 57] = 0xEF;
    EXPECT_EQ(scan(MODE_LIST, 0), 0);
    EXPECT_EQ(ctx.drive.part_start, 0u);
    EXPECT_EQ(ctx.drive.part_length, TOTAL);

    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text, "##### Disk 128 : CHS=  16:  16:  63\n"
                                "# - Type:Linux EXT2      7MB whole disk, no partition table: select it as /dev/hda\n");

    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_LIST, 1, true), 1000);

    // A boot sector with the signature but no entry in use is no table
    // either; one with a Linux entry is, and the magic is not looked at.
    set_table_signature(sector(0));
    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_LIST, 0), 0);
    EXPECT_EQ(ctx.drive.part_length, TOTAL);
    partition_entry e;
    e.type = PARTITION_LINUX;
    e.start_sector = 100;
    e.sector_count = 50;
    set_table_entry(sector(0), 1, e);
    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_LIST, 0), 0);
    EXPECT_EQ(ctx.drive.part_start, 100u);
}

}  // namespace
}  // namespace xtls
