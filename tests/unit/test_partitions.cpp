// Drive names and the partition scan through the scripted BIOS: listing
// lines, selection, the extended chain and its stop conditions, messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/partition_table.h"
#include "disk/partitions.h"
#include "partition_scan.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

// One cylinder holds 16 * 63 = 1008 sectors, the factor behind the expected starts below. The
// image is 20 * 1008 = 20160 sectors, so a table can be written only at cylinders 0 to 19, while
// partition addresses inside an entry may point past that.
constexpr uint16_t HEADS = 16;
constexpr uint8_t SECTORS = 63;
constexpr uint16_t CYLINDERS = 20;

struct chs {
    uint16_t c;
    uint8_t h, s;
};

// Sectors count from 1, cylinders and heads from 0: {0, 0, 1} is sector 0 and {3, 4, 7} is 3 *
// 1008 + 4 * 63 + 6 = 3282. Nothing is range checked, and a zero sector at {0, 0, 0} wraps around.
uint64_t sector_of(chs a) { return (static_cast<uint64_t>(a.c) * HEADS + a.h) * SECTORS + a.s - 1u; }

using testing_scan::HINT_A;
using testing_scan::HINT_B;

struct partition_fixture : ::testing::Test {
    scripted_platform plat;
    // Built from plat, so plat has to be declared first. Tests clear the platform by assigning a
    // new value to it, which leaves ctx attached to the same object; ctx itself is not reset and
    // keeps the drive values of the previous scan.
    run_context ctx{plat};
    // A zeroed image. The size needs the parenthesised constructor, as braces around a single
    // number would make a vector of one element.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(static_cast<size_t>(CYLINDERS) * HEADS * SECTORS * 512);

    // Writes an entry into the table at (table), with the address bytes given.
    void entry(chs table, int slot, uint8_t type, chs start, chs end, uint32_t count, uint8_t boot = 0,
               uint32_t start_field = 0) {
        partition_entry e;
        e.boot = boot;
        e.type = type;
        e.start = pack_chs(start.c, start.h, start.s);
        e.end = pack_chs(end.c, end.h, end.s);
        // Zero unless a test passes a value. Tests that do pass one choose a number that disagrees
        // with the address bytes, to show which of the two the scan uses.
        e.start_sector = start_field;
        e.sector_count = count;
        // Slots count from 1, matching the partition numbers of the master table. The offset is
        // unchecked, so the table address must lie inside the image.
        set_table_entry(bytes.data() + sector_of(table) * 512, slot, e);
    }
    // Entries are reported without a signature too, but a link is followed only out of a signed
    // table, so each table that continues a chain needs this call.
    void sign(chs table) { set_table_signature(bytes.data() + sector_of(table) * 512); }

    // Mounts the disk as 0x80 and runs the scan in mode with partition_number.
    int scan(int16_t mode, uint16_t partition_number, int* exit_status = nullptr) {
        // Mounting happens on each call, so changes to bytes must come before it, and a platform
        // reset needs no separate mount. Where the scan ends the process, the tests expect 1000 as
        // the result and the status in exit_status.
        plat.add_disk(0x80, bytes, CYLINDERS, HEADS, SECTORS);
        return testing_scan::scan_drive_0x80(ctx, mode, partition_number, exit_status);
    }

    // The listing disk: four master entries (one extended) and a chain of
    // three extended tables.
    void listing_disk() {
        const chs m{0, 0, 1};
        // 1048576 sectors are 512 MB, far more than the image holds. That does no harm, because
        // the listing prints what the entry says and never reads the partition.
        entry(m, 1, 0x06, {0, 1, 1}, {1023, 15, 63}, 1048576, 0x80);
        // One sector short of 2048, so the size rounds down to 0MB.
        entry(m, 2, 0x83, {1, 0, 1}, {2, 15, 63}, 2047);
        entry(m, 3, 0x05, {3, 0, 1}, {19, 15, 63}, 17136);
        entry(m, 4, 0xA5, {300, 2, 5}, {301, 3, 6}, 4096);
        sign(m);
        entry({3, 0, 1}, 1, 0x83, {3, 1, 1}, {5, 15, 63}, 3000);
        entry({3, 0, 1}, 2, 0x05, {6, 0, 1}, {8, 15, 63}, 3024);
        sign({3, 0, 1});
        entry({6, 0, 1}, 1, 0x82, {6, 1, 1}, {8, 15, 63}, 2048);
        // A second extended type: 0x0F has to be followed just like 0x05, or partition 7 would be
        // missing from the listing.
        entry({6, 0, 1}, 2, 0x0F, {9, 0, 1}, {10, 15, 63}, 2016);
        sign({6, 0, 1});
        entry({9, 0, 1}, 1, 0x0B, {9, 1, 1}, {10, 15, 63}, 100, 0x80);
        sign({9, 0, 1});
        // A table behind the end of the chain, never to be read.
        entry({9, 0, 1}, 3, 0x05, {12, 0, 1}, {13, 0, 1}, 10);
        // The link to this table sits in slot 3 of a table that has none in slot 2. Following it
        // would show up as a fifth read and a partition 8.
        entry({12, 0, 1}, 1, 0x83, {12, 1, 1}, {13, 0, 1}, 10);
        sign({12, 0, 1});
    }
};

const char* const LISTING_HEADER = "##### Disk 128 : CHS=  20:  16:  63\n";
// Number 3 is absent because that slot holds the extended partition, which is walked and not
// listed. Types without a name appear as bare hex. The start sector is padded to three places and
// the end sector to two, hence "3: 6".
const char* const LISTING_PRIMARIES =
    "# 1 Type:FAT16 >32M     512MB from CHS=  0:  1:  1 to CHS=1023: 15:63 bootable\n"
    "# 2 Type:Linux EXT2       0MB from CHS=  1:  0:  1 to CHS=  2: 15:63 \n"
    "# 4 Type:a5      2MB from CHS=300:  2:  5 to CHS=301:  3: 6 \n";

TEST(drive_names, table_of_names) {
    struct row {
        const char* name;
        uint16_t drive, partition;
        bool scsi_warning;
    };
    // The drive letter picks 0x80 upwards, for hd and sd alike, and the number ends at the first
    // non-digit. No number, or one that begins with 0, gives partition 0, as "05" shows; 99999999
    // is capped at 65535. Diskettes get partition 1, and the name may stand inside a longer
    // string.
    const row rows[] = {
        {"/dev/hda", 0x80, 0, false},  {"/dev/hdb6", 0x81, 6, false}, {"/dev/hdd5", 0x83, 5, false},
        {"/dev/hdc0", 0x82, 0, false}, {"/dev/hdcx", 0x82, 0, false}, {"/dev/hda12", 0x80, 12, false},
        {"/dev/hdb9", 0x81, 9, false}, {"/dev/sda1", 0x80, 1, true},  {"/dev/sdb", 0x81, 0, true},
        {"/dev/fd0", 0x00, 1, false},  {"/dev/fd1", 0x01, 1, false},  {"x/dev/hdc3y", 0x82, 3, false},
        {"/dev/hdb128", 0x81, 128, false}, {"/dev/sda11", 0x80, 11, true}, {"/dev/hda05", 0x80, 0, false},
        {"/dev/hda99999999", 0x80, 65535, false},
    };
    for (const row& r : rows) {
        scripted_platform plat;
        run_context ctx(plat);
        ctx.settings.drive_name = r.name;
        parse_drive_name(ctx);
        EXPECT_EQ(ctx.drive.drive, r.drive) << r.name;
        EXPECT_EQ(ctx.drive.partition_number, r.partition) << r.name;
        EXPECT_EQ(plat.stdout_text,
                  r.scsi_warning ? "SCSI drive support is experimental, see the README file\n" : "")
            << r.name;
    }
}

TEST(drive_names, unknown_name_ends_the_process) {
    scripted_platform plat;
    run_context ctx(plat);
    ctx.settings.drive_name = "/dev/xyz";
    // Starts at 0 so that a parse_drive_name that returns normally fails the check for -1.
    int status = 0;
    try {
        parse_drive_name(ctx);
    } catch (const process_exit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text, "Unknown Drive Specification: /dev/xyz   0\n");
}

TEST_F(partition_fixture, listing_of_primaries_and_an_extended_chain) {
    listing_disk();
    // Logical partitions are numbered from 5 in chain order, however many master slots are in use.
    // Sizes round down: 3000 sectors give 1MB and 100 give 0MB.
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text,
              std::string(LISTING_HEADER) + LISTING_PRIMARIES +
                  "# 5 Type:Linux EXT2       1MB from CHS=  3:  1:  1 to CHS=  5: 15:63 \n"
                  "# 6 Type:Linux Swap       1MB from CHS=  6:  1:  1 to CHS=  8: 15:63 \n"
                  "# 7 Type:Win9x FAT32      0MB from CHS=  9:  1:  1 to CHS= 10: 15:63 bootable\n");
    // The master table and three extended tables, each read once.
    ASSERT_EQ(plat.requests.size(), 4u);
    for (const auto& r : plat.requests) EXPECT_EQ(r.count, 1);
    EXPECT_EQ(plat.requests[3].address.cylinder, 9);
    EXPECT_EQ(ctx.drive.heads, HEADS);
    EXPECT_EQ(ctx.drive.sectors_per_track, SECTORS);
    EXPECT_EQ(ctx.drive.cylinders, CYLINDERS);
}

TEST_F(partition_fixture, table_without_signature_is_the_last_one_read) {
    listing_disk();
    // Clears the last byte of the signature in the second extended table. Its own partition is
    // still listed as number 6, but its link to cylinder 9 is ignored, leaving three reads.
    bytes[sector_of({6, 0, 1}) * 512 + 511] = 0;
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text,
              std::string(LISTING_HEADER) + LISTING_PRIMARIES +
                  "# 5 Type:Linux EXT2       1MB from CHS=  3:  1:  1 to CHS=  5: 15:63 \n"
                  "# 6 Type:Linux Swap       1MB from CHS=  6:  1:  1 to CHS=  8: 15:63 \n");
    EXPECT_EQ(plat.requests.size(), 3u);
}

TEST_F(partition_fixture, type_names) {
    struct row {
        uint8_t type;
        const char* name;
    };
    // Known names are padded to 11 characters, while the hex fallback is lower case with neither
    // padding nor a leading zero, so 0x0D prints as "d".
    const row rows[] = {{0x01, "FAT12      "}, {0x04, "FAT16      "}, {0x06, "FAT16 >32M "},
                        {0x07, "NTFS / HPFS"}, {0x0A, "OS/2       "}, {0x0B, "Win9x FAT32"},
                        {0x0C, "Win9x FAT32"}, {0x0E, "Win9x FAT16"}, {0x80, "Minix      "},
                        {0x81, "Minix      "}, {0x82, "Linux Swap "}, {0x83, "Linux EXT2 "},
                        {0xA5, "a5"},          {0x0D, "d"},           {0xFF, "ff"}};
    for (const row& r : rows) {
        scripted_platform p;
        run_context c(p);
        std::vector<uint8_t> disk(static_cast<size_t>(CYLINDERS) * HEADS * SECTORS * 512);
        partition_entry e;
        e.type = r.type;
        e.start = pack_chs(0, 1, 1);
        e.end = pack_chs(0, 15, 63);
        // 8191 sectors, one short of 4 MB, must print as 3MB.
        e.sector_count = 2048 * 3 + 2047;
        // The disk gets no signature, so this also shows that master entries are listed without
        // one. The three empty slots must produce no lines.
        set_table_entry(disk.data(), 3, e);
        p.add_disk(0x80, disk, CYLINDERS, HEADS, SECTORS);
        c.settings.operating_mode = MODE_PART;
        c.drive.drive = 0x80;
        EXPECT_EQ(scan_partitions(c), 0);
        EXPECT_EQ(p.stdout_text, std::string(LISTING_HEADER) + "# 3 Type:" + r.name +
                                     "      3MB from CHS=  0:  1:  1 to CHS=  0: 15:63 \n");
    }
}

TEST_F(partition_fixture, selection_in_the_master_table) {
    // Linux in slots 2 and 3, FAT in slot 4, no extended partition. The
    // start comes from the address bytes, never from the 32-bit field.
    const chs m{0, 0, 1};
    entry(m, 1, 0x06, {0, 1, 1}, {0, 15, 63}, 900);
    // The field value 12345 is a decoy: the address {1, 0, 1} gives the expected start of 1008.
    entry(m, 2, 0x83, {1, 0, 1}, {2, 15, 63}, 2016, 0, 12345);
    entry(m, 3, 0x83, {3, 4, 7}, {5, 15, 63}, 3000, 0, 999);
    entry(m, 4, 0x04, {6, 0, 1}, {7, 15, 63}, 2016);
    sign(m);

    struct row {
        uint16_t wanted;
        uint32_t start, length;
    };
    // A wanted number of 0 takes the first Linux partition, here slot 2. For slot 3 the start is
    // 3024 + 252 + 6 = 3282, not the 999 in its field.
    for (const row& r : {row{0, 1008, 2016}, row{2, 1008, 2016}, row{3, 3 * 1008 + 4 * 63 + 6, 3000}}) {
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_LIST, r.wanted), 0) << r.wanted;
        EXPECT_EQ(ctx.drive.part_start, r.start) << r.wanted;
        EXPECT_EQ(ctx.drive.part_length, r.length) << r.wanted;
        EXPECT_EQ(plat.stdout_text, "");
        EXPECT_EQ(plat.requests.size(), 1u);
    }

    plat = scripted_platform{};
    int status = 0;
    // Slot 4 exists but holds FAT, so asking for it fails like a missing partition, and the
    // message names the Linux partitions that were seen.
    EXPECT_EQ(scan(MODE_LIST, 4, &status), 1000);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text,
              "\nCould not find Linux partition on /dev/hda\n"
              "Found Linux at partition number 2\n"
              "Found Linux at partition number 3\n" +
                  HINT_B);
}

TEST_F(partition_fixture, selection_in_the_extended_chain) {
    // Three logical Linux partitions, 5, 6 and 7.
    const chs m{0, 0, 1};
    entry(m, 1, 0x05, {1, 0, 1}, {19, 15, 63}, 18144);
    sign(m);
    const chs tables[] = {{1, 0, 1}, {4, 0, 1}, {7, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        const chs t = tables[i];
        // Head and sector differ per table, so a start taken from the wrong table cannot match.
        // The field holds 63 each time, which the expected starts ignore.
        entry(t, 1, 0x83, {t.c, static_cast<uint8_t>(1 + i), static_cast<uint8_t>(2 + i)},
              {static_cast<uint16_t>(t.c + 2), 15, 63}, 1000u + static_cast<uint32_t>(i), 0, 63);
        if (i < 2) entry(t, 2, 0x05, tables[i + 1], {static_cast<uint16_t>(t.c + 5), 15, 63}, 3000);
        sign(t);
    }
    EXPECT_EQ(scan(MODE_LIST, 6), 0);
    // Partition 6 starts at {4, 2, 3}: 4032 + 126 + 2 = 4160.
    EXPECT_EQ(ctx.drive.part_start, 4 * 1008u + 2 * 63 + 2);
    EXPECT_EQ(ctx.drive.part_length, 1001u);
    EXPECT_EQ(plat.requests.size(), 3u);  // the walk ends at the selection
    EXPECT_EQ(plat.stdout_text, "");

    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_LIST, 0), 0);
    EXPECT_EQ(ctx.drive.part_start, 1008u + 63 + 1);

    plat = scripted_platform{};
    int status = 0;
    // The chain ends at partition 7, so the walk has to reach its end before it can report the
    // failure.
    EXPECT_EQ(scan(MODE_LIST, 9, &status), 1000);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text,
              "\nCould not find Linux partition on /dev/hda\n"
              "Found Linux at partition number 5\n"
              "Found Linux at partition number 6\n"
              "Found Linux at partition number 7\n" +
                  HINT_B);
}

TEST_F(partition_fixture, every_linux_partition_seen_is_reported) {
    // Twelve logical Linux partitions and one asked for that is not there:
    // all twelve are named, not only the first eight.
    const chs m{0, 0, 1};
    entry(m, 1, 0x05, {1, 0, 1}, {19, 15, 63}, 18144);
    sign(m);
    std::string expected = "\nCould not find Linux partition on /dev/hda\n";
    for (uint16_t i = 0; i < 12; ++i) {
        const chs t{static_cast<uint16_t>(1 + i), 0, 1};
        // Heads 1 to 15 of one cylinder make 15 * 63 = 945 sectors; head 0 is left to the table.
        entry(t, 1, 0x83, {t.c, 1, 1}, {t.c, 15, 63}, 945);
        if (i < 11) entry(t, 2, 0x05, {static_cast<uint16_t>(t.c + 1), 0, 1}, {t.c, 15, 63}, 1008);
        sign(t);
        expected += "Found Linux at partition number " + std::to_string(5 + i) + "\n";
    }
    int status = 0;
    // Partition 1 is the extended entry itself and no Linux partition, so nothing matches and the
    // whole chain is walked, giving numbers 5 to 16.
    EXPECT_EQ(scan(MODE_LIST, 1, &status), 1000);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text, expected + HINT_B);
}

TEST_F(partition_fixture, chains_that_loop_end_the_walk) {
    // Table A links to B, B links back to A; A also links to itself in a
    // second disk. Each table is read once and the scan ends.
    const chs m{0, 0, 1};
    entry(m, 4, 0x05, {2, 0, 1}, {19, 15, 63}, 18144);
    sign(m);
    entry({2, 0, 1}, 1, 0x82, {2, 1, 1}, {2, 15, 63}, 945);
    entry({2, 0, 1}, 2, 0x05, {5, 0, 1}, {5, 15, 63}, 1008);
    sign({2, 0, 1});
    entry({5, 0, 1}, 1, 0x0B, {5, 1, 1}, {5, 15, 63}, 945);
    entry({5, 0, 1}, 2, 0x05, {2, 0, 1}, {2, 15, 63}, 1008);
    sign({5, 0, 1});
    // Keeps the two-table loop so that each variant below starts from it and changes a single
    // link.
    const std::vector<uint8_t> cycle = bytes;

    int status = 0;
    // Swap does not count as Linux, so the message has no "Found Linux" lines.
    EXPECT_EQ(scan(MODE_LIST, 0, &status), 1000);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text, "\nCould not find Linux partition on /dev/hda\n" + HINT_B);
    EXPECT_EQ(plat.requests.size(), 3u);

    plat = scripted_platform{};
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    EXPECT_EQ(plat.stdout_text,
              std::string(LISTING_HEADER) +
                  "# 5 Type:Linux Swap       0MB from CHS=  2:  1:  1 to CHS=  2: 15:63 \n"
                  "# 6 Type:Win9x FAT32      0MB from CHS=  5:  1:  1 to CHS=  5: 15:63 \n");

    // A link back to the master table, and a table linking to itself.
    for (chs target : {chs{0, 0, 1}, chs{2, 0, 1}}) {
        bytes = cycle;
        entry({2, 0, 1}, 2, 0x05, target, {2, 15, 63}, 1008);
        plat = scripted_platform{};
        EXPECT_EQ(scan(MODE_PART, 0), 0);
        // The master table and the one at cylinder 2. Both targets have been read by then, and the
        // table at cylinder 5 is no longer linked.
        EXPECT_EQ(plat.requests.size(), 2u);
    }
}

TEST_F(partition_fixture, endless_chain_of_distinct_tables_is_bounded) {
    // 4000 tables, each linking to the next sector: a hostile image.
    const chs m{0, 0, 1};
    entry(m, 1, 0x05, {1, 0, 1}, {19, 15, 63}, 18144);
    sign(m);
    // The tables fill sectors 1008 to 5007 and no address repeats, so a check for tables already
    // seen cannot stop this walk; only a limit on its length can.
    for (uint64_t s = 1008; s < 1008 + 4000; ++s) {
        partition_entry e;
        e.type = 0x05;
        e.start = chs_of_sector(s + 1, HEADS, SECTORS);
        e.end = e.start;
        e.sector_count = 1;
        set_table_entry(bytes.data() + s * 512, 2, e);
        // Without a signature on each table the walk would stop at the first one and the limit
        // would go untested.
        set_table_signature(bytes.data() + s * 512);
    }
    EXPECT_EQ(scan(MODE_PART, 0), 0);
    // The two bounds leave the exact limit open but rule out both an early stop and a walk through
    // all 4000 tables. Reaching the limit is no error: the scan still returns 0.
    EXPECT_LE(plat.requests.size(), 1025u);
    EXPECT_GE(plat.requests.size(), 1000u);
}

TEST_F(partition_fixture, unreadable_tables) {
    listing_disk();
    for (int16_t mode : {MODE_LIST, MODE_PART}) {
        plat = scripted_platform{};
        // Statuses apply to reads in order, so here the master table fails.
        plat.read_statuses = {0x20};
        int status = 0;
        EXPECT_EQ(scan(mode, 0, &status), 1000);
        EXPECT_EQ(status, -1);
        // The listing header is printed before the first read, so it appears even when that read
        // fails.
        const std::string header = mode == MODE_PART ? LISTING_HEADER : "";
        EXPECT_EQ(plat.stdout_text, header + "Error Reading Partition Table on /dev/hda\n" + HINT_A);
        EXPECT_EQ(plat.requests.size(), 1u);  // a single attempt
    }

    plat = scripted_platform{};
    // The master table reads well and the first extended table fails. This message has neither
    // drive name nor hint.
    plat.read_statuses = {0x00, 0x20};
    int status = 0;
    // Asking for 7 keeps the scan from settling on the Linux partition in slot 2 before it reaches
    // the chain.
    EXPECT_EQ(scan(MODE_LIST, 7, &status), 1000);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(plat.stdout_text, "Error Reading Partition Table\n");
}

TEST_F(partition_fixture, drive_without_geometry) {
    struct row {
        uint8_t status, sectors;
    };
    // Two ways to have no usable geometry: the query fails, or it succeeds but reports zero
    // sectors per track.
    for (const row r : {row{0x01, 63}, row{0x00, 0}}) {
        for (int16_t mode : {MODE_LIST, MODE_PART}) {
            plat = scripted_platform{};
            // Has to be a reference, so that the status set next reaches the disk inside the
            // platform.
            auto& d = plat.add_disk(0x80, bytes, CYLINDERS, HEADS, r.sectors);
            d.parameters_status = r.status;
            ctx.settings.operating_mode = mode;
            ctx.drive.drive = 0x80;
            // Missing geometry comes back as -1 instead of ending the process, and only the
            // listing mode stays silent about it.
            EXPECT_EQ(scan_partitions(ctx), -1);
            EXPECT_EQ(plat.stdout_text,
                      mode == MODE_PART ? "" : "Could not get drive's geometry - exiting\n");
            EXPECT_EQ(plat.requests.size(), 0u);
        }
    }
    // No drive at all.
    plat = scripted_platform{};
    ctx.settings.operating_mode = MODE_PART;
    ctx.drive.drive = 0x83;
    EXPECT_EQ(scan_partitions(ctx), -1);
    EXPECT_EQ(plat.stdout_text, "");
}

TEST_F(partition_fixture, diskette_is_one_volume_without_a_table) {
    plat.add_disk(0x00, std::vector<uint8_t>(1474560), 80, 2, 18);
    ctx.settings.drive_name = "/dev/fd0";
    parse_drive_name(ctx);
    EXPECT_EQ(scan_partitions(ctx), 0);
    EXPECT_EQ(ctx.drive.part_start, 0u);
    // The whole diskette, 80 * 2 * 18 = 2880 sectors, starting at 0. No sector is read, so the
    // blank image does not matter.
    EXPECT_EQ(ctx.drive.part_length, 2880u);
    EXPECT_EQ(ctx.drive.heads, 2);
    EXPECT_EQ(ctx.drive.sectors_per_track, 18);
    EXPECT_EQ(plat.requests.size(), 0u);
    EXPECT_EQ(plat.stdout_text, "");
}

TEST(partition_table, entry_codec_and_addresses) {
    // The sector byte carries cylinder bits 8 and 9 on top: 0x41 is sector 1 with 256 to add, and
    // 256 + 0x2C gives cylinder 300. The two last fields are little-endian, so 00 00 10 00 reads
    // as 0x100000 = 1048576.
    uint8_t raw[16] = {0x80, 0xFE, 0xFF, 0xFF, 0x83, 0x0F, 0x41, 0x2C,
                       0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
    const partition_entry e = decode_partition_entry(raw);
    EXPECT_EQ(e.boot, 0x80);
    EXPECT_EQ(e.start.cylinder(), 1023);
    EXPECT_EQ(e.start.head, 0xFE);
    EXPECT_EQ(e.start.sector(), 63);
    EXPECT_EQ(e.type, 0x83);
    EXPECT_EQ(e.end.cylinder(), 300);
    EXPECT_EQ(e.end.head, 15);
    EXPECT_EQ(e.end.sector(), 1);
    EXPECT_EQ(e.start_sector, 63u);
    EXPECT_EQ(e.sector_count, 1048576u);
    uint8_t again[16] = {};
    encode_partition_entry(again, e);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), std::vector<uint8_t>(again, again + 16));

    // The values sit on both sides of a track change, 62 and 63 as well as 1007 and 1008, since
    // 1008 is 16 * 63. Further in, 123456 becomes cylinder 7, head 174, sector 40.
    for (uint64_t s : {0ull, 62ull, 63ull, 1007ull, 1008ull, 123456ull}) {
        const chs_bytes c = chs_of_sector(s, 255, 63);
        EXPECT_EQ(sector_of_chs(c, 255, 63), s);
    }
    // Above cylinder 1023 the address is the stand-in 1023/last head/last sector.
    const chs_bytes far = chs_of_sector(1024ull * 16 * 63, 16, 63);
    EXPECT_EQ(far.cylinder(), 1023);
    EXPECT_EQ(far.head, 15);
    EXPECT_EQ(far.sector(), 63);
}

}  // namespace
}  // namespace xtls
