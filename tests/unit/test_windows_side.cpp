// The plain parts of the Windows host side, run on every host: UTF-8 and
// UTF-16, the names Windows cannot hold, transfers in whole sectors, the
// disks' answers to the size and layout queries, file times.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "platform/file_time.h"
#include "platform/host_names.h"
#include "platform/sector_io.h"
#include "platform/wide_text.h"

using namespace xtls;

TEST(windows_side, utf16_round_trip) {
    // ASCII, two-, three- and four-byte forms (a surrogate pair).
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"", u""},
        {"plain.txt", u"plain.txt"},
        {"gr\xC3\xBC\xC3\x9F", u"gr\u00FC\u00DF"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
        {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
    };
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(utf16_of(utf8), utf16) << utf8;
        EXPECT_EQ(utf8_of(utf16), utf8) << utf8;
        EXPECT_TRUE(valid_utf8(utf8)) << utf8;
    }
}

TEST(windows_side, bytes_that_are_not_utf8) {
    // Each bad sequence becomes one U+FFFD per byte that starts nothing;
    // the text around it survives.
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},                      // cut short at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate in UTF-8
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE6\x97z", u"\uFFFD\uFFFDz"},
    };
    for (const auto& [bytes, utf16] : cases) {
        EXPECT_EQ(utf16_of(bytes), utf16) << ::testing::PrintToString(bytes);
        EXPECT_FALSE(valid_utf8(bytes)) << ::testing::PrintToString(bytes);
    }
    // An unpaired surrogate of UTF-16 has no UTF-8 form.
    EXPECT_EQ(utf8_of(u"x\xD800y"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(utf8_of(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(windows_side, names_windows_cannot_hold) {
    const std::vector<std::string> refused = {
        "a<b", "a>b", "a:b", "say\"hi\"", "a|b", "what?", "star*", "back\\slash", "tab\there", "bell\x07",
        "CON", "con", "Nul", "PRN.txt", "aux.tar.gz", "COM1", "com9.log", "LPT1", "lpt9", "COM\xC2\xB9",
        "CON .txt", "trailing.", "trailing ", "name\xFF",
    };
    for (const std::string& name : refused) EXPECT_NE(windows_name_rule(name), "") << name;
    const std::vector<std::string> held = {
        "plain", "CONSOLE", "com0", "COM10", "lpt", "xCON", "nul_", ".profile", "a.b.c", "gr\xC3\xBC\xC3\x9F",
        "\xE6\x97\xA5\xE6\x9C\xAC", "semi;colon", "with space",
    };
    for (const std::string& name : held) EXPECT_EQ(windows_name_rule(name), "") << name;
    // The rule is named, so that the user knows what to change.
    EXPECT_NE(windows_name_rule("a:b").find(":"), std::string::npos);
    EXPECT_NE(windows_name_rule("aux.c").find("AUX"), std::string::npos);
    EXPECT_NE(windows_name_rule("x.").find("dot"), std::string::npos);
}

// A disk of whole sectors in memory: every transfer checked for whole,
// aligned sectors from an aligned buffer, counted.
struct sector_disk {
    std::vector<uint8_t> bytes;
    uint32_t sector;
    int reads = 0, writes = 0;
    bool misaligned = false;

    sector_disk(size_t size, uint32_t sector_size) : bytes(size), sector(sector_size) {
        std::iota(bytes.begin(), bytes.end(), uint8_t{7});
    }
    bool check(const uint8_t* buffer, size_t length, uint64_t offset) {
        if (length == 0 || length % sector != 0 || offset % sector != 0 ||
            reinterpret_cast<uintptr_t>(buffer) % sector != 0)
            misaligned = true;
        return offset + length <= bytes.size();
    }
    sector_read reader() {
        return [this](uint8_t* buffer, size_t length, uint64_t offset) {
            ++reads;
            if (!check(buffer, length, offset)) return false;
            std::memcpy(buffer, bytes.data() + offset, length);
            return true;
        };
    }
    sector_write writer() {
        return [this](const uint8_t* buffer, size_t length, uint64_t offset) {
            ++writes;
            if (!check(buffer, length, offset)) return false;
            std::memcpy(bytes.data() + offset, buffer, length);
            return true;
        };
    }
};

TEST(windows_side, sectors_holding_a_range) {
    struct span_case {
        uint64_t offset, length;
        uint32_t sector;
        uint64_t begin, end;
    };
    const std::vector<span_case> cases = {
        {0, 512, 512, 0, 512},      {1, 1, 512, 0, 512},          {511, 2, 512, 0, 1024},
        {1024, 4096, 4096, 0, 8192}, {4096, 4096, 4096, 4096, 8192}, {(1ull << 40) + 3, 10, 4096, 1ull << 40, (1ull << 40) + 4096},
    };
    for (const span_case& c : cases) {
        const sector_span s = sectors_holding(c.offset, c.length, c.sector);
        EXPECT_EQ(s.begin, c.begin) << c.offset << "+" << c.length;
        EXPECT_EQ(s.end, c.end) << c.offset << "+" << c.length;
    }
}

TEST(windows_side, transfers_through_whole_sectors) {
    // Ranges inside a sector, across sector and chunk borders, whole
    // sectors, for 512- and 4096-byte sectors; small chunks so that a
    // range takes several transfers.
    struct range {
        uint64_t offset;
        size_t length;
    };
    for (const uint32_t sector : {512u, 4096u}) {
        const std::vector<range> ranges = {
            {0, sector},          {3, 10},         {sector - 1, 2},       {sector, 3 * sector},
            {sector / 2, 5 * sector}, {7, 9 * sector + 11}, {2 * sector + 5, sector - 5},
        };
        for (const range& r : ranges) {
            sector_disk disk(16 * sector, sector);
            const std::vector<uint8_t> before = disk.bytes;
            std::vector<uint8_t> got(r.length);
            ASSERT_TRUE(read_through_sectors(got.data(), got.size(), r.offset, sector, 2 * sector, disk.reader()));
            EXPECT_EQ(got, std::vector<uint8_t>(before.begin() + static_cast<long>(r.offset),
                                                before.begin() + static_cast<long>(r.offset + r.length)));

            std::vector<uint8_t> data(r.length);
            std::iota(data.begin(), data.end(), uint8_t{200});
            ASSERT_TRUE(write_through_sectors(data.data(), data.size(), r.offset, sector, 2 * sector, disk.reader(),
                                              disk.writer()));
            std::vector<uint8_t> want = before;
            std::memcpy(want.data() + r.offset, data.data(), data.size());
            EXPECT_EQ(disk.bytes, want) << "sector " << sector << " offset " << r.offset << " length " << r.length;
            EXPECT_FALSE(disk.misaligned) << "sector " << sector << " offset " << r.offset;
        }
    }
}

TEST(windows_side, whole_sectors_are_written_without_reading_them) {
    sector_disk disk(8 * 4096, 4096);
    std::vector<uint8_t> data(2 * 4096, 0xAB);
    ASSERT_TRUE(write_through_sectors(data.data(), data.size(), 4096, 4096, 1 << 20, disk.reader(), disk.writer()));
    EXPECT_EQ(disk.reads, 0);
    EXPECT_EQ(disk.writes, 1);
    // One partial sector: read once, written once.
    disk.reads = disk.writes = 0;
    ASSERT_TRUE(write_through_sectors(data.data(), 100, 4096 + 50, 4096, 1 << 20, disk.reader(), disk.writer()));
    EXPECT_EQ(disk.reads, 1);
    EXPECT_EQ(disk.writes, 1);
}

TEST(windows_side, a_failed_transfer_fails_the_range) {
    sector_disk disk(4 * 512, 512);
    std::vector<uint8_t> buffer(600);
    // Past the disk's end the disk refuses: so does the range.
    EXPECT_FALSE(read_through_sectors(buffer.data(), buffer.size(), 3 * 512, 512, 4096, disk.reader()));
    EXPECT_FALSE(write_through_sectors(buffer.data(), buffer.size(), 3 * 512, 512, 4096, disk.reader(), disk.writer()));
    const sector_write refusing = [](const uint8_t*, size_t, uint64_t) { return false; };
    EXPECT_FALSE(write_through_sectors(buffer.data(), 512, 0, 512, 4096, disk.reader(), refusing));
}

TEST(windows_side, disk_size_and_sector_size_from_the_queries) {
    uint8_t length[8];
    put_le64(length, 0x0000001234567800ull);
    uint8_t geometry[40] = {};
    put_le64(geometry, 1000);        // cylinders
    put_le32(geometry + 8, 12);      // fixed media
    put_le32(geometry + 12, 255);    // tracks per cylinder
    put_le32(geometry + 16, 63);     // sectors per track
    put_le32(geometry + 20, 4096);   // bytes per sector
    put_le64(geometry + 24, 0x0000001234560000ull);

    disk_measure m = decode_disk_measure(length, sizeof length, geometry, sizeof geometry);
    EXPECT_TRUE(m.known);
    EXPECT_EQ(m.size, 0x0000001234567800ull);  // the length query wins
    EXPECT_EQ(m.sector_size, 4096u);

    m = decode_disk_measure(nullptr, 0, geometry, sizeof geometry);
    EXPECT_EQ(m.size, 0x0000001234560000ull);
    EXPECT_EQ(m.sector_size, 4096u);

    m = decode_disk_measure(length, sizeof length, nullptr, 0);
    EXPECT_EQ(m.size, 0x0000001234567800ull);
    EXPECT_EQ(m.sector_size, 512u);

    // Short answers are no answers; odd sector sizes count as 512.
    EXPECT_FALSE(decode_disk_measure(length, 7, geometry, 31).known);
    for (const uint32_t odd : {0u, 256u, 520u, 131072u}) {
        put_le32(geometry + 20, odd);
        EXPECT_EQ(decode_disk_measure(nullptr, 0, geometry, sizeof geometry).sector_size, 512u) << odd;
    }
}

TEST(windows_side, volume_extents_against_the_part_written) {
    // Disk 1 holds a volume at [1 MiB, 101 MiB); disk 2 one at [0, 50 MiB).
    std::vector<uint8_t> answer(8 + 2 * 24);
    put_le32(answer.data(), 2);
    put_le32(answer.data() + 8, 1);
    put_le64(answer.data() + 16, 1 << 20);
    put_le64(answer.data() + 24, 100ull << 20);
    put_le32(answer.data() + 32, 2);
    put_le64(answer.data() + 40, 0);
    put_le64(answer.data() + 48, 50ull << 20);
    const uint64_t MiB = 1 << 20;
    struct overlap_case {
        uint32_t disk;
        uint64_t begin, end;
        bool overlaps;
    };
    const std::vector<overlap_case> cases = {
        {1, 101 * MiB, 200 * MiB, false},  // right after it: a Linux partition
        {1, 0, MiB, false},                // right before it
        {1, 100 * MiB, 101 * MiB + 1, true},
        {1, 0, MiB + 1, true},
        {1, 0, UINT64_MAX, true},
        {2, 49 * MiB, 60 * MiB, true},
        {3, 0, UINT64_MAX, false},  // another disk
    };
    for (const overlap_case& c : cases)
        EXPECT_EQ(extents_overlap(answer.data(), answer.size(), c.disk, c.begin, c.end), c.overlaps)
            << c.disk << " " << c.begin << " " << c.end;
    // A count larger than the answer holds reads only what is there.
    put_le32(answer.data(), 9);
    EXPECT_FALSE(extents_overlap(answer.data(), answer.size(), 3, 0, UINT64_MAX));
    EXPECT_TRUE(extents_overlap(answer.data(), answer.size(), 2, 0, 1));
    EXPECT_FALSE(extents_overlap(answer.data(), 4, 2, 0, 1));
}

TEST(windows_side, file_times_in_ticks) {
    // 1970 is 11644473600 s after 1601; ticks are 100 ns.
    EXPECT_EQ(ticks_of({0, 0}), 116444736000000000ull);
    EXPECT_EQ(ticks_of({1, 999}), 116444736000000000ull + 10000000 + 9);
    EXPECT_EQ(ticks_of({-11644473600, 0}), 0u);
    EXPECT_EQ(ticks_of({-11644473601, 0}), 0u);  // before 1601: 1601
    for (const host_time t : {host_time{0, 0}, host_time{1700000000, 123456700}, host_time{-86400, 500},
                              host_time{4102444800, 999999900}}) {
        const host_time back = time_of_ticks(ticks_of(t));
        EXPECT_EQ(back.seconds, t.seconds);
        EXPECT_EQ(back.nanoseconds, t.nanoseconds / 100 * 100);
    }
}
