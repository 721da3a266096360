// The pax writer and the tar reader: records and times as the format
// spells them, members written by one read back whole by the other, and
// archives of GNU tar's own forms (long names, old sparse headers) and
// damaged ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/pax_writer.h"
#include "archive/tar_reader.h"
#include "image_fixture.h"

namespace xtls {
namespace {

// The number in front of a pax record counts the whole record: its own digits, the space, key,
// equals sign, value and newline. The rows sit on both sides of the points where the count gains a
// digit: the first has 8 other bytes plus 1 digit, 9 in all; the third has 97 plus 2, 99 in all.
TEST(PaxRecord, LengthCountsItsOwnDigits) {
    struct row {
        std::string key, value, want;
    };
    const std::vector<row> rows = {
        {"path", "a", "9 path=a\n"},
        // 8 bytes besides the length: one digit would make 10, so two: 11.
        {"path", "ab", "11 path=ab\n"},
        {"k", std::string(93, 'y'), "99 k=" + std::string(93, 'y') + "\n"},
        // 98 besides: two digits would make 100, so three: 101.
        {"k", std::string(94, 'y'), "101 k=" + std::string(94, 'y') + "\n"},
    };
    // The value's length names the failing row, which is easier to read than nearly a hundred
    // repeated letters.
    for (const row& r : rows) EXPECT_EQ(pax_record(r.key, r.value), r.want) << r.value.size();
}

// The nanoseconds always count forward from the second, also before 1970, so a negative time is
// not its two fields simply joined: -2 and 750000000 give -1.25, whose fraction is 1000000000
// minus 750000000. A zero fraction is left out, any other has nine digits. The last row lies
// beyond a signed 32-bit count of seconds.
TEST(PaxTime, SecondsAndNanoseconds) {
    EXPECT_EQ(pax_time({1234567890, 0}), "1234567890");
    EXPECT_EQ(pax_time({1234567890, 5}), "1234567890.000000005");
    EXPECT_EQ(pax_time({-2, 750000000}), "-1.250000000");  // second -2 plus 0.75
    EXPECT_EQ(pax_time({4102444800, 250000000}), "4102444800.250000000");
}

// An archive in memory, read back through a tar_reader.
struct memory_archive {
    // Filled completely before the first read, through add and end or by assigning a whole
    // archive.
    std::vector<uint8_t> bytes;
    // Count of bytes already handed to the reader. It never passes bytes.size(), so the callback
    // returns 0 once everything is read.
    size_t at = 0;
    // The callback captures this, so an archive must stay where it was built: a copy's reader
    // would go on reading from the first object.
    tar_reader reader{[this](uint8_t* buffer, size_t length) -> long {
        const size_t n = std::min(length, bytes.size() - at);
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    }};
    // The data must be exactly what the headers announce. For a sparse member that is the bytes of
    // its runs without the holes. Zeros then fill the last record, so that the next header starts
    // on a record boundary.
    void add(const archive_member& m, const std::vector<uint8_t>& data = {}) {
        const std::vector<uint8_t> h = pax_member_headers(m);
        bytes.insert(bytes.end(), h.begin(), h.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.resize(bytes.size() + tar_padding(data.size()), 0);
    }
    // Two zero records are tar's end mark.
    void end() { bytes.resize(bytes.size() + 2 * TAR_RECORD, 0); }
};

// Reads a member's data into a buffer of its size (holes as zeros).
std::vector<uint8_t> file_of(tar_reader& reader, const archive_member& m) {
    // The callback gets data only, each piece with its offset in the file, so the bytes it never
    // touches have to be zero from the start.
    std::vector<uint8_t> file(m.size, 0);
    EXPECT_TRUE(reader.read_data([&](uint64_t offset, const uint8_t* data, size_t length) {
        EXPECT_LE(offset + length, file.size());
        std::memcpy(file.data() + offset, data, length);
        return true;
    })) << reader.why();
    return file;
}

// Writes four kinds of member, with several values too large or unusual for the plain ustar
// header, and reads them back in the order they were added. The data of the regular file is read
// before the next header is asked for.
TEST(PaxRoundTrip, EveryFieldComesBack) {
    memory_archive a;
    archive_member dir;
    dir.path = "top";
    dir.type = TAR_DIRECTORY;
    dir.mode = 01777;
    dir.acl_default = "user::rwx,user:1000:r-x,group::r-x,mask::r-x,other::---";
    a.add(dir);
    archive_member file;
    file.path = "top/" + std::string(150, 'n') + "/" + std::string(120, 'm');  // beyond ustar's fields
    file.mode = 04755;
    file.uid = 70000000;  // beyond 7 octal digits
    file.gid = 1000;
    file.size = 3;
    // This is 99.5 seconds before 1970. The octal time field of ustar has no sign, so such a time
    // needs a pax record.
    file.mtime = {-100, 500000000};
    file.atime = {5, 1};
    file.has_atime = true;
    // The value holds a zero byte, a newline and an equals sign, which also delimit pax records;
    // it survives only if both sides go by the length. The names are given out of order on purpose
    // of the check below.
    file.xattrs = {{"user.bin", {0, '\n', '=', 0xFF}}, {"security.selinux", {'x'}}};
    file.acl_access = "user::rw-,user:70000:rw-,group::r--,mask::rw-,other::r--";
    a.add(file, {'a', 'b', 'c'});
    archive_member link;
    link.path = "top/link";
    link.type = TAR_SYMLINK;
    // Longer than the 100 bytes ustar has for a link target.
    link.link_target = std::string(200, 't');
    a.add(link);
    archive_member device;
    device.path = "top/dev";
    device.type = TAR_BLOCK_DEVICE;
    device.major = 259;
    device.minor = 70000;
    a.add(device);
    a.end();

    archive_member got;
    ASSERT_EQ(a.reader.next(got), tar_reader::status::member) << a.reader.why();
    EXPECT_EQ(got.path, "top");
    EXPECT_EQ(got.type, TAR_DIRECTORY);
    EXPECT_EQ(got.mode, 01777u);
    EXPECT_EQ(got.acl_default, dir.acl_default);
    ASSERT_EQ(a.reader.next(got), tar_reader::status::member) << a.reader.why();
    EXPECT_EQ(got.path, file.path);
    EXPECT_EQ(got.mode, 04755u);
    EXPECT_EQ(got.uid, 70000000u);
    EXPECT_EQ(got.mtime.seconds, -100);
    EXPECT_EQ(got.mtime.nanoseconds, 500000000u);
    EXPECT_TRUE(got.has_atime);
    EXPECT_EQ(got.atime.nanoseconds, 1u);
    ASSERT_EQ(got.xattrs.size(), 2u);
    // Kept in name order by the reader.
    EXPECT_EQ(got.xattrs[0].name, "security.selinux");
    // Index 1 against index 0: user.bin was written first but sorts behind security.selinux.
    EXPECT_EQ(got.xattrs[1].value, file.xattrs[0].value);
    EXPECT_EQ(got.acl_access, file.acl_access);
    EXPECT_EQ(file_of(a.reader, got), (std::vector<uint8_t>{'a', 'b', 'c'}));
    ASSERT_EQ(a.reader.next(got), tar_reader::status::member);
    EXPECT_EQ(got.type, TAR_SYMLINK);
    EXPECT_EQ(got.link_target, link.link_target);
    ASSERT_EQ(a.reader.next(got), tar_reader::status::member);
    EXPECT_EQ(got.major, 259u);
    EXPECT_EQ(got.minor, 70000u);
    EXPECT_EQ(a.reader.next(got), tar_reader::status::end);
}

TEST(PaxRoundTrip, SparseFilesKeepTheirHoles) {
    struct row {
        const char* what;
        uint64_t size;
        std::vector<data_run> runs;
    };
    const std::vector<row> rows = {
        {"a hole in the middle and at the end", 1 << 20, {{0, 8192}, {262144, 8192}}},
        {"all hole", 204800, {}},
        {"a hole at the start", 10000, {{8192, 1808}}},
    };
    for (const row& r : rows) {
        memory_archive a;
        archive_member m;
        m.path = "dir/holes";
        m.size = r.size;
        m.sparse = true;
        m.runs = r.runs;
        std::vector<uint8_t> data, want(r.size, 0);
        for (const data_run& run : r.runs) {
            for (uint64_t k = 0; k < run.length; ++k) {
                // Neighbouring bytes differ by 7, so data put back at a slightly wrong offset does
                // not match.
                const auto b = static_cast<uint8_t>(run.offset + k * 7);
                data.push_back(b);
                want[run.offset + k] = b;
            }
        }
        // The data size of a sparse member is the sum of its runs: 16384 for the first row, 0 for
        // the second.
        ASSERT_EQ(pax_data_size(m), data.size());
        a.add(m, data);
        a.end();
        archive_member got;
        ASSERT_EQ(a.reader.next(got), tar_reader::status::member) << r.what << ": " << a.reader.why();
        EXPECT_EQ(got.path, "dir/holes") << r.what;
        EXPECT_TRUE(got.sparse) << r.what;
        EXPECT_EQ(got.size, r.size) << r.what;
        std::vector<data_run> seen;
        std::vector<uint8_t> file(got.size, 0);
        ASSERT_TRUE(a.reader.read_data([&](uint64_t offset, const uint8_t* bytes, size_t length) {
            seen.push_back({offset, length});
            std::memcpy(file.data() + offset, bytes, length);
            return true;
        })) << r.what << ": " << a.reader.why();
        EXPECT_EQ(file, want) << r.what;
        uint64_t held = 0;
        // Comparing the file cannot tell a hole from zeros written into it, so the bytes delivered
        // are counted as well. Only the sum is checked, which leaves the reader free to hand over
        // a run in several pieces.
        for (const data_run& s : seen) held += s.length;
        EXPECT_EQ(held, data.size()) << r.what << ": nothing written into the holes";
        EXPECT_EQ(a.reader.next(got), tar_reader::status::end) << r.what;
    }
}

TEST(TarReader, RefusesDamagedArchives) {
    memory_archive good;
    archive_member m;
    m.path = "f";
    m.size = 600;
    good.add(m, std::vector<uint8_t>(600, 'x'));
    good.end();
    struct row {
        const char* what;
        size_t offset;  // a byte changed, or SIZE_MAX: cut at `cut`
        size_t cut;
        const char* reason;
    };
    const std::vector<row> rows = {
        {"a header byte changed", 10, 0, "checksum"},
        {"cut inside the data", SIZE_MAX, 900, "truncated"},
    };
    for (const row& r : rows) {
        memory_archive a;
        a.bytes = good.bytes;
        // Flipping one bit inside the first header is enough, because the checksum covers the
        // whole header.
        if (r.offset != SIZE_MAX) a.bytes[r.offset] ^= 1;
        else a.bytes.resize(r.cut);
        archive_member got;
        tar_reader::status s = a.reader.next(got);
        // Damage may show in the header, while the data is read or at the following header, so the
        // three steps are chained and the first bad result counts.
        if (s == tar_reader::status::member) s = a.reader.read_data([](uint64_t, const uint8_t*, size_t) { return true; })
                                                     ? a.reader.next(got)
                                                     : tar_reader::status::damaged;
        EXPECT_EQ(s, tar_reader::status::damaged) << r.what;
        EXPECT_NE(a.reader.why().find(r.reason), std::string::npos) << r.what << ": " << a.reader.why();
    }
}

// What GNU tar writes in its own format: long names as 'L' members, large
// sparse files with the old sparse header, numbers in base 256.
TEST(TarReader, ReadsGnuTarsOwnForm) {
    // 180 characters exceed the 100-byte name field, and group 4000000 exceeds 2097151, the
    // largest number of 7 octal digits. The sparse file is 2 MiB long with three bytes at 1 MiB;
    // conv=notrunc keeps dd from cutting it off behind them, and -S makes tar store the holes as
    // such.
    test::temp_dir dir;
    const std::string long_name(180, 'l');
    test::run_shell("cd " + dir.path() + " && mkdir t && printf hello > t/" + long_name +
                    " && truncate -s 2M t/sparse && printf end | dd of=t/sparse bs=1 seek=1048576 conv=notrunc "
                    "status=none && tar --format=gnu -S --owner=0 --group=4000000 --numeric-owner -cf a.tar t");
    memory_archive a;
    a.bytes = test::read_bytes(dir.file("a.tar"));
    // Keyed by path, because the order in which tar walks a directory depends on the file system.
    std::map<std::string, archive_member> seen;
    std::map<std::string, std::vector<uint8_t>> contents;
    for (;;) {
        archive_member got;
        const tar_reader::status s = a.reader.next(got);
        ASSERT_NE(s, tar_reader::status::damaged) << a.reader.why();
        if (s == tar_reader::status::end) break;
        contents[got.path] = file_of(a.reader, got);
        seen[got.path] = got;
    }
    ASSERT_TRUE(seen.count("t/" + long_name));
    EXPECT_EQ(contents["t/" + long_name], (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    ASSERT_TRUE(seen.count("t/sparse"));
    // The full length with its holes, not the few bytes stored in the archive.
    EXPECT_EQ(seen["t/sparse"].size, 2u << 20);
    EXPECT_TRUE(seen["t/sparse"].sparse);
    EXPECT_EQ(seen["t/sparse"].gid, 4000000u);
    EXPECT_EQ(contents["t/sparse"][1048576], 'e');
    EXPECT_EQ(contents["t/sparse"][1048578], 'd');
}

}  // namespace
}  // namespace xtls
