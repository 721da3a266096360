// Sector access through the scripted BIOS: CHS conversion, request sizes,
// retries, messages, bound checks and read-modify-write.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/sector_access.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

constexpr uint16_t HEADS = 16;
constexpr uint8_t SECTORS = 63;
constexpr uint16_t CYLINDERS = 4;
constexpr uint32_t PART_START = 63;
constexpr uint32_t PART_LENGTH = 2000;

// A hard disk 0x80 (or diskette 0x00) whose every byte is its position's
// low byte mixed with its sector number, and drive_info as the scan fills it.
struct sector_fixture : ::testing::Test {
    scripted_platform plat;
    run_context ctx{plat};

    void SetUp() override { set_up(0x80); }

    void set_up(uint8_t drive) {
        std::vector<uint8_t> bytes(static_cast<size_t>(CYLINDERS) * HEADS * SECTORS * 512);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(i);
        plat.disks.clear();
        plat.add_disk(drive, std::move(bytes), CYLINDERS, HEADS, SECTORS);
        ctx.drive = drive_info{};
        ctx.drive.drive = drive;
        ctx.drive.heads = HEADS;
        ctx.drive.sectors_per_track = SECTORS;
        ctx.drive.cylinders = CYLINDERS;
        ctx.drive.part_start = drive >= 0x80 ? PART_START : 0;
        ctx.drive.part_length = PART_LENGTH;
    }

    static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + i / 512); }

    std::vector<uint8_t>& disk() { return plat.disks.begin()->second.bytes; }
    // Byte i of the partition as the disk holds it now.
    uint8_t at(uint64_t location) {
        return disk()[static_cast<size_t>(ctx.drive.part_start * 512ull + location)];
    }
    uint8_t original(uint64_t location) {
        return pattern(static_cast<size_t>(ctx.drive.part_start * 512ull + location));
    }

    int exit_status(const std::function<void()>& f) {
        try {
            f();
        } catch (const process_exit& e) {
            return e.status;
        }
        return 1000;  // did not end the process
    }
};

TEST_F(sector_fixture, loc_to_chs_worked_example) {
    struct row {
        byte_location location;
        uint16_t cylinder, head, sector, offset;
    };
    const row rows[] = {
        {0, 0, 1, 1, 0},
        {1024, 0, 1, 3, 0},
        {1100, 0, 1, 3, 76},
        {(1008 - 63) * 512ull + 5, 1, 0, 1, 5},    // first sector of cylinder 1
        {(1008 - 63 + 62) * 512ull, 1, 0, 63, 0},  // last sector of its first track
        {(PART_LENGTH - 1) * 512ull + 511, 2, 0, 47, 511},  // last byte of the partition
    };
    for (const row& r : rows) {
        const chs_location chs = loc_to_chs(ctx, r.location);
        EXPECT_EQ(chs.cylinder, r.cylinder) << r.location;
        EXPECT_EQ(chs.head, r.head) << r.location;
        EXPECT_EQ(chs.sector, r.sector) << r.location;
        EXPECT_EQ(chs.offset, r.offset) << r.location;
    }
    EXPECT_EQ(plat.stdout_text, "");
}

TEST_F(sector_fixture, loc_to_chs_uses_64_bit_locations) {
    // 255/63 and a partition of 16 Mi sectors: 5 GiB must not wrap to 1 GiB.
    ctx.drive.heads = 255;
    ctx.drive.part_start = 0;
    ctx.drive.part_length = 1u << 24;
    const chs_location chs = loc_to_chs(ctx, 5ull << 30);
    const uint64_t absolute = (5ull << 30) / 512;
    EXPECT_EQ(chs.cylinder, absolute / (255 * 63));
    EXPECT_EQ(chs.head, (absolute / 63) % 255);
    EXPECT_EQ(chs.sector, absolute % 63 + 1);
}

TEST_F(sector_fixture, request_sector_counts) {
    struct row {
        uint16_t offset;
        uint32_t length;
        uint32_t hard_disk, diskette;
    };
    const row rows[] = {
        {0, 0, 2, 1},     {0, 1, 2, 1},       {384, 126, 2, 1},  {0, 512, 2, 1},
        {511, 2, 2, 2},   {0, 513, 2, 2},     {0, 1024, 2, 2},   {100, 1000, 3, 3},
        {0, 65024, 127, 127}, {1, 65024, 128, 128}, {0, 3u << 20, 6144, 6144},
    };
    for (const row& r : rows) {
        ctx.drive.drive = 0x80;
        EXPECT_EQ(request_sector_count(ctx, r.offset, r.length), r.hard_disk) << r.offset << "+" << r.length;
        ctx.drive.drive = 0x00;
        EXPECT_EQ(request_sector_count(ctx, r.offset, r.length), r.diskette) << r.offset << "+" << r.length;
    }
}

TEST_F(sector_fixture, readdisk_reads_the_touched_sectors) {
    std::vector<uint8_t> data(1024);
    EXPECT_EQ(readdisk(ctx, data.data(), 1024, 1024), 1024u);
    ASSERT_EQ(plat.requests.size(), 1u);
    const auto& r = plat.requests[0];
    EXPECT_EQ(r.op, 'r');
    EXPECT_EQ(r.drive, 0x80);
    EXPECT_EQ(r.address.cylinder, 0);
    EXPECT_EQ(r.address.head, 1);
    EXPECT_EQ(r.address.sector, 3);
    EXPECT_EQ(r.count, 2);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], original(1024 + i)) << i;
    EXPECT_EQ(plat.stdout_text, "");
}

TEST_F(sector_fixture, small_requests_take_two_sectors_on_a_hard_disk_one_on_a_diskette) {
    for (uint8_t drive : std::vector<uint8_t>{0x80, 0x00}) {
        set_up(drive);
        plat.requests.clear();
        std::vector<uint8_t> data(126);
        EXPECT_EQ(readdisk(ctx, data.data(), 5 * 512 + 384, 126), 126u);
        ASSERT_EQ(plat.requests.size(), 1u);
        EXPECT_EQ(plat.requests[0].count, drive == 0x80 ? 2 : 1);
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], original(5 * 512 + 384 + i));
        // A request of length 0 still reads, and returns 0.
        EXPECT_EQ(readdisk(ctx, data.data(), 0, 0), 0u);
        EXPECT_EQ(plat.requests.back().count, drive == 0x80 ? 2 : 1);
    }
}

TEST_F(sector_fixture, read_retries_up_to_three_times) {
    std::vector<uint8_t> data(512);
    plat.read_statuses = {0x20, 0x80};
    EXPECT_EQ(readdisk(ctx, data.data(), 0, 512), 512u);
    EXPECT_EQ(plat.count_requests('r'), 3u);
    EXPECT_EQ(plat.stdout_text, "");
    EXPECT_EQ(data[0], original(0));

    plat.requests.clear();
    plat.read_statuses = {0x20, 0x20, 0x04};
    EXPECT_EQ(readdisk(ctx, data.data(), 1024, 1024), 0u);
    EXPECT_EQ(plat.count_requests('r'), 3u);
    EXPECT_EQ(plat.stdout_text, "Error 4h in Read Disk - loc:1024 head:1 cyl:0 sect:3  no_sect:2\n");
}

TEST_F(sector_fixture, writedisk_keeps_the_bytes_around_the_range) {
    const std::vector<uint8_t> data(10, 0xEE);
    EXPECT_EQ(writedisk(ctx, data.data(), 3 * 512 + 100, 10), 10);
    // One read and one write of the same two sectors.
    ASSERT_EQ(plat.requests.size(), 2u);
    EXPECT_EQ(plat.requests[0].op, 'r');
    EXPECT_EQ(plat.requests[1].op, 'w');
    EXPECT_EQ(plat.requests[1].count, 2);
    EXPECT_EQ(plat.requests[1].address.sector, plat.requests[0].address.sector);
    for (uint64_t loc = 3 * 512; loc < 5 * 512; ++loc) {
        const bool inside = loc >= 3 * 512 + 100 && loc < 3 * 512 + 110;
        ASSERT_EQ(at(loc), inside ? 0xEE : original(loc)) << loc;
    }
    EXPECT_EQ(plat.stdout_text, "");
}

TEST_F(sector_fixture, whole_sector_write_also_reads_first_and_writes_back_the_second) {
    const std::vector<uint8_t> data(512, 0x11);
    EXPECT_EQ(writedisk(ctx, data.data(), 7 * 512, 512), 512);
    ASSERT_EQ(plat.requests.size(), 2u);
    EXPECT_EQ(plat.requests[0].count, 2);
    EXPECT_EQ(plat.requests[1].count, 2);
    EXPECT_EQ(at(7 * 512), 0x11);
    EXPECT_EQ(at(8 * 512), original(8 * 512));
    EXPECT_EQ(at(6 * 512 + 511), original(6 * 512 + 511));
}

TEST_F(sector_fixture, write_protected_ends_the_process) {
    plat.write_statuses = {0x03, 0x03, 0x03};
    const std::vector<uint8_t> data(16, 1);
    EXPECT_EQ(exit_status([&] { writedisk(ctx, data.data(), 0, 16); }), -1);
    EXPECT_EQ(plat.count_requests('w'), 3u);
    EXPECT_EQ(plat.stdout_text,
              "Write Error 3h in Write Disk - Disk is write protected !\n"
              "Xtput does not work in a DOS box under Windows 9x\n");
}

TEST_F(sector_fixture, other_write_failures_give_0_and_the_detailed_message) {
    const std::vector<uint8_t> data(16, 1);
    plat.write_statuses = {0x20, 0x03, 0x20};  // the last status counts
    EXPECT_EQ(writedisk(ctx, data.data(), 1024, 16), 0);
    EXPECT_EQ(plat.stdout_text,
              "Write Error 20h in Write Disk - loc:1024 head:1 cyl:0 sect:3  no_sect:2\n");

    plat.stdout_text.clear();
    plat.requests.clear();
    plat.write_statuses = {0x20, 0x20};  // third attempt succeeds
    EXPECT_EQ(writedisk(ctx, data.data(), 1024, 16), 16);
    EXPECT_EQ(plat.count_requests('w'), 3u);
    EXPECT_EQ(plat.stdout_text, "");
    EXPECT_EQ(at(1024), 1);
}

TEST_F(sector_fixture, failed_preliminary_read_writes_nothing) {
    const std::vector<uint8_t> data(16, 1);
    plat.read_statuses = {0x20, 0x20, 0x20};
    EXPECT_EQ(writedisk(ctx, data.data(), 1024, 16), 0);
    EXPECT_EQ(plat.count_requests('w'), 0u);
    EXPECT_EQ(plat.stdout_text, "Read Error 20h in Write Disk\n");
    EXPECT_EQ(at(1024), original(1024));
}

TEST_F(sector_fixture, partition_bound_is_checked_on_first_and_last_sector) {
    const uint64_t end = PART_LENGTH * 512ull;
    std::vector<uint8_t> data(4096);
    // The last sector is inside; the 2-sector minimum does not reach past it.
    EXPECT_EQ(readdisk(ctx, data.data(), end - 512, 512), 512u);
    EXPECT_EQ(plat.requests.back().count, 1);
    EXPECT_EQ(readdisk(ctx, data.data(), end - 200, 100), 100u);
    EXPECT_EQ(writedisk(ctx, data.data(), end - 512, 512), 512);
    for (const auto& r : plat.requests) EXPECT_EQ(r.count, 1);
    EXPECT_EQ(plat.stdout_text, "");

    const size_t before = plat.requests.size();
    const std::string message = "You cannot access ABOVE the Linux partition.\n";
    struct refused {
        uint64_t location;
        uint32_t length;
    };
    for (const refused& r : {refused{end, 1}, refused{end + 4096, 0}, refused{end - 512, 513},
                             refused{end - 1024, 4096}, refused{~0ull - 100, 16}}) {
        plat.stdout_text.clear();
        EXPECT_EQ(exit_status([&] { readdisk(ctx, data.data(), r.location, r.length); }), -1)
            << r.location << "+" << r.length;
        EXPECT_EQ(plat.stdout_text, message);
        plat.stdout_text.clear();
        EXPECT_EQ(exit_status([&] { writedisk(ctx, data.data(), r.location, r.length); }), -1);
        EXPECT_EQ(plat.stdout_text, message);
        plat.stdout_text.clear();
    }
    EXPECT_EQ(exit_status([&] { loc_to_chs(ctx, end); }), -1);
    EXPECT_EQ(plat.requests.size(), before);  // nothing transferred
}

TEST_F(sector_fixture, a_medium_that_ends_inside_the_partition_is_its_bound) {
    // The image is cut at sector 1000; the partition runs on to sector 2063.
    disk().resize(1000 * 512);
    plat.medium_end_known = true;
    std::vector<uint8_t> data(4096);
    // The last two sectors on the medium (a hard disk reads two at least).
    const uint64_t last_on_medium = (1000 - PART_START - 2) * 512ull;
    EXPECT_EQ(readdisk(ctx, data.data(), last_on_medium, 1024), 1024u);
    EXPECT_EQ(plat.stdout_text, "");
    EXPECT_TRUE(plat.medium_notes.empty() || plat.medium_notes.back().first == 1000);
    plat.medium_notes.clear();

    const size_t before = plat.requests.size();
    const std::string message = "You cannot access ABOVE the Linux partition.\n";
    EXPECT_EQ(exit_status([&] { readdisk(ctx, data.data(), last_on_medium + 1024, 1); }), -1);
    EXPECT_EQ(plat.stdout_text, message);
    plat.stdout_text.clear();
    EXPECT_EQ(exit_status([&] { writedisk(ctx, data.data(), last_on_medium, 1025); }), -1);
    EXPECT_EQ(plat.stdout_text, message);
    EXPECT_EQ(plat.requests.size(), before);  // nothing transferred
    // The platform is told where the partition was said to end: by its table...
    ASSERT_FALSE(plat.medium_notes.empty());
    EXPECT_EQ(plat.medium_notes.back(), (std::pair<uint64_t, uint64_t>{1000, PART_START + PART_LENGTH}));
    // ... or by the volume, when that says more.
    ctx.volume.block_size = 1024;
    ctx.volume.super.s_blocks_count = 1500;
    plat.stdout_text.clear();
    EXPECT_EQ(exit_status([&] { readdisk(ctx, data.data(), 600 * 1024, 1024); }), -1);
    EXPECT_EQ(plat.medium_notes.back(), (std::pair<uint64_t, uint64_t>{1000, PART_START + 3000}));

    // Where the end is not known, the BIOS's own status tells.
    plat.medium_end_known = false;
    plat.stdout_text.clear();
    EXPECT_EQ(readdisk(ctx, data.data(), last_on_medium + 1024, 1), 0u);
    EXPECT_TRUE(plat.stdout_text.starts_with("Error 4h in Read Disk")) << plat.stdout_text;
}

TEST_F(sector_fixture, long_requests_are_split_into_calls_of_127_sectors) {
    const uint32_t length = 300 * 512 - 100;
    std::vector<uint8_t> data(length);
    EXPECT_EQ(readdisk(ctx, data.data(), 100, length), length);
    ASSERT_EQ(plat.requests.size(), 3u);
    EXPECT_EQ(plat.requests[0].count, 127);
    EXPECT_EQ(plat.requests[1].count, 127);
    EXPECT_EQ(plat.requests[2].count, 46);
    // Each call starts where the one before ended: partition sector 127 is
    // absolute 190, cylinder 0 head 3 sector 2.
    EXPECT_EQ(plat.requests[1].address.cylinder, 0);
    EXPECT_EQ(plat.requests[1].address.head, 3);
    EXPECT_EQ(plat.requests[1].address.sector, 2);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], original(100 + i)) << i;

    // A write reads every piece before it writes any.
    plat.requests.clear();
    std::vector<uint8_t> fill(length, 0x5A);
    EXPECT_EQ(writedisk(ctx, fill.data(), 100, length), static_cast<int32_t>(length));
    std::string ops;
    for (const auto& r : plat.requests) ops += r.op;
    EXPECT_EQ(ops, "rrrwww");
    EXPECT_EQ(at(99), original(99));
    EXPECT_EQ(at(100), 0x5A);
    EXPECT_EQ(at(300 * 512 - 1), 0x5A);

    // A piece that fails ends the request; the message names that piece.
    plat.requests.clear();
    plat.read_statuses = {0, 0x20, 0x20, 0x20};
    EXPECT_EQ(readdisk(ctx, data.data(), 100, length), 0u);
    EXPECT_EQ(plat.requests.size(), 4u);
    EXPECT_EQ(plat.stdout_text,
              "Error 20h in Read Disk - loc:65024 head:3 cyl:0 sect:2  no_sect:127\n");

    plat.stdout_text.clear();
    plat.requests.clear();
    plat.read_statuses = {0, 0, 0x20, 0x20, 0x20};
    EXPECT_EQ(writedisk(ctx, fill.data(), 100, length), 0);
    EXPECT_EQ(plat.count_requests('w'), 0u);
    EXPECT_EQ(plat.stdout_text, "Read Error 20h in Write Disk\n");
}

TEST_F(sector_fixture, cylinders_a_bios_call_cannot_carry_are_refused_not_wrapped) {
    // One head, one sector per track: absolute sector 70000 is cylinder
    // 70000, which a 16-bit cylinder would turn into 4464.
    ctx.drive.heads = 1;
    ctx.drive.sectors_per_track = 1;
    ctx.drive.part_start = 70000;
    std::vector<uint8_t> data(512);
    EXPECT_EQ(readdisk(ctx, data.data(), 0, 512), 0u);
    EXPECT_EQ(plat.requests.size(), 0u);
    EXPECT_EQ(plat.stdout_text, "Error 1h in Read Disk - loc:0 head:0 cyl:70000 sect:1  no_sect:2\n");
    plat.stdout_text.clear();
    EXPECT_EQ(writedisk(ctx, data.data(), 0, 512), 0);
    EXPECT_EQ(plat.requests.size(), 0u);
    EXPECT_EQ(plat.stdout_text, "Read Error 1h in Write Disk\n");
}

TEST_F(sector_fixture, cylinder_beyond_the_drive_fails_as_the_bios_answers) {
    // A partition that reaches past the drive's last cylinder: the BIOS
    // refuses the sectors it cannot address, and readdisk reports it.
    ctx.drive.part_length = 30000;
    std::vector<uint8_t> data(512);
    const uint64_t location = (CYLINDERS * 1008ull - PART_START) * 512;  // the first cylinder past the drive
    EXPECT_EQ(readdisk(ctx, data.data(), location, 512), 0u);
    EXPECT_EQ(plat.stdout_text,
              "Error 1h in Read Disk - loc:" + std::to_string(location) +
                  " head:0 cyl:" + std::to_string(CYLINDERS) + " sect:1  no_sect:2\n");
}

// The same requests on a drive with the extended services: one call per
// piece of at most 127 sectors, by absolute sector number, three attempts,
// and failures reported in the CHS message format with the sector's address
// under the drive's geometry.
TEST_F(sector_fixture, extended_drive_gets_sector_numbers_counts_and_retries) {
    plat.disks.begin()->second.extensions = true;
    ctx.drive.extended = true;
    const uint32_t length = 300 * 512 - 100;
    std::vector<uint8_t> data(length);
    EXPECT_EQ(readdisk(ctx, data.data(), 100, length), length);
    struct piece {
        uint64_t sector;
        uint8_t count;
    };
    const piece pieces[] = {{PART_START, 127}, {PART_START + 127, 127}, {PART_START + 254, 46}};
    ASSERT_EQ(plat.requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(plat.requests[i].extended) << i;
        EXPECT_EQ(plat.requests[i].sector, pieces[i].sector) << i;
        EXPECT_EQ(plat.requests[i].count, pieces[i].count) << i;
    }
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], original(100 + i)) << i;

    // Two failures, then success: three calls for the same sectors.
    plat.requests.clear();
    plat.read_statuses = {0x20, 0x80};
    EXPECT_EQ(readdisk(ctx, data.data(), 1024, 10), 10u);
    ASSERT_EQ(plat.requests.size(), 3u);
    for (const auto& r : plat.requests) {
        EXPECT_EQ(r.sector, PART_START + 2);
        EXPECT_EQ(r.count, 2);
    }
    EXPECT_EQ(plat.stdout_text, "");

    // Three failures: the message of a CHS request, with the values of the
    // sector asked for (absolute 65: cylinder 0, head 1, sector 3).
    plat.requests.clear();
    plat.read_statuses = {0x20, 0x20, 0x04};
    EXPECT_EQ(readdisk(ctx, data.data(), 1024, 1024), 0u);
    EXPECT_EQ(plat.requests.size(), 3u);
    EXPECT_EQ(plat.stdout_text, "Error 4h in Read Disk - loc:1024 head:1 cyl:0 sect:3  no_sect:2\n");

    // Writes: read first, then the write by number, retried as reads are.
    plat.stdout_text.clear();
    plat.requests.clear();
    plat.write_statuses = {0x20, 0x20, 0x20};
    const std::vector<uint8_t> fill(10, 0xEE);
    EXPECT_EQ(writedisk(ctx, fill.data(), 1024, 10), 0);
    std::string ops;
    for (const auto& r : plat.requests) ops += r.extended ? r.op : '?';
    EXPECT_EQ(ops, "rwww");
    EXPECT_EQ(plat.stdout_text, "Write Error 20h in Write Disk - loc:1024 head:1 cyl:0 sect:3  no_sect:2\n");
    plat.stdout_text.clear();
    EXPECT_EQ(writedisk(ctx, fill.data(), 1024, 10), 10);
    EXPECT_EQ(at(1024), 0xEE);
    EXPECT_EQ(at(1034), original(1034));
    EXPECT_EQ(plat.requests.back().sector, PART_START + 2);

    // The bound check is the same: nothing above the partition is asked for.
    plat.requests.clear();
    EXPECT_EQ(exit_status([&] { readdisk(ctx, data.data(), PART_LENGTH * 512ull, 1); }), -1);
    EXPECT_EQ(plat.requests.size(), 0u);
}

// Above the last cylinder a CHS call can carry, the extended services still
// reach the sector; a drive without them never gets an extended call.
TEST_F(sector_fixture, sectors_beyond_chs_reach_only_through_the_extension) {
    ctx.drive.heads = 1;
    ctx.drive.sectors_per_track = 1;
    ctx.drive.part_start = 70000;
    plat.disks.begin()->second.bytes.resize(80000 * 512, 0x11);
    std::vector<uint8_t> data(512);
    EXPECT_EQ(readdisk(ctx, data.data(), 0, 512), 0u);
    EXPECT_EQ(plat.requests.size(), 0u);

    plat.stdout_text.clear();
    plat.disks.begin()->second.extensions = true;
    ctx.drive.extended = true;
    EXPECT_EQ(readdisk(ctx, data.data(), 0, 512), 512u);
    ASSERT_EQ(plat.requests.size(), 1u);
    EXPECT_TRUE(plat.requests[0].extended);
    EXPECT_EQ(plat.requests[0].sector, 70000u);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(plat.stdout_text, "");
}

}  // namespace
}  // namespace xtls
