// The change and delete commands on real revision-0 volumes, run as the
// front end dispatches them, checked against debugfs and e2fsck.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#ifdef _WIN32
// e2fsck is not found under wine: the tests that run it stay out of those
// runs; the C library's names for the pipe calls differ.
#define popen _popen
#define pclose _pclose
#define WIFEXITED(status) true
#define WEXITSTATUS(status) (status)
#else
#include <sys/wait.h>
#endif
#include <vector>

#include "commands/attribute_options.h"
#include "disk/le_bytes.h"
#include "frontend/command_line.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::make_volume;
using test::mount_volume;
using test::run_shell;
using test::temp_dir;
using bytes = std::vector<uint8_t>;

constexpr const char* OLD = "-r 0 -b 1024 -O none";

// --- the volume as the tests see it, independent of the program ---

uint32_t le32(const bytes& v, size_t at) { return get_le32(v.data() + at); }
uint16_t le16(const bytes& v, size_t at) { return get_le16(v.data() + at); }

struct counts {
    uint32_t free_blocks, free_inodes;
    std::vector<uint16_t> group_free_blocks, group_free_inodes;
};

uint32_t group_count(const bytes& v) {
    const uint32_t blocks = le32(v, 1024 + 4), first = le32(v, 1024 + 20), per = le32(v, 1024 + 32);
    return (blocks - first + per - 1) / per;
}

counts read_counts(const bytes& v) {
    counts c{le32(v, 1024 + 12), le32(v, 1024 + 16), {}, {}};
    for (uint32_t g = 0; g < group_count(v); ++g) {
        c.group_free_blocks.push_back(le16(v, 2048 + 32 * g + 12));
        c.group_free_inodes.push_back(le16(v, 2048 + 32 * g + 14));
    }
    return c;
}

// Both bitmaps of every group, one after the other.
bytes read_bitmaps(const bytes& v) {
    bytes maps;
    for (uint32_t g = 0; g < group_count(v); ++g) {
        for (const size_t field : {0, 4}) {
            const size_t at = static_cast<size_t>(le32(v, 2048 + 32 * g + field)) * 1024;
            maps.insert(maps.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + 1024));
        }
    }
    return maps;
}

uint16_t s_state(const bytes& v) { return le16(v, 1024 + 58); }

// Runs a shell command on a copy of the volume; returns its output, and its
// exit status through *status.
std::string on_image(const bytes& v, const std::string& command, int* status = nullptr,
                     bytes* changed = nullptr, bool with_errors = true) {
    temp_dir dir;
    const std::string image = dir.file("v.img");
    test::write_bytes(image, v);
    std::string out;
    FILE* pipe = popen((command + " '" + image + (with_errors ? "' 2>&1" : "' 2>/dev/null")).c_str(), "r");
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int raw = pclose(pipe);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (changed) *changed = test::read_bytes(image);
    return out;
}

void expect_fsck_clean(const bytes& v) {
    int status = 0;
    const std::string out = on_image(v, "e2fsck -fn", &status);
    EXPECT_EQ(status, 0) << out;
}

std::string debugfs(const bytes& v, const std::string& request, bool with_errors = true) {
    return on_image(v, "debugfs -R '" + request + "'", nullptr, nullptr, with_errors);
}

// "Mode:  0644", "User:  1000", "Group:   100", "Links: 1" of debugfs stat.
long stat_field(const bytes& v, const std::string& path, const std::string& field) {
    const std::string out = debugfs(v, "stat " + path);
    const size_t at = out.find(field + ":");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << field << " in stat " << path << ":\n" << out;
        return -1;
    }
    return std::strtol(out.c_str() + at + field.size() + 1, nullptr, field == "Mode" ? 8 : 10);
}

bool exists(const bytes& v, const std::string& path) {
    return debugfs(v, "stat " + path).find("File not found") == std::string::npos;
}

// Host files for debugfs to write in.
struct host_files {
    temp_dir dir;
    std::string make(const std::string& name, size_t size) {
        bytes b(size);
        uint32_t x = static_cast<uint32_t>(size) * 2654435761u + 7;
        for (auto& c : b) {
            x = x * 1103515245u + 12345u;
            c = static_cast<uint8_t>((x >> 16) | 1);  // no zero block: debugfs keeps no holes
        }
        test::write_bytes(dir.file(name), b);
        return dir.file(name);
    }
};

// One run of the program: the volume opened, the path resolved and the
// command dispatched as the front end does it.
struct write_run {
    test::mounted_volume m;
    int status = 0;

    // paths: one, or several separated by spaces. answers: with them the
    // run is not quiet and answers the question with them.
    write_run(const bytes& volume, int16_t action, const std::string& paths,
              const std::vector<std::string>& options = {}, bool write_protected = false,
              const std::optional<std::deque<int>>& answers = std::nullopt)
        : m(mount_volume(volume, true, false)) {
        m.plat->disks.at(0x80).write_protected = write_protected;
        run_settings& s = m.ctx->settings;
        s.operating_mode = MODE_WRITE;
        s.write_action = action;
        s.quiet = answers ? 0 : 1;
        if (answers) m.plat->answers = *answers;
        std::istringstream words(paths);
        for (std::string path; words >> path;) s.linux_paths.push_back(path);
        s.source_name = s.linux_paths.front();
        s.have_source = true;
        s.args = {"xtls", "-WRITE"};
        if (action == WRITE_DELETE) s.args.push_back("-del");
        s.args.insert(s.args.end(), options.begin(), options.end());
        s.args.insert(s.args.end(), s.linux_paths.begin(), s.linux_paths.end());
        try {
            status = open_and_dispatch(*m.ctx);
        } catch (const process_exit& e) {
            status = e.status;
        }
    }
    bytes volume() const { return m.volume_bytes(); }
    const std::string& out() const { return m.plat->stdout_text; }
    int flushes() const { return m.plat->disks.at(0x80).flushes; }
};

// --- change ---

TEST(ChangeCommand, ModeOwnerGroupAndTypeBits) {
    const bytes v = make_volume(2048, OLD,
                                "mkdir d\nwrite /dev/null f\nwrite /dev/null g\nmknod dev c 1 3\n"
                                "sif f uid 1000\nsif f gid 100\n");
    struct step {
        std::string path;
        std::vector<std::string> options;
        long mode, uid, gid;
    } steps[] = {
        {"/d", {"-f755"}, 040755, 0, 0},
        {"/f", {"-f644"}, 0100644, 1000, 100},
        {"/g", {"-f4755", "-u12", "-g34"}, 0104755, 12, 34},
        {"/f", {"-g7"}, 0100644, 1000, 7},                   // only what is given changes
        {"/dev", {"-f600", "-u0"}, 020600, 0, 0},            // devices too
        {"/f", {"-f1", "-u65535", "-f0640"}, 0100640, 65535, 7},  // the later -f wins
    };
    bytes now = v;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.path);
        const write_run r(now, WRITE_CHANGE, st.path, st.options);
        ASSERT_EQ(r.status, 0) << r.out();
        EXPECT_EQ(r.out(), "");
        EXPECT_GE(r.flushes(), 1);
        now = r.volume();
        EXPECT_EQ(stat_field(now, st.path, "Mode"), st.mode & 07777);
        EXPECT_EQ(stat_field(now, st.path, "User"), st.uid);
        EXPECT_EQ(stat_field(now, st.path, "Group"), st.gid);
        // Inodes only: the superblock stays clean and the counts stay.
        EXPECT_EQ(s_state(now), 1);
        EXPECT_EQ(read_counts(now).free_blocks, read_counts(v).free_blocks);
        expect_fsck_clean(now);
    }
    // The type bits are kept: d is still a directory, dev still a device.
    EXPECT_NE(debugfs(now, "stat /d").find("Type: directory"), std::string::npos);
    EXPECT_NE(debugfs(now, "stat /dev").find("Type: character special"), std::string::npos);
}

TEST(ChangeCommand, WildcardChangesEveryMatchButNotDotEntries) {
    const bytes v = make_volume(2048, OLD,
                                "mkdir d\ncd d\nwrite /dev/null a.txt\nwrite /dev/null b.txt\n"
                                "write /dev/null c.dat\nmkdir sub\n");
    const long root_mode = stat_field(v, "/", "Mode");
    const long d_mode = stat_field(v, "/d", "Mode");

    const write_run all(v, WRITE_CHANGE, "/d/*", {"-f600"});
    ASSERT_EQ(all.status, 0) << all.out();
    const bytes now = all.volume();
    for (const char* name : {"/d/a.txt", "/d/b.txt", "/d/c.dat", "/d/sub"})
        EXPECT_EQ(stat_field(now, name, "Mode"), 0600) << name;
    EXPECT_EQ(stat_field(now, "/", "Mode"), root_mode);
    EXPECT_EQ(stat_field(now, "/d", "Mode"), d_mode);
    expect_fsck_clean(now);

    const write_run some(v, WRITE_CHANGE, "/d/*.txt", {"-u5"});
    ASSERT_EQ(some.status, 0) << some.out();
    EXPECT_EQ(stat_field(some.volume(), "/d/a.txt", "User"), 5);
    EXPECT_EQ(stat_field(some.volume(), "/d/b.txt", "User"), 5);
    EXPECT_EQ(stat_field(some.volume(), "/d/c.dat", "User"), 0);
}

// A change sets the change time, as chmod and chown do, even when the bits
// it sets are those the file has: the record is otherwise unchanged.
TEST(ChangeCommand, SetsTheChangeTimeAndNothingElse) {
    const std::string file = "write /dev/null f\nsif f uid 77\nsif f mode 0100751\n";
    bytes v = make_volume(2048, OLD, file + "sif f ctime @1000\n");
    const write_run r(v, WRITE_CHANGE, "/f", {"-f751"});
    EXPECT_EQ(r.status, 0) << r.out();
    EXPECT_NE(debugfs(r.volume(), "stat /f").find("ctime: 0x386d4380"), std::string::npos);  // the clock's now
    on_image(v, "debugfs -w -R 'sif f ctime @946684800'", nullptr, &v);
    EXPECT_EQ(r.volume(), v);
}

TEST(ChangeCommand, BadOptionLeavesTheVolumeAlone) {
    const bytes v = make_volume(2048, OLD, "write /dev/null f\nwrite /dev/null g\n");
    struct refusal {
        std::string path;
        std::vector<std::string> options;
        const char* message;
    } refusals[] = {
        {"/f", {"-f12345"}, MODE_OPTION_MESSAGE},
        {"/f", {"-f8"}, MODE_OPTION_MESSAGE},
        // A revision-0 volume keeps 16 bits of an owner.
        {"/*", {"-f644", "-u70000"}, UID_OPTION_MESSAGE_16},
        {"/f", {"-u4294967295"}, UID_OPTION_MESSAGE},
        {"/f", {"-g5x"}, GID_OPTION_MESSAGE},
    };
    for (const auto& r : refusals) {
        const write_run run(v, WRITE_CHANGE, r.path, r.options);
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out(), r.message);
        EXPECT_EQ(run.m.plat->count_requests('w'), 0u);
        EXPECT_EQ(run.volume(), v);
    }
}

TEST(WritingCommands, WriteProtectedDiskIsNoSuccess) {
    const bytes v = make_volume(2048, OLD, "write /dev/null f\n");
    const write_run change(v, WRITE_CHANGE, "/f", {"-f600"}, true);
    EXPECT_EQ(change.status, -1);
    EXPECT_NE(change.out(), "");
    EXPECT_EQ(change.volume(), v);
    const write_run del(v, WRITE_DELETE, "/f", {}, true);
    EXPECT_EQ(del.status, -1);
    EXPECT_NE(del.out(), "");
    EXPECT_EQ(del.volume(), v);
}

// --- delete ---

struct delete_case {
    std::string path;
    uint32_t blocks_freed;
};

TEST(DeleteCommand, FreesInodeAndEveryBlockWithExactCounts) {
    host_files host;
    const std::string commands =
        "write /dev/null empty\n"
        "write " + host.make("one", 1) + " one\n"
        "write " + host.make("twelve", 12 * 1024) + " twelve\n"
        "write " + host.make("thirteen", 13 * 1024) + " thirteen\n"
        "write " + host.make("double", 300 * 1024) + " double\n"
        "mknod dev b 3 1\nmknod pipe p\n"
        "symlink fast /twelve\n"
        "symlink slow /" + std::string(80, 'x') + "\n";
    const bytes v = make_volume(4096, OLD, commands);
    const delete_case cases[] = {
        {"/empty", 0},  {"/one", 1},  {"/twelve", 12}, {"/thirteen", 14},
        {"/double", 300 + 1 + 1 + 1},  // data, single, double and its one map block
        {"/dev", 0},    {"/pipe", 0}, {"/fast", 0},    {"/slow", 1},
    };
    const counts before = read_counts(v);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const write_run r(v, WRITE_DELETE, c.path);
        ASSERT_EQ(r.status, 0) << r.out();
        EXPECT_EQ(r.out(), "");
        EXPECT_GE(r.flushes(), 1);
        const bytes now = r.volume();
        const counts after = read_counts(now);
        EXPECT_EQ(after.free_blocks, before.free_blocks + c.blocks_freed);
        EXPECT_EQ(after.free_inodes, before.free_inodes + 1);
        // One group: its counts move with the superblock's.
        EXPECT_EQ(after.group_free_blocks[0], before.group_free_blocks[0] + c.blocks_freed);
        EXPECT_EQ(after.group_free_inodes[0], before.group_free_inodes[0] + 1);
        EXPECT_EQ(s_state(now), 0);
        EXPECT_FALSE(exists(now, c.path));
        // debugfs's own removal frees exactly the same bits and counts.
        bytes oracle;
        on_image(v, "debugfs -w -R 'rm " + c.path + "'", nullptr, &oracle);
        EXPECT_EQ(read_bitmaps(now), read_bitmaps(oracle));
        // e2fsck wants the not-clean state checked; -n with -f reads all.
        expect_fsck_clean(now);
    }
    // Deleting a link leaves its target alone.
    const write_run r(v, WRITE_DELETE, "/fast");
    EXPECT_TRUE(exists(r.volume(), "/twelve"));
}

// The writes and flushes of a run, each write named by what its block
// holds on the one-group volume v (1 KiB blocks): where the flushes fall
// decides what a power cut can leave.
std::vector<std::string> write_order(const write_run& r, const bytes& v, uint32_t dir_block, uint32_t map_block) {
    const uint32_t inode_table = le32(v, 2048 + 8);
    const uint32_t table_blocks = (le32(v, 1024 + 40) * 128 + 1023) / 1024;
    const drive_info& d = r.m.ctx->drive;
    std::vector<std::string> order;
    for (const auto& q : r.m.plat->requests) {
        if (q.op == 'f') order.push_back("flush");
        if (q.op != 'w') continue;
        const uint32_t lba = (static_cast<uint32_t>(q.address.cylinder) * d.heads + q.address.head) *
                                 d.sectors_per_track + q.address.sector - 1;
        const auto block = static_cast<uint32_t>((lba - d.part_start) / 2);
        std::string what = "block " + std::to_string(block);
        if (block == 1) what = "superblock";
        if (block == 2) what = "groups";
        if (block == le32(v, 2048)) what = "block bitmap";
        if (block == le32(v, 2048 + 4)) what = "inode bitmap";
        if (block >= inode_table && block < inode_table + table_blocks) what = "inode";
        if (block == dir_block) what = "directory";
        if (block == map_block) what = "map";
        order.push_back(what);
    }
    return order;
}

TEST(WritingCommands, TheFlushesFallWhereAStopLosesNothing) {
    host_files host;
    const bytes v = make_volume(1024, OLD, "mkdir d\nwrite " + host.make("f", 13 * 1024) + " d/f\n");
    const auto number = [&](const std::string& request, const std::string& after) {
        const std::string out = debugfs(v, request, false);
        const size_t at = out.find(after);
        return at == std::string::npos ? 0u
                                       : static_cast<uint32_t>(std::strtoul(out.c_str() + at + after.size(), nullptr, 10));
    };
    const uint32_t dir_block = number("bmap /d 0", "");
    const uint32_t map_block = number("stat /d/f", "(IND):");
    ASSERT_NE(dir_block, 0u);
    ASSERT_NE(map_block, 0u) << "the fixture's file has no map block";
    struct row {
        const char* label;
        int16_t action;
        std::vector<std::string> options;
        std::vector<std::string> expected;
    };
    const std::vector<row> rows = {
        // The entry goes first and is flushed: from then on no name leads to
        // the inode, which is cleared, nor to the blocks freed behind it. The
        // map block is read, not written; the directory's inode carries its
        // new times.
        {"xtrm", WRITE_DELETE, {}, {"inode", "directory", "flush", "inode", "block bitmap", "inode bitmap", "groups",
                                    "superblock", "flush"}},
        // One inode, then the flush that ends the change.
        {"xtmod", WRITE_CHANGE, {"-f600"}, {"inode", "flush"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.label);
        const write_run r(v, w.action, "/d/f", w.options);
        ASSERT_EQ(r.status, 0) << r.out();
        EXPECT_EQ(write_order(r, v, dir_block, map_block), w.expected);
        expect_fsck_clean(r.volume());
    }
}

// The directory commands' writes and flushes on the one-group volume v,
// blocks named by `names` ("new block" for any other that is not
// metadata): a new directory is whole before its entry, an entry goes
// before what it named is freed, a moved name is written before the old
// one goes.
TEST(DirectoryCommands, TheFlushesFallWhereAKillLosesNoName) {
    host_files host;
    const bytes v = make_volume(1024, OLD,
                                "mkdir d\nmkdir d/e\nmkdir g\nwrite " + host.make("f", 3000) + " d/f\n");
    const auto first_block = [&](const std::string& path) {
        return static_cast<uint32_t>(std::strtoul(debugfs(v, "bmap " + path + " 0", false).c_str(), nullptr, 10));
    };
    const uint32_t d_block = first_block("/d"), g_block = first_block("/g");
    ASSERT_NE(d_block, 0u);
    ASSERT_NE(g_block, 0u);
    struct row {
        const char* label;
        int16_t action;
        const char* paths;
        std::vector<std::string> expected;
    };
    const std::vector<row> rows = {
        // The new directory's block, bitmaps, counts, its parent's links
        // count and its inode, flushed; then its entry (the parent's inode
        // with its times, then its block).
        {"xtmkdir", WRITE_MKDIR, "/d/n",
         {"inode bitmap", "new block", "block bitmap", "groups", "inode", "inode", "superblock", "flush", "inode",
          "d", "flush"}},
        // The entry goes and is flushed; then the parent's links count, the
        // cleared inode, the bitmaps and counts.
        {"xtrmdir", WRITE_RMDIR, "/d/e",
         {"inode", "d", "flush", "inode", "inode", "block bitmap", "inode bitmap", "groups", "superblock", "flush"}},
        // The file counts the name it gains first; the new entry, flushed;
        // then the old one goes and the count is set right.
        {"xtmv, a file across", WRITE_MOVE, "/d/f /g",
         {"inode", "flush", "inode", "g", "flush", "inode", "d", "inode", "superblock", "flush"}},
        // A directory: the new parent's links count first; the new entry;
        // then the old entry, its ".." and the old parent's count.
        {"xtmv, a directory across", WRITE_MOVE, "/d/e /g",
         {"inode", "flush", "inode", "g", "flush", "inode", "d", "inode", "block " + std::to_string(first_block("/d/e")),
          "inode", "superblock", "flush"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.label);
        const write_run r(v, w.action, w.paths);
        ASSERT_EQ(r.status, 0) << r.out();
        const std::string g_name = "block " + std::to_string(g_block);
        std::vector<std::string> order;
        for (const std::string& what : write_order(r, v, d_block, 0)) {
            if (what == "directory")
                order.emplace_back("d");
            else if (what == g_name)
                order.emplace_back("g");
            else if (w.action == WRITE_MKDIR && what.starts_with("block ") &&
                     std::isdigit(static_cast<unsigned char>(what[6])))
                order.emplace_back("new block");
            else
                order.push_back(what);
        }
        EXPECT_EQ(order, w.expected);
        expect_fsck_clean(r.volume());
    }
}

TEST(DeleteCommand, FileAcrossGroupsMatchesDebugfsRemoval) {
    host_files host;
    const bytes v = make_volume(12288, OLD,
                                "write " + host.make("small", 5000) + " small\n"
                                "write " + host.make("big", 9 * 1024 * 1024) + " big\n");
    ASSERT_GE(group_count(v), 2u);
    const write_run r(v, WRITE_DELETE, "/big");
    ASSERT_EQ(r.status, 0) << r.out();
    bytes oracle;
    on_image(v, "debugfs -w -R 'rm /big'", nullptr, &oracle);
    const bytes now = r.volume();
    const counts mine = read_counts(now), theirs = read_counts(oracle);
    EXPECT_EQ(mine.free_blocks, theirs.free_blocks);
    EXPECT_EQ(mine.free_inodes, theirs.free_inodes);
    EXPECT_EQ(mine.group_free_blocks, theirs.group_free_blocks);
    EXPECT_EQ(mine.group_free_inodes, theirs.group_free_inodes);
    EXPECT_GT(mine.group_free_blocks[1], read_counts(v).group_free_blocks[1]);
    EXPECT_EQ(read_bitmaps(now), read_bitmaps(oracle));
    expect_fsck_clean(now);
    EXPECT_EQ(debugfs(now, "cat /small", false).size(), 5000u);
}

TEST(DeleteCommand, HardLinkRemovesOnlyTheName) {
    host_files host;
    const std::string data = host.make("data", 20 * 1024);
    const bytes v = make_volume(2048, OLD,
                                "write " + data + " file\nmkdir d\nln file d/other\nsif file links_count 2\n");
    const write_run r(v, WRITE_DELETE, "/file");
    ASSERT_EQ(r.status, 0) << r.out();
    const bytes now = r.volume();
    EXPECT_FALSE(exists(now, "/file"));
    EXPECT_EQ(stat_field(now, "/d/other", "Links"), 1);
    const bytes contents = test::read_bytes(data);
    EXPECT_EQ(debugfs(now, "cat /d/other", false), std::string(contents.begin(), contents.end()));
    EXPECT_EQ(read_bitmaps(now), read_bitmaps(v));
    EXPECT_EQ(read_counts(now).free_blocks, read_counts(v).free_blocks);
    EXPECT_EQ(read_counts(now).free_inodes, read_counts(v).free_inodes);
    expect_fsck_clean(now);

    // The last name then frees it all.
    const write_run last(now, WRITE_DELETE, "/d/other");
    ASSERT_EQ(last.status, 0) << last.out();
    EXPECT_EQ(read_counts(last.volume()).free_blocks, read_counts(v).free_blocks + 21);  // 20 data, 1 map
    expect_fsck_clean(last.volume());
}

TEST(DeleteCommand, FirstEntryOfALaterDirectoryBlock) {
    // /d holds f000 to f199 in entries of 12 bytes, 85 to a block: f083
    // begins the second block and f168 the third.
    std::string commands = "mkdir d\ncd d\n";
    char name[8];
    for (int k = 0; k < 200; ++k) {
        std::snprintf(name, sizeof name, "f%03d", k);
        commands += std::string("write /dev/null ") + name + "\n";
    }
    bytes v = make_volume(2048, OLD, commands);
    for (const char* path : {"/d/f083", "/d/f168", "/d/f084"}) {
        SCOPED_TRACE(path);
        const write_run r(v, WRITE_DELETE, path);
        ASSERT_EQ(r.status, 0) << r.out();
        v = r.volume();
        EXPECT_FALSE(exists(v, path));
        for (const char* other : {"/d/f082", "/d/f085", "/d/f167", "/d/f169", "/d/f199"})
            EXPECT_TRUE(exists(v, other)) << other;
        expect_fsck_clean(v);
    }
}

// Every match that is no directory is deleted, as rm deletes them; a
// directory among the matches is refused by itself, and a file that two
// paths name is deleted once.
TEST(DeleteCommand, WildcardDeletesEveryMatchingFile) {
    const bytes v = make_volume(2048, OLD,
                                "mkdir d\ncd d\nwrite /dev/null a.txt\nwrite /dev/null b.txt\n"
                                "write /dev/null c.dat\nmkdir sub.txt\n");
    const write_run r(v, WRITE_DELETE, "/d/*.txt /d/a.txt");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out(), "Cannot delete directory sub.txt\n");
    for (const char* gone : {"/d/a.txt", "/d/b.txt"}) EXPECT_FALSE(exists(r.volume(), gone)) << gone;
    for (const char* kept : {"/d/c.dat", "/d/sub.txt"}) EXPECT_TRUE(exists(r.volume(), kept)) << kept;
    EXPECT_EQ(read_counts(r.volume()).free_inodes, read_counts(v).free_inodes + 2);
    expect_fsck_clean(r.volume());
}

// The question names the files the command will delete (the first ten and
// the count of the others), then asks; only "y" or "Y" goes on.
TEST(DeleteCommand, TheQuestionNamesTheFilesAndOnlyYesGoesOn) {
    const std::string question =
        "\nXTPUT is experimental. It may destroy your files or even your disk!\n"
        "USE AT YOUR OWN RISK! XTPUT will set your filesystem to 'not clear'\n"
        "On most installations, this will cause an automatic run of fsck when\n"
        "you boot up Linux. If not, run fsck (e2fsck) manually!\n\n"
        "Do you really want to continue [Y/N] ?  ";
    const bytes v = make_volume(2048, OLD, "mkdir d\ncd d\nwrite /dev/null a.log\nwrite /dev/null b.log\n"
                                           "write /dev/null c.log\nwrite /dev/null d.txt\n");
    const std::vector<std::pair<std::deque<int>, bool>> answers = {
        {{'y'}, true}, {{'Y'}, true}, {{'n'}, false}, {{'\n'}, false}, {{'x'}, false}, {{}, false},
    };
    for (const auto& [answer, goes_on] : answers) {
        SCOPED_TRACE(answer.empty() ? -1 : answer.front());
        const write_run r(v, WRITE_DELETE, "/d/*.log", {}, false, answer);
        EXPECT_EQ(r.status, goes_on ? 0 : -1);
        EXPECT_EQ(r.out(), "Delete 3 files: /d/a.log /d/b.log /d/c.log\n" + question + (goes_on ? "\n" : ""));
        EXPECT_EQ(r.m.plat->questions_read, 1u);
        EXPECT_EQ(exists(r.volume(), "/d/b.log"), !goes_on);
        if (!goes_on) {
            EXPECT_EQ(r.volume(), v);
        }
    }

    std::string many = "mkdir d\ncd d\n";
    for (int k = 1; k <= 12; ++k) many += "write /dev/null f" + std::to_string(k + 10) + "\n";
    const write_run r(make_volume(2048, OLD, many), WRITE_DELETE, "/d/f*", {}, false, std::deque<int>{'n'});
    EXPECT_EQ(r.out(), "Delete 12 files: /d/f11 /d/f12 /d/f13 /d/f14 /d/f15 /d/f16 /d/f17 /d/f18 /d/f19 /d/f20"
                       " and 2 more\n" + question);
}

TEST(DeleteCommand, HoleInTheMapFreesTheOtherBlocks) {
    host_files host;
    bytes v = make_volume(2048, OLD, "write " + host.make("f", 14 * 1024) + " f\n");
    // Make logical block 2 a hole, its block free again, as a sparse file has it.
    const long hole = std::strtol(debugfs(v, "bmap /f 2", false).c_str(), nullptr, 10);
    ASSERT_GT(hole, 0);
    on_image(v, "debugfs -w -R 'sif /f block[2] 0'", nullptr, &v);
    on_image(v, "debugfs -w -R 'freeb " + std::to_string(hole) + "'", nullptr, &v);
    on_image(v, "debugfs -w -R 'sif /f blocks 28'", nullptr, &v);
    on_image(v, "e2fsck -fy", nullptr, &v);  // the free counts follow the bitmap
    expect_fsck_clean(v);

    const write_run r(v, WRITE_DELETE, "/f");
    ASSERT_EQ(r.status, 0) << r.out();
    EXPECT_EQ(read_counts(r.volume()).free_blocks, read_counts(v).free_blocks + 14);  // 13 data, 1 map
    expect_fsck_clean(r.volume());
}

TEST(DeleteCommand, RefusalsLeaveTheVolumeAlone) {
    host_files host;
    const bytes v = make_volume(2048, OLD,
                                "mkdir d\nwrite " + host.make("f", 30 * 1024) + " f\n"
                                "write " + host.make("bad", 20 * 1024) + " bad\n"
                                "sif bad block[3] 999999\n"
                                "write " + host.make("meta", 5 * 1024) + " meta\n"
                                "sif meta block[1] 3\n");
    struct refusal {
        std::string path;
        const char* message;  // nullptr: only that it says something
    } refusals[] = {
        {"/d", "Cannot delete directory d\n"},
        {"/nope", nullptr},
        {"/d/", nullptr},
        {"/bad", nullptr},   // a block number outside the volume
        {"/meta", nullptr},  // a map naming the group descriptors
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        const write_run run(v, WRITE_DELETE, r.path);
        EXPECT_EQ(run.status, -1);
        if (r.message) {
            EXPECT_EQ(run.out(), r.message);
        }
        EXPECT_NE(run.out(), "");
        EXPECT_EQ(run.m.plat->count_requests('w'), 0u);
        EXPECT_EQ(run.volume(), v);
    }
}

// --- extent trees ---

// An extent-mapped file /f of 600 blocks with every other one of its first
// 400 punched out (a tree with leaf blocks under an index in the inode),
// blocks allocated but never written past its end, and /g beside it.
bytes extent_volume(host_files& host) {
    std::string commands = "write " + host.make("f", 600 * 1024) + " f\nwrite " + host.make("g", 3000) + " g\n";
    for (int k = 1; k < 400; k += 2) commands += "punch f " + std::to_string(k) + " " + std::to_string(k) + "\n";
    commands += "fallocate f 700 760\n";
    return make_volume(4096, "-b 1024 -O filetype,extent,sparse_super,ext_attr", commands);
}

TEST(DeleteCommand, ExtentTreeFreedAsDebugfsRemovesIt) {
    host_files host;
    const bytes v = extent_volume(host);
    ASSERT_NE(debugfs(v, "ex /f").find(" 0/ 1 "), std::string::npos) << "the fixture's tree has no leaf";
    ASSERT_NE(debugfs(v, "ex /f").find("Uninit"), std::string::npos) << "the fixture has no unwritten extent";
    expect_fsck_clean(v);
    const write_run r(v, WRITE_DELETE, "/f");
    ASSERT_EQ(r.status, 0) << r.out();
    bytes oracle;
    on_image(v, "debugfs -w -R 'rm /f'", nullptr, &oracle);
    const bytes now = r.volume();
    EXPECT_EQ(read_counts(now).free_blocks, read_counts(oracle).free_blocks);
    EXPECT_EQ(read_counts(now).group_free_blocks, read_counts(oracle).group_free_blocks);
    EXPECT_EQ(read_counts(now).free_inodes, read_counts(oracle).free_inodes);
    EXPECT_EQ(read_bitmaps(now), read_bitmaps(oracle));
    expect_fsck_clean(now);
}

TEST(DeleteCommand, DamagedExtentTreeRefusedBeforeAnyChange) {
    host_files host;
    const bytes v = extent_volume(host);
    // The first leaf block and the data blocks of its first two extents.
    const std::string tree = debugfs(v, "ex /f", false);
    uint32_t leaf = 0, first = 0, second = 0;
    {
        std::istringstream lines(tree);
        std::string line;
        while (std::getline(lines, line)) {
            // " 0/ 1   1/  2     0 -   165  1619   166": level/depth, entry/of,
            // logical start - end, physical start.
            std::istringstream f(line);
            std::string level, entry, dash;
            uint32_t depth = 0, of = 0, logical = 0, end = 0, physical = 0;
            if (!(f >> level >> depth >> entry >> of >> logical >> dash >> end >> physical)) continue;
            if (level == "0/" && leaf == 0) leaf = physical;
            if (level == "1/" && first == 0) first = physical;
            else if (level == "1/" && second == 0) second = physical;
        }
    }
    ASSERT_TRUE(leaf && first && second) << tree;
    struct damage {
        const char* what;
        std::function<void(bytes&)> make;
        std::string message;
    };
    const damage damages[] = {
        {"two extents name one block",
         [&](bytes& d) { put_le32(d.data() + static_cast<size_t>(leaf) * 1024 + 12 + 12 + 8, first); },
         "Extent tree of inode 12 is damaged: a block named twice (volume damaged)\n"},
        {"a block the bitmap calls free",
         [&](bytes& d) { on_image(bytes(d), "debugfs -w -R 'freeb " + std::to_string(second) + "'", nullptr, &d); },
         "Block " + std::to_string(second) + " of inode 12 is marked free (volume damaged)\n"},
    };
    for (const damage& d : damages) {
        SCOPED_TRACE(d.what);
        bytes damaged = v;
        d.make(damaged);
        ASSERT_NE(damaged, v);
        const write_run run(damaged, WRITE_DELETE, "/f");
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out(), d.message);
        EXPECT_EQ(run.m.plat->count_requests('w'), 0u);
        EXPECT_EQ(run.volume(), damaged);
    }
}

}  // namespace
}  // namespace xtls
