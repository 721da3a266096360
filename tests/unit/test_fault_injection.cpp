// Disk faults during the writing commands. Each command runs once to record
// its BIOS requests; then, for every request of that run, it runs again with
// a fault at that request: a read error (20h), a write error (20h) or a
// write-protected disk (03h), on all three attempts. Each faulted run must
// end with status -1 and the sector layer's message, repeat the normal run's
// requests exactly up to the fault, write nothing after it, and leave the
// disk as the normal run's writes before the fault left it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "frontend/command_line.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::make_volume;
using test::mount_volume;
using test::temp_dir;
using bytes = std::vector<uint8_t>;

constexpr const char* OLD = "-r 0 -b 1024 -O none";
constexpr uint8_t IO_ERROR = 0x20;
constexpr uint8_t WRITE_PROTECTED = 0x03;
constexpr int ATTEMPTS = 3;

const char* const WRITE_PROTECT_MESSAGE =
    "Write Error 3h in Write Disk - Disk is write protected !\nXtput does not work in a DOS box under Windows 9x\n";

// What the routines above the sector layer add when a transfer failed.
const std::set<std::string> CALLER_MESSAGES = {
    "Disk problem in copy_in.",         "Problem in modify_dir",
    "Disk problem in delete_file.",
    "Disk problem in modify_inode.",    "Disk problem in modifyBlockBitmap",
    "Disk problem in modifyInodeBitmap", "Disk problem in load_groups.",
    "Drive unreadable in write_super.", "Error Writing Superblock",
    "Disk problem in load_inode.",      "Disk problem in store_inode.",
    "Disk problem in read_inode.",      "Problem in search_dir",
    "Disk problem in block_list.",      "Disk problem in check_block_map.",
    "Could not load directory inode",   "Could not load file inode",
    "Drive unreadable.",                "Error Loading Superblock",
    "Error Reading Groups",             "Linux Path Invalid",
    "Invalid Linux path! XTPUT can only copy files to existing directories",
    // Volumes with a journal: the journal opened, a transaction's commit.
    "Writing refused: the volume's journal cannot be used (journal inode unreadable)",
    "Writing refused: the volume's journal cannot be used (journal superblock unreadable)",
    "Disk problem while writing through the journal (reading the superblock)",
    "Disk problem while writing through the journal (writing the log)",
    "Disk problem while writing through the journal (marking the log)",
    "Disk problem while writing through the journal (writing home)",
    "Disk problem while writing through the journal (emptying the log)",
    "Disk problem while writing through the journal (writing the superblock)",
};

// What a writing command says when a flush fails.
const std::set<std::string> FLUSH_MESSAGES = {
    "Could not flush the written data to the disk\n",
    "Disk problem: the changes could not be flushed to the disk\n",
    // The flushes of a journal transaction's commit.
    "Disk problem while writing through the journal (flushing the new blocks)\n",
    "Disk problem while writing through the journal (flushing the log)\n",
    "Disk problem while writing through the journal (committing)\n",
    "Disk problem while writing through the journal (writing home)\n",
    "Disk problem while writing through the journal (emptying the log)\n",
    "Disk problem while writing through the journal (clearing needs_recovery)\n",
};

// On a volume with a journal, a faulted run leaves what a crash leaves:
// once the journal is replayed, as Linux replays it when it mounts the
// volume, e2fsck finds nothing at all, not even a free count.
void expect_clean_after_replay(const bytes& disk) {
    const size_t start = static_cast<size_t>(test::TEST_PART_START) * 512;
    temp_dir dir;
    const std::string image = dir.file("v.img");
    test::write_bytes(image, bytes(disk.begin() + static_cast<long>(start), disk.end()));
    test::run_shell("e2fsck -E journal_only -y '" + image + "' >/dev/null 2>&1; true");
    const std::string report = test::run_shell("e2fsck -fn '" + image + "' 2>&1 | grep -v -e '^Pass [1-5]' "
                                               "-e '^e2fsck 1\\.' -e ' files (.*blocks$'; true");
    EXPECT_EQ(report, "") << "e2fsck after the journal's replay";
}

bytes pattern_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    uint32_t x = seed;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>((x >> 16) | 1);
    }
    return b;
}

// One writing command on a fresh copy of a volume, run as the front end
// dispatches it.
struct command {
    std::string label;
    bytes volume;
    int16_t action;      // WRITE_COPY or WRITE_DELETE
    std::string path;    // the Linux path
    bytes source;        // the DOS file for WRITE_COPY
    bool journaled = false;  // the volume has a journal: each fault is checked after its replay
};

struct run {
    test::mounted_volume m;
    int status = 99;

    run(const command& c, const std::map<size_t, uint8_t>& faults) : m(mount_volume(c.volume, true, false)) {
        scripted_platform& p = *m.plat;
        p.request_statuses = faults;
        p.keep_writes = true;
        run_settings& s = m.ctx->settings;
        s.operating_mode = MODE_WRITE;
        s.write_action = c.action;
        s.quiet = 1;
        s.have_source = true;
        if (c.action == WRITE_COPY) {
            s.source_name = "SRC.BIN";
            s.target_name = c.path;
            s.args = {"xtls", "-WRITE", "-copy", "SRC.BIN", c.path};
            p.files["SRC.BIN"] = c.source;
        } else {
            s.source_name = c.path;
            s.args = {"xtls", "-WRITE", "-del", c.path};
        }
        try {
            status = open_and_dispatch(*m.ctx);
        } catch (const process_exit& e) {
            status = e.status;
        }
    }
    const std::vector<scripted_platform::request>& requests() const { return m.plat->requests; }
    const std::string& out() const { return m.plat->stdout_text; }
    const bytes& disk() const { return m.plat->disks.at(0x80).bytes; }
};

bool same_request(const scripted_platform::request& a, const scripted_platform::request& b) {
    return a.op == b.op && a.drive == b.drive && a.address.cylinder == b.address.cylinder &&
           a.address.head == b.address.head && a.address.sector == b.address.sector && a.count == b.count;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "... - loc:L head:H cyl:C sect:S  no_sect:N" of the failed request: the
// address and count are the request's, and L (a byte location in the
// partition) lies in its first sector.
void expect_request_details(const std::string& line, const std::string& head_text,
                            const scripted_platform::request& r) {
    ASSERT_EQ(line.rfind(head_text, 0), 0u) << line;
    const std::string tail = " head:" + std::to_string(r.address.head) + " cyl:" + std::to_string(r.address.cylinder) +
                             " sect:" + std::to_string(r.address.sector) + "  no_sect:" + std::to_string(r.count);
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    const unsigned long loc = std::strtoul(line.c_str() + head_text.size(), nullptr, 10);
    const unsigned long lba =
        (static_cast<unsigned long>(r.address.cylinder) * test::TEST_HEADS + r.address.head) * test::TEST_SECTORS +
        r.address.sector - 1;
    EXPECT_EQ(loc / 512 + test::TEST_PART_START, lba) << line;
}

// The disk as the normal run left it after its first `writes` writes.
bytes disk_after(const command& c, const run& normal, size_t writes) {
    bytes disk = test::make_hard_disk(c.volume);
    const auto& kept = normal.m.plat->kept_writes;
    for (size_t w = 0; w < writes; ++w)
        std::copy(kept[w].bytes.begin(), kept[w].bytes.end(), disk.begin() + static_cast<long>(kept[w].offset));
    return disk;
}

// A flush that fails (once: the host does not retry one) ends the command
// with its flush message: nothing is written behind it, and what was
// written before stays as the normal run wrote it.
void expect_failed_flush(const command& c, const run& normal, size_t k, size_t writes_before) {
    SCOPED_TRACE("flush at request " + std::to_string(k));
    const run faulted(c, {{k, IO_ERROR}});
    EXPECT_EQ(faulted.status, -1) << faulted.out();
    const auto& got = faulted.requests();
    ASSERT_GT(got.size(), k);
    for (size_t i = 0; i <= k; ++i) ASSERT_TRUE(same_request(got[i], normal.requests()[i])) << "request " << i;
    EXPECT_NE(got[k].status, 0);
    for (size_t i = k + 1; i < got.size(); ++i) EXPECT_NE(got[i].op, 'w') << "request " << i;
    EXPECT_TRUE(faulted.disk() == disk_after(c, normal, writes_before));
    EXPECT_TRUE(FLUSH_MESSAGES.count(faulted.out())) << faulted.out();
    if (c.journaled) expect_clean_after_replay(faulted.disk());
}

// Runs c once without faults, then once for every request and fault kind
// (a flush: one failure); counts the faulted runs in runs.
void sweep(const command& c, size_t& runs) {
    SCOPED_TRACE(c.label);
    const run normal(c, {});
    EXPECT_EQ(normal.status, 0) << normal.out();
    EXPECT_EQ(normal.out(), "");
    const auto& plan = normal.requests();
    const auto& writes = normal.m.plat->kept_writes;
    EXPECT_EQ(writes.size(), normal.m.plat->count_requests('w'));

    runs = 0;
    size_t writes_before = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
        const scripted_platform::request& target = plan[k];
        if (target.op == 'f') {
            expect_failed_flush(c, normal, k, writes_before);
            ++runs;
            continue;
        }
        std::vector<uint8_t> kinds = {IO_ERROR};
        if (target.op == 'w') kinds.push_back(WRITE_PROTECTED);
        for (const uint8_t status : kinds) {
            SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(plan.size()) + " (" + target.op +
                         "), status " + std::to_string(status));
            std::map<size_t, uint8_t> faults;
            for (int a = 0; a < ATTEMPTS; ++a) faults[k + static_cast<size_t>(a)] = status;
            const run faulted(c, faults);
            ++runs;
            EXPECT_EQ(faulted.status, -1) << faulted.out();

            // The same requests up to the fault, then the three failed attempts.
            const auto& got = faulted.requests();
            ASSERT_GE(got.size(), k + ATTEMPTS);
            for (size_t i = 0; i < k; ++i) ASSERT_TRUE(same_request(got[i], plan[i])) << "request " << i;
            for (size_t i = k; i < k + ATTEMPTS; ++i) {
                EXPECT_TRUE(same_request(got[i], target)) << "attempt " << i - k;
                EXPECT_EQ(got[i].status, status);
            }
            // Nothing is written behind the failure.
            for (size_t i = k + ATTEMPTS; i < got.size(); ++i) EXPECT_NE(got[i].op, 'w') << "request " << i;

            // The disk holds exactly the normal run's writes before the fault.
            EXPECT_TRUE(faulted.disk() == disk_after(c, normal, writes_before))
                << "the disk differs from the first " << writes_before << " writes of the normal run";
            if (c.journaled) expect_clean_after_replay(faulted.disk());

            // The sector layer's message first, then the callers' own.
            if (status == WRITE_PROTECTED) {
                EXPECT_EQ(faulted.out(), WRITE_PROTECT_MESSAGE);
                continue;
            }
            const std::vector<std::string> lines = lines_of(faulted.out());
            if (lines.size() < 2) {
                ADD_FAILURE() << "no caller's message: " << faulted.out();
                continue;
            }
            EXPECT_EQ(faulted.out().back(), '\n');
            const bool write_read = target.op == 'r' && k + 1 < plan.size() && plan[k + 1].op == 'w' &&
                                    same_request(scripted_platform::request{'w', target.drive, target.address,
                                                                            target.count, 0},
                                                 plan[k + 1]);
            if (target.op == 'w') {
                expect_request_details(lines[0], "Write Error 20h in Write Disk - loc:", target);
            } else if (write_read) {
                EXPECT_EQ(lines[0], "Read Error 20h in Write Disk");
            } else {
                expect_request_details(lines[0], "Error 20h in Read Disk - loc:", target);
            }
            for (size_t i = 1; i < lines.size(); ++i)
                EXPECT_TRUE(CALLER_MESSAGES.count(lines[i])) << "unexpected line: " << lines[i];
        }
        if (target.op == 'w') ++writes_before;
    }
}

// A volume made with debugfs from files of host bytes.
struct host_files {
    temp_dir dir;
    std::string make(const std::string& name, const bytes& content) {
        test::write_bytes(dir.file(name), content);
        return dir.file(name);
    }
};

uint32_t dir_size(const bytes& disk, uint32_t inode) {
    const size_t volume = static_cast<size_t>(test::TEST_PART_START) * 512;
    const uint32_t table = get_le32(disk.data() + volume + 2048 + 8);
    return get_le32(disk.data() + volume + static_cast<size_t>(table) * 1024 + (inode - 1) * 128 + 4);
}

TEST(FaultInjection, CopyInFailsAtEveryRequestWithItsMessageAndNoFurtherWrite) {
    // A file with a single indirect block, so that the data go in two runs
    // around the map block.
    const command plain{"xtput 13 blocks", make_volume(1024, OLD, "mkdir d\n"), WRITE_COPY, "/d/new",
                        pattern_bytes(12 * 1024 + 100, 1)};
    // A directory whose only block is full: it grows by a block first.
    const std::string full = "mkdir d\ncd d\nwrite /dev/null " + std::string(241, 'a') + "\nwrite /dev/null " +
                             std::string(241, 'b') + "\nwrite /dev/null " + std::string(241, 'c') +
                             "\nwrite /dev/null " + std::string(232, 'z') + "\n";
    const command grow{"xtput into a full directory", make_volume(1024, OLD, full), WRITE_COPY, "/d/new",
                       pattern_bytes(2000, 2)};
    const run grown(grow, {});
    ASSERT_EQ(dir_size(test::make_hard_disk(grow.volume), 12), 1024u);
    ASSERT_EQ(dir_size(grown.disk(), 12), 2048u) << "the fixture's directory had room";

    size_t runs = 0;
    sweep(plain, runs);
    EXPECT_GT(runs, 30u);
    sweep(grow, runs);
    EXPECT_GT(runs, 30u);
}

TEST(FaultInjection, DeleteFailsAtEveryRequestWithItsMessageAndNoFurtherWrite) {
    host_files host;
    const std::string files = "mkdir d\nwrite " + host.make("f", pattern_bytes(13 * 1024, 3)) +
                              " d/f\nwrite " + host.make("g", pattern_bytes(3000, 4)) +
                              " d/g\nln d/g d/h\nsif d/g links_count 2\n";
    const bytes v = make_volume(1024, OLD, files);
    size_t runs = 0;
    sweep({"xtrm a file with a map block", v, WRITE_DELETE, "/d/f", {}}, runs);
    EXPECT_GT(runs, 30u);
    sweep({"xtrm one of two names", v, WRITE_DELETE, "/d/g", {}}, runs);
    EXPECT_GT(runs, 10u);
}

// Today's layout: the directory is indexed and keeps its index through
// each command.
TEST(FaultInjection, IndexedDirectoryOnTodaysLayout) {
    host_files host;
    std::string files = "mkdir d\nwrite " + host.make("f", pattern_bytes(5000, 5)) + " d/f\n";
    for (int k = 0; k < 120; ++k) files += "write /dev/null d/a_longer_file_name_" + std::to_string(k) + "\n";
    temp_dir dir;
    test::write_bytes(dir.file("v.img"), make_volume(2048, "-b 1024 -O dir_index", files));
    test::run_shell("e2fsck -fyD '" + dir.file("v.img") + "' >/dev/null 2>&1; true");
    ASSERT_NE(test::run_shell("debugfs -R 'stat /d' '" + dir.file("v.img") + "' 2>/dev/null").find("Flags: 0x1000"),
              std::string::npos)
        << "the fixture's directory is not indexed";
    const bytes v = test::read_bytes(dir.file("v.img"));
    size_t runs = 0;
    sweep({"xtput into an indexed directory", v, WRITE_COPY, "/d/new", pattern_bytes(3000, 6)}, runs);

    EXPECT_GT(runs, 30u);
    sweep({"xtrm from an indexed directory", v, WRITE_DELETE, "/d/f", {}}, runs);
    EXPECT_GT(runs, 30u);
}

// The index grows: a full one-block directory becomes indexed (root and
// two leaves in new blocks), and a leaf of 250-byte names packed three to a
// block by e2fsck -D is split.
TEST(FaultInjection, IndexedDirectoryGrows) {
    const std::string full = "mkdir d\ncd d\nwrite /dev/null " + std::string(241, 'a') + "\nwrite /dev/null " +
                             std::string(241, 'b') + "\nwrite /dev/null " + std::string(241, 'c') +
                             "\nwrite /dev/null " + std::string(232, 'z') + "\n";
    const command first{"xtput making a directory indexed", make_volume(1024, "-b 1024 -O dir_index", full),
                        WRITE_COPY, "/d/new", pattern_bytes(2000, 7)};
    ASSERT_EQ(dir_size(run(first, {}).disk(), 12), 3u * 1024) << "the directory did not become indexed";

    std::string packed = "mkdir d\n";
    for (int k = 0; k < 24; ++k)
        packed += "write /dev/null d/" + std::string(240, static_cast<char>('a' + k % 16)) + "_" + std::to_string(k) + "\n";
    temp_dir dir;
    test::write_bytes(dir.file("v.img"), make_volume(2048, "-b 1024 -O dir_index", packed));
    test::run_shell("e2fsck -fyD '" + dir.file("v.img") + "' >/dev/null 2>&1; true");
    const command split{"xtput splitting a full leaf", test::read_bytes(dir.file("v.img")), WRITE_COPY,
                        "/d/" + std::string(245, 's'), pattern_bytes(3000, 8)};
    const uint32_t before = dir_size(test::make_hard_disk(split.volume), 12);
    ASSERT_EQ(dir_size(run(split, {}).disk(), 12), before + 1024) << "no leaf was split";

    size_t runs = 0;
    sweep(first, runs);
    EXPECT_GT(runs, 30u);
    sweep(split, runs);
    EXPECT_GT(runs, 30u);
}

// An ext4 volume as today's mke2fs makes it (1 KiB blocks: checksums on
// everything, 64-byte descriptors, flex_bg, a journal), filled by debugfs.
bytes ext4_volume(uint32_t kib, const std::string& commands) {
    temp_dir dir;
    const std::string image = dir.file("v.img");
    test::run_shell("mke2fs -q -F -t ext4 -b 1024 '" + image + "' " + std::to_string(kib) + "k >/dev/null 2>&1");
    test::write_bytes(dir.file("commands"), bytes(commands.begin(), commands.end()));
    test::run_shell("cd '" + dir.path() + "' && debugfs -w -f commands v.img >/dev/null 2>&1");
    return test::read_bytes(image);
}

TEST(FaultInjection, Ext4Delete) {
    host_files host;
    // A file whose tree has a leaf block (every other block punched out of
    // 100) and an extended-attribute block of its own.
    std::string files = "mkdir d\nwrite " + host.make("f", pattern_bytes(100 * 1024, 7)) + " d/f\n";
    for (int k = 1; k < 100; k += 2) files += "punch d/f " + std::to_string(k) + " " + std::to_string(k) + "\n";
    files += "ea_set d/f user.big " + std::string(400, 'v') + "\n";
    const bytes v = ext4_volume(4096, files);
    temp_dir dir;
    test::write_bytes(dir.file("v.img"), v);
    const auto ask = [&](const std::string& request) {
        return test::run_shell("debugfs -R '" + request + " /d/f' '" + dir.file("v.img") + "' 2>/dev/null");
    };
    ASSERT_NE(ask("ex").find(" 0/ 1 "), std::string::npos) << "the fixture's tree has no leaf block";
    ASSERT_EQ(ask("stat").find("File ACL: 0"), std::string::npos) << "the fixture has no attribute block";
    size_t runs = 0;
    sweep({"xtrm of an extent file with a leaf block and an attribute block", v, WRITE_DELETE, "/d/f", {}, true},
          runs);
    EXPECT_GT(runs, 30u);
}

TEST(FaultInjection, Ext4CopyIn) {
    size_t runs = 0;
    sweep({"xtput of 40 blocks on ext4", ext4_volume(4096, "mkdir d\n"), WRITE_COPY, "/d/new",
           pattern_bytes(40 * 1024, 8), true},
          runs);
    EXPECT_GT(runs, 30u);
}

}  // namespace
}  // namespace xtls
