// The host stand-ins: drives on image files (geometry rules, status bytes,
// read-only until the first write, locks, 64-bit positions), DOS files,
// console answers, standard output order, the time-zone rule, the companion.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/partition_table.h"
#include "image_fixture.h"
#include "platform/host_platform.h"

namespace xtls {
namespace {

using test::temp_dir;

// Sets environment variables for one test and puts the old values back.
class env_guard {
public:
    ~env_guard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// All drive variables cleared, so that the machine's own settings do not leak in.
void clear_drive_variables(env_guard& env) {
    for (const char* v : {"XTLS_HD0", "XTLS_HD1", "XTLS_HD2", "XTLS_HD3", "XTLS_FD0", "XTLS_FD1"}) {
        env.set(v, nullptr);
        env.set(std::string(v) + "_CHS", nullptr);
    }
}

// A sparse file of size bytes, its first bytes given.
void make_image(const std::string& path, uint64_t size, const std::vector<uint8_t>& first = {}) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (!first.empty()) {
        ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    }
    ::close(fd);
}

void poke(const std::string& path, uint64_t offset, const std::string& text) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string peek(const std::string& path, uint64_t offset, size_t length) {
    std::string text(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    const ssize_t n = ::pread(fd, text.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Flags ("O_RDONLY" = 0, O_RDWR = 2 in the access bits) of this process's
// descriptors open on path.
std::vector<int> open_access_modes(const std::string& path) {
    std::vector<int> modes;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return modes;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[PATH_MAX];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::strcmp(link, resolved) != 0) continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        std::string value;
        while (info >> key >> value)
            if (key == "flags:") modes.push_back(static_cast<int>(std::stoul(value, nullptr, 8) & O_ACCMODE));
    }
    return modes;
}

// Whether another open file description could take the lock (non-blocking).
bool can_lock(const std::string& path, int mode) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = ::flock(fd, mode | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

std::vector<uint8_t> table_with(std::initializer_list<partition_entry> entries) {
    std::vector<uint8_t> sector(512, 0);
    int slot = 1;
    for (const partition_entry& e : entries) set_table_entry(sector.data(), slot++, e);
    set_table_signature(sector.data());
    return sector;
}

partition_entry entry_under(uint32_t start, uint32_t count, uint16_t heads, uint16_t sectors) {
    partition_entry e;
    e.type = 0x83;
    e.start = chs_of_sector(start, heads, sectors);
    e.end = chs_of_sector(static_cast<uint64_t>(start) + count - 1, heads, sectors);
    e.start_sector = start;
    e.sector_count = count;
    return e;
}

TEST(host_geometry, chs_variable_text) {
    struct row {
        const char* text;
        bool ok;
        uint32_t c, h, s;
    };
    const row rows[] = {
        {"1024/16/63", true, 1024, 16, 63}, {"1/256/1", true, 1, 256, 1}, {"10/16/0", true, 10, 16, 0},
        {"65535/255/63", true, 65535, 255, 63}, {"0/16/63", false, 0, 0, 0}, {"10/0/63", false, 0, 0, 0},
        {"10/257/63", false, 0, 0, 0}, {"10/16/64", false, 0, 0, 0}, {"65536/1/1", false, 0, 0, 0},
        {"10/16", false, 0, 0, 0}, {"10/16/63x", false, 0, 0, 0}, {"a/b/c", false, 0, 0, 0},
        {"", false, 0, 0, 0}, {"10//63", false, 0, 0, 0}, {"-1/16/63", false, 0, 0, 0},
    };
    for (const row& r : rows) {
        disk_geometry g;
        EXPECT_EQ(parse_chs_text(r.text, g), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(g.cylinders, r.c) << r.text;
            EXPECT_EQ(g.heads, r.h) << r.text;
            EXPECT_EQ(g.sectors, r.s) << r.text;
        }
    }
}

TEST(host_geometry, diskette_sizes) {
    struct row {
        uint64_t kib;
        uint32_t c, h, s;
    };
    const row rows[] = {{160, 40, 1, 8},   {180, 40, 1, 9},    {320, 40, 2, 8},   {360, 40, 2, 9},
                        {720, 80, 2, 9},   {1200, 80, 2, 15},  {1440, 80, 2, 18}, {2880, 80, 2, 36},
                        {1000, 55, 2, 18}, {100000, 5555, 2, 18}, {1, 1, 2, 18}};
    for (const row& r : rows) {
        const disk_geometry g = diskette_geometry(r.kib * 1024);
        EXPECT_EQ(g.cylinders, r.c) << r.kib;
        EXPECT_EQ(g.heads, r.h) << r.kib;
        EXPECT_EQ(g.sectors, r.s) << r.kib;
    }
}

TEST(host_geometry, hard_disk_translation_from_the_table) {
    const uint64_t mib = 1 << 20;
    // Start 63 and an end inside cylinder 0 fit 255/63 and 16/63 alike: the
    // first preference wins.
    // A partition made under 16/63 whose end lies beyond cylinder 0 fits only 16/63.
    // 32 heads and 32 sectors is found by the search.
    partition_entry garbage = entry_under(63, 5000, 16, 63);
    garbage.start = pack_chs(0, 3, 9);
    partition_entry far = entry_under(2000000, 5000, 16, 63);  // beyond cylinder 1023 only
    partition_entry empty_entry;
    struct row {
        const char* what;
        uint64_t size;
        std::vector<uint8_t> table;
        uint32_t c, h, s;
    };
    const std::vector<row> rows = {
        {"255/63 table", 2000 * mib, table_with({entry_under(63, 3000000, 255, 63)}), 254, 255, 63},
        {"cylinder 0 only", 100 * mib, table_with({entry_under(63, 900, 16, 63)}), 12, 255, 63},
        {"16/63 table", 100 * mib, table_with({entry_under(63, 100000, 16, 63)}), 203, 16, 63},
        {"32/32 table", 100 * mib, table_with({entry_under(32, 5000, 32, 32)}), 200, 32, 32},
        {"inconsistent, small", 100 * mib, table_with({garbage}), 203, 16, 63},
        {"inconsistent, large", 600 * mib, table_with({garbage}), 76, 255, 63},
        {"only far entries", 2000 * mib, table_with({empty_entry, far}), 254, 255, 63},
        {"empty table, 504 MiB", 504 * mib, table_with({}), 1024, 16, 63},
        {"empty table, above", 504 * mib + 512, table_with({}), 64, 255, 63},
        {"no first sector", 100, {}, 1, 16, 63},
        {"huge", 100000 * mib, table_with({entry_under(63, 3000000, 255, 63)}), 1024, 255, 63},
    };
    for (const row& r : rows) {
        const disk_geometry g = hard_disk_geometry(r.size, r.table.empty() ? nullptr : r.table.data());
        EXPECT_EQ(g.cylinders, r.c) << r.what;
        EXPECT_EQ(g.heads, r.h) << r.what;
        EXPECT_EQ(g.sectors, r.s) << r.what;
    }
}

struct host_fixture : ::testing::Test {
    env_guard env;
    temp_dir dir;
    std::string image = dir.file("disk.img");
    void SetUp() override { clear_drive_variables(env); }
};

TEST_F(host_fixture, drives_from_the_environment) {
    make_image(image, 2 << 20, table_with({entry_under(63, 2000, 16, 63)}));
    make_image(dir.file("floppy.img"), 1440 * 1024);
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_FD0_CHS", "");  // empty: the rules apply
    env.set("XTLS_HD2", dir.file("missing.img").c_str());
    env.set("XTLS_HD3", image.c_str());
    env.set("XTLS_HD3_CHS", "100/4/32");
    env.set("XTLS_FD0", dir.file("floppy.img").c_str());
    env.set("XTLS_FD1", image.c_str());
    env.set("XTLS_FD1_CHS", "10/2/0");  // 0 sectors per track: absent
    env.set("XTLS_HD1", dir.path().c_str());  // a directory is no disk
    host_platform p;
    bios_parameters b;
    ASSERT_EQ(p.bios_get_parameters(0x80, b), BIOS_OK);
    EXPECT_EQ(b.max_cylinder, 3);  // 2 MiB / (16 * 63 * 512)
    EXPECT_EQ(b.max_head, 15);
    EXPECT_EQ(b.sectors, 63);
    ASSERT_EQ(p.bios_get_parameters(0x83, b), BIOS_OK);
    EXPECT_EQ(b.max_cylinder, 99);
    EXPECT_EQ(b.max_head, 3);
    EXPECT_EQ(b.sectors, 32);
    ASSERT_EQ(p.bios_get_parameters(0x00, b), BIOS_OK);
    EXPECT_EQ(b.max_cylinder, 79);
    EXPECT_EQ(b.max_head, 1);
    EXPECT_EQ(b.sectors, 18);
    for (uint8_t absent : std::vector<uint8_t>{0x81, 0x82, 0x01, 0x02, 0x84}) {
        EXPECT_EQ(p.bios_get_parameters(absent, b), BIOS_BAD_REQUEST) << int(absent);
        std::vector<uint8_t> buffer(512);
        EXPECT_EQ(p.bios_read(absent, {0, 0, 1}, 1, buffer.data()), BIOS_BAD_REQUEST);
    }
    env.set("XTLS_HD2", "");  // set but empty: absent too
    host_platform q;
    EXPECT_EQ(q.bios_get_parameters(0x82, b), BIOS_BAD_REQUEST);
}

TEST_F(host_fixture, status_bytes_of_requests) {
    // 10 cylinders claimed on an image of 3 whole cylinders and a bit.
    make_image(image, 3 * 1008 * 512 + 512);
    poke(image, 3 * 1008 * 512, "last");
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_HD0_CHS", "10/16/63");
    host_platform p;
    std::vector<uint8_t> buffer(4 * 512);
    struct row {
        chs_address a;
        uint8_t count, status;
    };
    const row rows[] = {
        {{0, 0, 1}, 1, BIOS_OK},       {{0, 0, 0}, 1, BIOS_BAD_REQUEST},  {{0, 0, 64}, 1, BIOS_BAD_REQUEST},
        {{0, 16, 1}, 1, BIOS_BAD_REQUEST}, {{10, 0, 1}, 1, BIOS_BAD_REQUEST}, {{0, 0, 1}, 0, BIOS_BAD_REQUEST},
        {{3, 0, 1}, 1, BIOS_OK},       {{3, 0, 1}, 2, BIOS_SECTOR_NOT_FOUND}, {{5, 0, 1}, 1, BIOS_SECTOR_NOT_FOUND},
        {{2, 15, 63}, 2, BIOS_OK},     {{9, 15, 62}, 2, BIOS_SECTOR_NOT_FOUND},
    };
    for (const row& r : rows)
        EXPECT_EQ(p.bios_read(0x80, r.a, r.count, buffer.data()), r.status)
            << r.a.cylinder << "/" << int(r.a.head) << "/" << int(r.a.sector) << " x" << int(r.count);
    ASSERT_EQ(p.bios_read(0x80, {2, 15, 63}, 2, buffer.data()), BIOS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 512, 4), "last");
}

TEST_F(host_fixture, read_only_until_the_first_write_and_locked) {
    make_image(image, 1 << 20);
    poke(image, 512, "hello");
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_HD0_CHS", "2/16/63");
    std::vector<uint8_t> buffer(512);
    {
        // A reading run: one read-only descriptor with a shared lock, and
        // writes are refused rather than done under a shared lock.
        host_platform p;
        ASSERT_EQ(p.bios_read(0x80, {0, 0, 2}, 1, buffer.data()), BIOS_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 5), "hello");
        EXPECT_EQ(open_access_modes(image), std::vector<int>{O_RDONLY});
        EXPECT_TRUE(can_lock(image, LOCK_SH));
        EXPECT_FALSE(can_lock(image, LOCK_EX));
        EXPECT_EQ(p.bios_write(0x80, {0, 0, 2}, 1, buffer.data()), BIOS_WRITE_PROTECTED);
        EXPECT_TRUE(p.flush_drive(0x80));
    }
    EXPECT_TRUE(can_lock(image, LOCK_EX));  // released with the platform
    {
        host_platform p;
        p.claim_drives_for_writing();
        ASSERT_EQ(p.bios_read(0x80, {0, 0, 2}, 1, buffer.data()), BIOS_OK);
        EXPECT_EQ(open_access_modes(image), std::vector<int>{O_RDONLY});
        EXPECT_FALSE(can_lock(image, LOCK_SH));
        std::memcpy(buffer.data(), "world", 5);
        ASSERT_EQ(p.bios_write(0x80, {0, 0, 2}, 1, buffer.data()), BIOS_OK);
        std::vector<int> modes = open_access_modes(image);
        std::sort(modes.begin(), modes.end());
        EXPECT_EQ(modes, (std::vector<int>{O_RDONLY, O_RDWR}));
        EXPECT_TRUE(p.flush_drive(0x80));
        EXPECT_EQ(peek(image, 512, 5), "world");
        // Reads after the write see it; the lock is still held.
        std::vector<uint8_t> again(512);
        ASSERT_EQ(p.bios_read(0x80, {0, 0, 2}, 1, again.data()), BIOS_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(again.data()), 5), "world");
        EXPECT_FALSE(can_lock(image, LOCK_SH));
        EXPECT_EQ(p.bios_write(0x80, {1, 15, 62}, 3, buffer.data()), BIOS_SECTOR_NOT_FOUND);
    }
    EXPECT_TRUE(can_lock(image, LOCK_SH));
}

TEST_F(host_fixture, two_drives_on_one_image_share_its_lock) {
    make_image(image, 1 << 20);
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_HD1", image.c_str());
    env.set("XTLS_HD0_CHS", "2/16/63");
    env.set("XTLS_HD1_CHS", "2/16/63");
    host_platform p;
    p.claim_drives_for_writing();
    std::vector<uint8_t> buffer(512, 0x42);
    // Would block for ever if the second drive took a lock of its own.
    ASSERT_EQ(p.bios_write(0x80, {0, 0, 1}, 1, buffer.data()), BIOS_OK);
    ASSERT_EQ(p.bios_read(0x81, {0, 0, 1}, 1, buffer.data()), BIOS_OK);
    EXPECT_EQ(buffer[0], 0x42);
}

TEST_F(host_fixture, write_protected_image) {
    std::string target;
    if (::geteuid() != 0) {
        make_image(image, 4096);
        ::chmod(image.c_str(), 0444);
        target = image;
    } else {
        // Root opens any plain file for writing; a read-only kernel
        // attribute refuses it even to root.
        target = "/sys/kernel/uevent_seqnum";
    }
    const int probe = ::open(target.c_str(), O_RDWR);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "no file here refuses to be opened for writing";
    }
    const int readable = ::open(target.c_str(), O_RDONLY);
    if (readable < 0) GTEST_SKIP() << target << " cannot be read";
    ::close(readable);
    env.set("XTLS_FD0", target.c_str());
    env.set("XTLS_FD0_CHS", "1/1/8");
    host_platform p;
    p.claim_drives_for_writing();
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(p.bios_write(0x00, {0, 0, 1}, 1, buffer.data()), BIOS_WRITE_PROTECTED);
}

// Small reads are served from a read-ahead window of the image: wherever
// the window stands, a read gives the image's own bytes, up to its last
// sector, and a write through any drive on the image is seen by the next read.
TEST_F(host_fixture, small_reads_through_the_read_ahead_window) {
    constexpr uint32_t SECTORS = 2 * 16 * 63;
    std::vector<uint8_t> bytes(SECTORS * 512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
    test::write_bytes(image, bytes);
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_HD1", image.c_str());
    env.set("XTLS_HD0_CHS", "2/16/63");
    env.set("XTLS_HD1_CHS", "2/16/63");
    const auto at = [](uint32_t lba) {
        return chs_address{static_cast<uint16_t>(lba / (16 * 63)), static_cast<uint8_t>(lba / 63 % 16),
                           static_cast<uint8_t>(lba % 63 + 1)};
    };
    host_platform p;
    p.claim_drives_for_writing();
    struct {
        uint32_t lba;
        uint8_t count;
    } reads[] = {{0, 2}, {1, 2}, {126, 2}, {127, 2}, {200, 8}, {300, 9}, {2014, 2}, {2015, 1}, {0, 2}};
    for (const auto& r : reads) {
        std::vector<uint8_t> buffer(r.count * 512u);
        ASSERT_EQ(p.bios_read(0x80, at(r.lba), r.count, buffer.data()), BIOS_OK) << r.lba;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + r.lba * 512)) << r.lba;
    }
    const std::vector<uint8_t> written(512, 0x5A);
    ASSERT_EQ(p.bios_write(0x81, at(1), 1, written.data()), BIOS_OK);
    std::vector<uint8_t> again(2 * 512);
    ASSERT_EQ(p.bios_read(0x80, at(0), 2, again.data()), BIOS_OK);
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + 512, bytes.begin()));
    EXPECT_TRUE(std::equal(again.begin() + 512, again.end(), written.begin()));
}

// Writes are gathered into runs of consecutive sectors. Whatever is still
// gathered, reads see the newest bytes, and the image receives the writes in
// the order they were asked for: a run reaches it before any later write,
// before every flush, when a request is refused and when the platform ends.
struct gathering : host_fixture {
    static constexpr uint32_t SECTORS = 2 * 16 * 63;
    std::vector<uint8_t> old_bytes = std::vector<uint8_t>(SECTORS * 512);
    void SetUp() override {
        host_fixture::SetUp();
        for (size_t i = 0; i < old_bytes.size(); ++i) old_bytes[i] = static_cast<uint8_t>(i * 13 + i / 512);
        test::write_bytes(image, old_bytes);
        env.set("XTLS_HD0", image.c_str());
        env.set("XTLS_HD0_CHS", "2/16/63");
    }
    static chs_address at(uint32_t lba) {
        return chs_address{static_cast<uint16_t>(lba / (16 * 63)), static_cast<uint8_t>(lba / 63 % 16),
                           static_cast<uint8_t>(lba % 63 + 1)};
    }
    static std::vector<uint8_t> sectors_of(char fill, uint32_t count) {
        return std::vector<uint8_t>(count * 512u, static_cast<uint8_t>(fill));
    }
    // The image's own bytes of sector lba, as a string of its first byte
    // repeated when the sector is uniform, else "mixed".
    std::string on_image(uint32_t lba) const {
        const std::string s = peek(image, lba * 512ull, 512);
        if (s.size() == 512 && std::all_of(s.begin(), s.end(), [&](char c) { return c == s[0]; }))
            return std::string(1, s[0]);
        return "mixed";
    }
    std::string old_at(uint32_t lba) const {
        return std::string(reinterpret_cast<const char*>(old_bytes.data()) + lba * 512, 512);
    }
};

TEST_F(gathering, reads_see_the_newest_bytes) {
    host_platform p;
    p.claim_drives_for_writing();
    std::vector<uint8_t> buffer(9 * 512);
    ASSERT_EQ(p.bios_read(0x80, at(0), 2, buffer.data()), BIOS_OK);  // the window stands at 0
    struct request {
        uint32_t lba;
        uint8_t count;
        std::string fill;  // writes: one letter; reads: one per sector, '.' for the old bytes
    };
    struct step {
        std::vector<request> writes, reads;
    };
    // Reads inside the window, a larger read than the window serves and a
    // read that moves the window, each over bytes still gathered, and the
    // image's last sectors.
    const step steps[] = {
        {{{2014, 2, "f"}, {1, 1, "a"}, {2, 2, "b"}, {3, 1, "c"}}, {{0, 5, ".abc."}}},
        {{{600, 2, "d"}, {602, 1, "e"}}, {{598, 9, "..dde...."}, {601, 1, "d"}}},
        {{{700, 1, "g"}}, {{699, 3, ".g."}, {2013, 3, ".ff"}}},
    };
    for (const step& st : steps) {
        for (const request& w : st.writes)
            ASSERT_EQ(p.bios_write(0x80, at(w.lba), w.count, sectors_of(w.fill[0], w.count).data()), BIOS_OK);
        for (const request& r : st.reads) {
            ASSERT_EQ(p.bios_read(0x80, at(r.lba), r.count, buffer.data()), BIOS_OK) << r.lba;
            for (uint32_t k = 0; k < r.count; ++k) {
                const std::string got(reinterpret_cast<char*>(buffer.data()) + k * 512, 512);
                const char e = r.fill[k];
                EXPECT_EQ(got, e == '.' ? old_at(r.lba + k) : std::string(512, e)) << r.lba + k;
            }
        }
    }
}

TEST_F(gathering, runs_reach_the_image_in_request_order) {
    const std::string second = dir.file("second.img");
    make_image(second, SECTORS * 512);
    env.set("XTLS_HD1", second.c_str());
    env.set("XTLS_HD1_CHS", "2/16/63");
    {
        host_platform p;
        p.claim_drives_for_writing();
        ASSERT_EQ(p.bios_write(0x80, at(10), 1, sectors_of('a', 1).data()), BIOS_OK);
        ASSERT_EQ(p.bios_write(0x80, at(11), 2, sectors_of('b', 2).data()), BIOS_OK);
        ASSERT_EQ(p.bios_write(0x80, at(11), 1, sectors_of('c', 1).data()), BIOS_OK);  // rewritten in the run
        // A write elsewhere: the run before it is on the image first, and
        // it is not written after it.
        ASSERT_EQ(p.bios_write(0x80, at(500), 1, sectors_of('d', 1).data()), BIOS_OK);
        EXPECT_EQ(on_image(10) + on_image(11) + on_image(12), "acb");
        ASSERT_EQ(p.bios_write(0x80, at(10), 1, sectors_of('e', 1).data()), BIOS_OK);
        EXPECT_EQ(on_image(500), "d");
        ASSERT_TRUE(p.flush_drive(0x80));
        EXPECT_EQ(on_image(10), "e");  // the later write of sector 10 wins
        // A write to another image comes after this one's.
        ASSERT_EQ(p.bios_write(0x80, at(30), 1, sectors_of('f', 1).data()), BIOS_OK);
        ASSERT_EQ(p.bios_write(0x81, at(0), 1, sectors_of('g', 1).data()), BIOS_OK);
        EXPECT_EQ(on_image(30), "f");
    }
    EXPECT_EQ(peek(second, 0, 1), "g");
    EXPECT_EQ(on_image(10) + on_image(11) + on_image(12) + on_image(500), "ecbd");
}

TEST_F(gathering, drained_by_flush_refusal_and_end) {
    {
        host_platform p;
        p.claim_drives_for_writing();
        ASSERT_EQ(p.bios_write(0x80, at(20), 1, sectors_of('a', 1).data()), BIOS_OK);
        ASSERT_TRUE(p.flush_drive(0x80));
        EXPECT_EQ(on_image(20), "a");
        ASSERT_EQ(p.bios_write(0x80, at(21), 1, sectors_of('b', 1).data()), BIOS_OK);
        std::vector<uint8_t> buffer(512);
        EXPECT_EQ(p.bios_read(0x80, at(0), 0, buffer.data()), BIOS_BAD_REQUEST);
        EXPECT_EQ(on_image(21), "b");
        ASSERT_EQ(p.bios_write(0x80, at(22), 1, sectors_of('c', 1).data()), BIOS_OK);
        EXPECT_EQ(p.bios_write(0x80, {2, 0, 1}, 1, buffer.data()), BIOS_BAD_REQUEST);  // cylinder 2 of 2
        EXPECT_EQ(on_image(22), "c");
        ASSERT_EQ(p.bios_write(0x80, at(23), 1, sectors_of('d', 1).data()), BIOS_OK);
        EXPECT_EQ(p.bios_read(0x81, at(0), 1, buffer.data()), BIOS_BAD_REQUEST);  // an absent drive
        EXPECT_EQ(on_image(23), "d");
        ASSERT_EQ(p.bios_write(0x80, at(24), 1, sectors_of('e', 1).data()), BIOS_OK);
        EXPECT_TRUE(p.finish());
        EXPECT_EQ(on_image(24), "e");
        ASSERT_EQ(p.bios_write(0x80, at(25), 1, sectors_of('f', 1).data()), BIOS_OK);
    }
    EXPECT_EQ(on_image(25), "f");  // the platform ended without a flush
}

// A pwrite refused by the system (here: past the file size limit of the
// process). The failure is the status of the request that issued the
// gathered bytes, or of the flush; from then on every request on the image
// fails and nothing more reaches it, so that a retry cannot hide the
// failure and no write lands after it.
TEST_F(gathering, a_failed_pwrite_fails_every_later_request) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    const auto limited = [&](auto run) {
        rlimit low = saved;
        low.rlim_cur = 100 * 512;  // sectors from 100 on cannot be written
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        run();
        ::setrlimit(RLIMIT_FSIZE, &saved);
    };
    std::vector<uint8_t> buffer(512);
    limited([&] {
        host_platform p;
        p.claim_drives_for_writing();
        ASSERT_EQ(p.bios_write(0x80, at(98), 4, sectors_of('a', 4).data()), BIOS_OK);
        EXPECT_EQ(p.bios_write(0x80, at(5), 1, sectors_of('b', 1).data()), BIOS_IO_ERROR);
        EXPECT_EQ(p.bios_write(0x80, at(5), 1, sectors_of('b', 1).data()), BIOS_IO_ERROR);  // a retry
        EXPECT_EQ(p.bios_read(0x80, at(5), 1, buffer.data()), BIOS_IO_ERROR);
        EXPECT_FALSE(p.flush_drive(0x80));
        EXPECT_FALSE(p.finish());
    });
    EXPECT_EQ(peek(image, 5 * 512, 512), old_at(5));  // never written after the failure
    EXPECT_EQ(on_image(98) + on_image(99), "aa");      // the bytes below the limit went first
    limited([&] {
        host_platform p;
        p.claim_drives_for_writing();
        ASSERT_EQ(p.bios_write(0x80, at(1), 1, sectors_of('c', 1).data()), BIOS_OK);
        ASSERT_EQ(p.bios_write(0x80, at(200), 1, sectors_of('d', 1).data()), BIOS_OK);
        EXPECT_FALSE(p.flush_drive(0x80));
        EXPECT_EQ(p.bios_write(0x80, at(2), 1, sectors_of('e', 1).data()), BIOS_IO_ERROR);
        EXPECT_FALSE(p.finish());
    });
    EXPECT_EQ(on_image(1), "c");
    EXPECT_EQ(peek(image, 2 * 512, 512), old_at(2));
    ::signal(SIGXFSZ, old_handler);
}

// On a sparse image, ranges that hold no data are read as zeros and learnt
// once; a write into such a range, gathered or already issued, must show in
// every later read (a hole learnt before the write must not hide it). The
// image's bytes are modelled and every read compared with the model.
struct sparse_gathering : gathering {
    std::vector<uint8_t> model = std::vector<uint8_t>(SECTORS * 512, 0);
    void SetUp() override {
        host_fixture::SetUp();
        make_image(image, SECTORS * 512);
        for (const auto& [lba, text] : {std::pair<uint32_t, std::string>{100, "island"}, {1500, "far"}}) {
            poke(image, lba * 512ull, text);
            std::copy(text.begin(), text.end(), model.begin() + lba * 512);
        }
        env.set("XTLS_HD0", image.c_str());
        env.set("XTLS_HD0_CHS", "2/16/63");
    }
};

TEST_F(sparse_gathering, writes_into_holes_are_read_back) {
    host_platform p;
    p.claim_drives_for_writing();
    struct request {
        bool write;
        uint32_t lba;
        uint8_t count;
        char fill;
    };
    // Reads learn the holes around the islands (through the window and
    // larger than it, across hole, data and hole); writes land in them,
    // the run at 60 is issued by the write at 1800 and read again, the run
    // at 30 is read while still gathered, and one write cuts a learnt hole
    // in two.
    const request steps[] = {
        {false, 40, 9, 0},   {false, 96, 15, 0},  {true, 60, 4, 'a'},   {false, 58, 9, 0},
        {true, 1800, 1, 'b'}, {false, 56, 11, 0}, {false, 62, 1, 0},    {true, 30, 1, 'c'},
        {true, 31, 1, 'd'},  {false, 0, 40, 0},   {false, 1400, 8, 0},  {true, 1450, 2, 'e'},
        {true, 2000, 1, 'f'}, {false, 1440, 20, 0}, {false, 1449, 3, 0}, {false, 1495, 8, 0},
    };
    for (const request& r : steps) {
        if (r.write) {
            ASSERT_EQ(p.bios_write(0x80, at(r.lba), r.count, sectors_of(r.fill, r.count).data()), BIOS_OK);
            std::fill_n(model.begin() + r.lba * 512, r.count * 512, static_cast<uint8_t>(r.fill));
            continue;
        }
        std::vector<uint8_t> buffer(r.count * 512u, 0xEE);
        ASSERT_EQ(p.bios_read(0x80, at(r.lba), r.count, buffer.data()), BIOS_OK) << r.lba;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), model.begin() + r.lba * 512)) << r.lba;
    }
    ASSERT_TRUE(p.flush_drive(0x80));
    const std::string on_disk = peek(image, 0, model.size());
    EXPECT_TRUE(on_disk == std::string(model.begin(), model.end()));
}

// A source read front to back passes over its holes: one probe of a run of
// data serves the reads inside it, and the next run is still found.
TEST_F(host_fixture, a_source_skips_its_holes) {
    const std::string name = dir.file("sparse-source");
    constexpr uint64_t MIB = 1 << 20;
    make_image(name, 3 * MIB, std::vector<uint8_t>(64 * 1024, 'x'));
    poke(name, MIB + 64 * 1024, std::string(8 * 1024, 'y'));
    host_platform p;
    const int in = p.open_for_reading(name);
    ASSERT_GE(in, 0);
    std::vector<uint64_t> visited;
    std::string contents(3 * MIB, '\0');
    std::vector<uint8_t> buffer(16 * 1024);
    for (uint64_t position = 0;;) {
        position = p.skip_hole(in, position, 4096);
        const long n = p.read_file(in, buffer.data(), buffer.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        visited.push_back(position);
        std::copy_n(buffer.begin(), n, contents.begin() + static_cast<long>(position));
        position += static_cast<uint64_t>(n);
    }
    p.close_file(in);
    EXPECT_EQ(visited, (std::vector<uint64_t>{0, 16384, 32768, 49152, MIB + 65536}));
    EXPECT_TRUE(contents == peek(name, 0, 3 * MIB));
}

TEST_F(host_fixture, positions_above_4_gib) {
    const uint64_t at = (9ull << 29) + 512 * 7;  // 4.5 GiB and 7 sectors
    make_image(image, 5ull << 30);
    poke(image, at, "far away");
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_HD0_CHS", "20000/16/63");
    host_platform p;
    p.claim_drives_for_writing();
    const uint64_t sector = at / 512;
    const chs_address a{static_cast<uint16_t>(sector / 1008), static_cast<uint8_t>((sector / 63) % 16),
                        static_cast<uint8_t>(sector % 63 + 1)};
    std::vector<uint8_t> buffer(512);
    ASSERT_EQ(p.bios_read(0x80, a, 1, buffer.data()), BIOS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 8), "far away");
    std::memcpy(buffer.data(), "come back", 9);
    ASSERT_EQ(p.bios_write(0x80, a, 1, buffer.data()), BIOS_OK);
    ASSERT_TRUE(p.flush_drive(0x80));
    EXPECT_EQ(peek(image, at, 9), "come back");
    EXPECT_EQ(peek(image, at - (4ull << 30), 9), std::string(9, '\0'));  // nothing wrapped
}

// Hard disks offer the extended services over the whole image, whatever the
// geometry says; diskettes answer as a BIOS without them.
TEST_F(host_fixture, extended_services) {
    const uint64_t sectors = 3 * 1008 + 5;
    make_image(image, sectors * 512);
    poke(image, (sectors - 1) * 512, "last");
    make_image(dir.file("floppy.img"), 1440 * 1024);
    env.set("XTLS_HD0", image.c_str());
    env.set("XTLS_HD0_CHS", "1/16/63");  // the geometry names one cylinder only
    env.set("XTLS_FD0", dir.file("floppy.img").c_str());
    auto p = std::make_unique<host_platform>();
    bios_extended_parameters x;
    EXPECT_EQ(p->bios_check_extensions(0x80), BIOS_OK);
    ASSERT_EQ(p->bios_get_extended_parameters(0x80, x), BIOS_OK);
    EXPECT_EQ(x.total_sectors, sectors);
    EXPECT_EQ(x.bytes_per_sector, 512);
    for (uint8_t drive : {uint8_t{0x00}, uint8_t{0x81}}) {
        EXPECT_EQ(p->bios_check_extensions(drive), BIOS_BAD_REQUEST) << int(drive);
        EXPECT_EQ(p->bios_get_extended_parameters(drive, x), BIOS_BAD_REQUEST) << int(drive);
    }
    std::vector<uint8_t> buffer(128 * 512);
    struct row {
        uint8_t drive;
        disk_address_packet packet;
        uint8_t status;
    };
    const row rows[] = {
        {0x80, {1, sectors - 1}, BIOS_OK},        {0x80, {2, sectors - 2}, BIOS_OK},
        {0x80, {2, sectors - 1}, BIOS_SECTOR_NOT_FOUND}, {0x80, {1, sectors}, BIOS_SECTOR_NOT_FOUND},
        {0x80, {1, ~uint64_t{0}}, BIOS_SECTOR_NOT_FOUND}, {0x80, {0, 0}, BIOS_BAD_REQUEST},
        {0x80, {128, 0}, BIOS_BAD_REQUEST},       {0x00, {1, 0}, BIOS_BAD_REQUEST},
    };
    for (const row& r : rows)
        EXPECT_EQ(p->bios_extended_read(r.drive, r.packet, buffer.data()), r.status)
            << int(r.drive) << " " << r.packet.sector << " x" << int(r.packet.count);
    ASSERT_EQ(p->bios_extended_read(0x80, {1, sectors - 1}, buffer.data()), BIOS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 4), "last");

    // Writes as with CHS requests: refused under a shared hold, done under
    // the exclusive one, and read back.
    std::memcpy(buffer.data(), "near end", 8);
    EXPECT_EQ(p->bios_extended_write(0x80, {1, sectors - 2}, buffer.data()), BIOS_WRITE_PROTECTED);
    p.reset();  // its shared hold would keep the writer waiting
    host_platform w;
    w.claim_drives_for_writing();
    ASSERT_EQ(w.bios_extended_write(0x80, {1, sectors - 2}, buffer.data()), BIOS_OK);
    ASSERT_TRUE(w.flush_drive(0x80));
    EXPECT_EQ(peek(image, (sectors - 2) * 512, 8), "near end");
    EXPECT_EQ(w.bios_extended_write(0x80, {2, sectors - 1}, buffer.data()), BIOS_SECTOR_NOT_FOUND);
    EXPECT_EQ(peek(image, (sectors - 1) * 512, 4), "last");
}

// Runs f with standard input reading from text (a pipe).
template <typename F>
void with_stdin(const std::string& text, F f) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    f();
    ::dup2(saved, 0);
    ::close(saved);
}

TEST(host_console, answers_from_a_pipe) {
    std::vector<int> answers;
    std::string left;
    with_stdin("yes\n\nN\nq", [&] {
        host_platform p;
        for (int i = 0; i < 3; ++i) answers.push_back(p.read_answer());
        // Nothing beyond the answered lines was taken.
        char rest[8] = {};
        const ssize_t n = ::read(0, rest, sizeof rest);
        left.assign(rest, n > 0 ? static_cast<size_t>(n) : 0);
    });
    EXPECT_EQ(answers, (std::vector<int>{'y', '\n', 'N'}));
    EXPECT_EQ(left, "q");

    answers.clear();
    with_stdin("x", [&] {
        host_platform p;
        answers.push_back(p.read_answer());  // a last line without a line feed
        answers.push_back(p.read_answer());  // end of input
    });
    EXPECT_EQ(answers, (std::vector<int>{'x', -1}));
}

// A child process answers a question on a terminal (a pseudo-terminal as its
// standard input); the parent types into it or signals it. Returns the
// child's wait status, or -1 when it had to be killed; canonical tells
// whether the terminal was back in line mode after the child ended.
template <typename Parent>
int answer_on_a_terminal(bool& canonical, Parent parent) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -2;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return -2;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(slave, 0);
        host_platform p;
        const int answer = p.read_answer();
        termios now{};
        ::tcgetattr(0, &now);
        const bool restored = (now.c_lflag & ICANON) != 0;
        ::_exit(answer == 'y' && restored ? 0 : 1);
    }
    parent(master, child);
    int status = 0;
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
        if (waited > 500) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    termios after{};
    canonical = ::tcgetattr(slave, &after) == 0 && (after.c_lflag & ICANON) != 0;
    ::close(slave);
    ::close(master);
    return status;
}

TEST(host_console, one_key_press_on_a_terminal) {
    bool canonical = false;
    const int status = answer_on_a_terminal(canonical, [](int master, pid_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // No Enter: the key alone answers.
        [[maybe_unused]] ssize_t n = ::write(master, "y", 1);
    });
    if (status == -2) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(status, -1) << "the answer waited for more than one key";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong answer or terminal not restored";
    EXPECT_TRUE(canonical);
}

TEST(host_console, terminal_restored_when_interrupted) {
    bool canonical = false;
    const int status = answer_on_a_terminal(canonical, [](int, pid_t child) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(child, SIGTERM);
    });
    if (status == -2) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(canonical);
}

// Runs f with standard output going to a file; returns what reached it.
template <typename F>
std::string capture_stdout(const std::string& file, F f) {
    std::fflush(stdout);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    f();
    ::dup2(saved, 1);
    ::close(saved);
    return test::run_shell("cat '" + file + "'");
}

TEST(host_console, messages_and_contents_keep_their_order) {
    temp_dir dir;
    long written = 0;
    const std::string out = capture_stdout(dir.file("out"), [&] {
        host_platform p;
        p.write_stdout("one\n", 4);
        const uint8_t contents[] = {'t', 'w', 'o', '\n'};
        written = p.write_file(DOS_STDOUT, contents, sizeof contents);
        p.write_stdout("three\n", 6);
        p.finish();
    });
    EXPECT_EQ(out, "one\ntwo\nthree\n");
    EXPECT_EQ(written, 4);
}

// A reader that goes away ends the run as it ends cat: by SIGPIPE, without
// a word, even where the parent had the signal ignored.
TEST(host_console, closed_reader_ends_the_run_by_sigpipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        ::dup2(fds[1], 1);
        ::dup2(err[1], 2);
        host_platform p;
        const std::vector<uint8_t> contents(1000, 'a');
        p.write_file(DOS_STDOUT, contents.data(), contents.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ::close(err[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    char said[64];
    EXPECT_EQ(::read(err[0], said, sizeof said), 0);
    ::close(err[0]);
}

// The host's zone, as ls shows times: TZ, else the system's local time.
TEST(host_time, the_hosts_zone) {
    env_guard env;
    const int64_t summer = 962452800;  // 2000-07-01 12:00 UTC
    std::tm tm{};
    struct zone {
        const char* tz;
        int hour, min;
    };
    for (const zone z : {zone{"UTC0", 12, 0}, zone{"IST-5:30", 17, 30}, zone{"EST5EDT", 8, 0}}) {
        env.set("TZ", z.tz);
        host_platform p;
        p.local_time(summer, tm);
        EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, z.hour * 60 + z.min) << z.tz;
    }
    env.set("TZ", nullptr);
    ::tzset();
    std::tm system{};
    const time_t t = summer;
    ::localtime_r(&t, &system);
    host_platform p;
    p.local_time(summer, tm);
    EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, system.tm_hour * 60 + system.tm_min);
    ::tzset();
}

TEST_F(host_fixture, dos_services_and_files) {
    host_platform p;
    dos_registers r;
    r.ax = 0x3000;
    p.int21(r, nullptr);
    EXPECT_EQ(r.ax & 0xFF, 7);
    r = dos_registers{};
    r.ax = 0x1600;
    p.int2f(r);
    EXPECT_EQ(r.ax & 0xFF, 0);
    r = dos_registers{};
    r.ax = 0x440D;
    r.cx = 0x084B;
    p.int21(r, nullptr);
    EXPECT_TRUE(r.carry);

    const std::string name = dir.file("A long file name.txt");
    EXPECT_FALSE(p.file_exists(name));
    r = dos_registers{};
    r.ax = 0x716C;
    p.int21(r, name.c_str());
    ASSERT_FALSE(r.carry);
    const int handle = r.ax;
    const std::string text = "contents\n";
    EXPECT_EQ(p.write_file(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              static_cast<long>(text.size()));
    p.close_file(handle);
    EXPECT_TRUE(p.file_exists(name));

    // An existing file is truncated by the create.
    r = dos_registers{};
    r.ax = 0x6C00;
    p.int21(r, name.c_str());
    ASSERT_FALSE(r.carry);
    p.close_file(r.ax);
    EXPECT_EQ(peek(name, 0, 100), "");
    poke(name, 0, text);

    const int in = p.open_for_reading(name);
    ASSERT_GE(in, 0);
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(p.read_file(in, buffer.data(), buffer.size()), static_cast<long>(text.size()));
    EXPECT_EQ(p.read_file(in, buffer.data(), buffer.size()), 0);
    p.close_file(in);
    EXPECT_EQ(p.open_for_reading(dir.file("missing")), -1);

    r = dos_registers{};
    r.ax = 0x6C00;
    p.int21(r, dir.file("no/such/dir").c_str());
    EXPECT_TRUE(r.carry);
}

TEST_F(host_fixture, companion_gets_its_arguments_as_they_are) {
    host_platform p;
    const std::string out = dir.file("args");
    EXPECT_TRUE(p.run_companion({"/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$2\" > \"$3\"", "sh",
                                 "a b; touch injected", "$HOME", out}));
    EXPECT_EQ(peek(out, 0, 100), "a b; touch injected|$HOME");
    EXPECT_FALSE(p.file_exists(dir.file("injected")));
    EXPECT_FALSE(p.run_companion({dir.file("no-such-program")}));
}

}  // namespace
}  // namespace xtls
