// The read command over real volumes: contents to standard output and to DOS
// files, the overwrite question, wildcard matches, and every failure message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "dir/resolve_path.h"
#include "ext2/inode_table.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::make_volume;
using test::mount_volume;
using test::temp_dir;
using bytes = std::vector<uint8_t>;

// Bytes that are not all alike, with line feeds and zeros among them.
bytes pattern_bytes(size_t size, uint32_t seed) {
    bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// The scripted machine, with every low-level write logged, a switch that
// makes writes fail outright, and disk reads that start failing on cue.
struct logging_platform : scripted_platform {
    std::vector<std::pair<int, size_t>> writes;  // handle, length asked
    bool writes_fail = false;
    long reads_before_failure = -1;  // reads that still succeed; -1: no limit
    bool reads_fail_after_a_write = false;

    long write_file(int handle, const uint8_t* buffer, size_t length) override {
        writes.emplace_back(handle, length);
        if (reads_fail_after_a_write) reads_before_failure = 0;
        if (writes_fail) return -1;
        return scripted_platform::write_file(handle, buffer, length);
    }
    uint8_t bios_read(uint8_t drive, chs_address address, uint8_t count, uint8_t* buffer) override {
        if (reads_before_failure == 0) {
            requests.push_back({'r', drive, address, count, BIOS_IO_ERROR});
            return BIOS_IO_ERROR;
        }
        if (reads_before_failure > 0) --reads_before_failure;
        return scripted_platform::bios_read(drive, address, count, buffer);
    }
};

// One read command on a volume, run as the front end runs it: the path is
// resolved in MODE_READ and copy_out takes the first match.
struct read_run {
    logging_platform plat;
    run_context ctx{plat};

    explicit read_run(const bytes& volume, bool hard_disk = true) {
        const test::mounted_volume m = mount_volume(volume, hard_disk);
        plat.disks = m.plat->disks;
        ctx.drive = m.ctx->drive;
        ctx.volume = m.ctx->volume;
    }
    // The read command only reads the volume.
    ~read_run() { EXPECT_EQ(plat.count_requests('w'), 0u); }

    int run(const std::string& path, const std::string& target = "STDOUT", bool quiet = false,
            const std::function<void()>& before_copy = {}) {
        run_settings& s = ctx.settings;
        s.operating_mode = MODE_READ;
        s.quiet = quiet ? 1 : 0;
        s.source_name = path;
        s.path_copy = path;
        s.same_name = target == ".";
        s.target_name = s.same_name ? path : target;
        try {
            std::string scratch = path;
            const uint32_t n = resolve_path(ctx, scratch, s.matched_name);
            if (n == 0) return -1;
            if (before_copy) before_copy();
            return copy_out(ctx, n);
        } catch (const process_exit& e) {
            return e.status;
        }
    }
    const bytes& file(const std::string& name) { return plat.files.at(name); }
    std::vector<size_t> write_lengths() const {
        std::vector<size_t> lengths;
        for (const auto& w : plat.writes) lengths.push_back(w.second);
        return lengths;
    }
};

constexpr size_t PIECE = 48 * 1024;

// File sizes of the shared volume.
constexpr size_t SMALL = 5000;
constexpr size_t TWO_PIECES = PIECE + 3000;
constexpr size_t BIG = 300000;  // reaches the double-indirect map

class CopyOut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_dir host;
        contents_ = {
            {"small", pattern_bytes(SMALL, 1)},        {"two_pieces", pattern_bytes(TWO_PIECES, 2)},
            {"exact48", pattern_bytes(PIECE, 3)},      {"empty", {}},
            {"big", pattern_bytes(BIG, 4)},            {"a.txt", pattern_bytes(700, 5)},
            {"b.txt", pattern_bytes(1024, 6)},         {"c.txt", pattern_bytes(2049, 7)},
            {"zz_yy", pattern_bytes(10, 8)},
        };
        // A file with a hole of several blocks between two written pieces.
        bytes sparse(200000, 0);
        std::fill(sparse.begin(), sparse.begin() + 3000, uint8_t{'s'});
        std::fill(sparse.begin() + 150000, sparse.begin() + 150010, uint8_t{'t'});
        contents_["sparse"] = sparse;
        for (const auto& [name, data] : contents_) test::write_bytes(host.file(name), data);
        std::string commands;
        for (const char* name : {"small", "two_pieces", "exact48", "empty", "big", "sparse"})
            commands += "write " + host.file(name) + " " + name + "\n";
        commands +=
            "mkdir d\ncd d\n"
            "write " + host.file("a.txt") + " a.txt\n"
            "mkdir sub\n"
            "write " + host.file("b.txt") + " b.txt\n"
            "mknod dev c 1 3\n"
            "symlink lnk /small\n"
            "write " + host.file("zz_yy") + " zz_yy\n"
            "write " + host.file("c.txt") + " c.txt\n"
            "cd /\n"
            // A directory whose first entry is a link; another leads to a
            // directory, a third to a wildcard whose first match is a link.
            "mkdir e\ncd e\n"
            "symlink alink ../small\n"
            "write " + host.file("b.txt") + " b.txt\n"
            "symlink dlink /d\n"
            "symlink wlink /d/l*\n"
            "cd /\n"
            "symlink lnk_top d/a.txt\n"
            "mkdir s\n"
            "write " + host.file("small") + " s/STDOUT\n";
        volume_ = make_volume(1024, "-r 0 -b 1024 -O none", commands);
    }
    static const bytes& content(const std::string& name) { return contents_.at(name); }
    static std::string text(const std::string& name) {
        const bytes& b = contents_.at(name);
        return std::string(b.begin(), b.end());
    }
    static bytes volume_;
    static std::map<std::string, bytes> contents_;
};
bytes CopyOut::volume_;
std::map<std::string, bytes> CopyOut::contents_;

TEST_F(CopyOut, ContentsReachStandardOutputAndFilesUnchanged) {
    struct {
        const char* path;
        const char* content;
    } files[] = {{"/small", "small"}, {"/two_pieces", "two_pieces"}, {"/big", "big"},
                 {"/sparse", "sparse"}, {"/lnk_top", "a.txt"}, {"/d/a.txt", "a.txt"}};
    for (const bool hard_disk : {true, false}) {
        for (const auto& f : files) {
            SCOPED_TRACE(std::string(f.path) + (hard_disk ? " hard disk" : " diskette"));
            {
                read_run r(volume_, hard_disk);
                EXPECT_EQ(r.run(f.path), 0);
                const std::string prefix = f.path == std::string("/lnk_top") ? "SYMLINK found -> d/a.txt\n" : "";
                EXPECT_EQ(r.plat.stdout_text, prefix + text(f.content));
                EXPECT_TRUE(r.plat.files.empty());
            }
            {
                // "stdout" in other letters is an ordinary DOS name.
                read_run r(volume_, hard_disk);
                EXPECT_EQ(r.run(f.path, "stdout"), 0);
                EXPECT_EQ(r.file("stdout"), content(f.content));
            }
        }
    }
}

TEST_F(CopyOut, OnePieceIsOneWrite) {
    struct {
        const char* path;
        std::vector<size_t> writes;
    } cases[] = {
        {"/empty", {}},                // an empty file is created, nothing written
        {"/exact48", {PIECE}},         // then the next read returns 0
        {"/two_pieces", {PIECE, 3000}},
        {"/big", {PIECE, PIECE, PIECE, PIECE, PIECE, PIECE, BIG - 6 * PIECE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        read_run r(volume_);
        EXPECT_EQ(r.run(c.path, "OUT.BIN"), 0);
        EXPECT_EQ(r.write_lengths(), c.writes);
        EXPECT_EQ(r.file("OUT.BIN").size(), std::accumulate(c.writes.begin(), c.writes.end(), size_t{0}));
        EXPECT_EQ(r.plat.stdout_text, "");
    }
}

TEST_F(CopyOut, OverwriteQuestion) {
    const std::string question = "File 'OUT' exists, overwrite? [Y/N]  ";
    const std::string refusal = "Could not copy file '/small' to 'OUT'\n";
    struct {
        const char* name;
        std::vector<int> answers;
        bool quiet;
        int status;
        std::string output;
        size_t questions;
    } cases[] = {
        {"y", {'y'}, false, 0, question, 1},
        {"Y", {'Y'}, false, 0, question, 1},
        {"n", {'n'}, false, -1, question + refusal, 1},
        {"line feed", {'\n'}, false, -1, question + refusal, 1},
        {"end of input", {}, false, -1, question + refusal, 1},
        {"-q", {}, true, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        read_run r(volume_);
        r.plat.files["OUT"] = bytes{'o', 'l', 'd'};
        r.plat.answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(r.run("/small", "OUT", c.quiet), c.status);
        EXPECT_EQ(r.plat.stdout_text, c.output);
        EXPECT_EQ(r.plat.questions_read, c.questions);
        const bytes old{'o', 'l', 'd'};
        EXPECT_EQ(r.file("OUT"), c.status == 0 ? content("small") : old);
    }
}

TEST_F(CopyOut, NoQuestionForANewFile) {
    read_run r(volume_);
    EXPECT_EQ(r.run("/small", "NEW"), 0);
    EXPECT_EQ(r.plat.questions_read, 0u);
    EXPECT_EQ(r.file("NEW"), content("small"));
}

TEST_F(CopyOut, WildcardWithSameNameCopiesEveryFileAndPassesOverTheRest) {
    read_run r(volume_);
    EXPECT_EQ(r.run("/d/*", "."), 0);
    // "." and ".." are never taken; the subdirectory and the device are
    // passed over with their messages; the link is followed and the DOS file
    // named after its entry.
    EXPECT_EQ(r.plat.stdout_text,
              "/d/sub is a directory, cannot be read or deleted\n"
              "/d/dev is a block or character device, cannot be read or deleted\n"
              "SYMLINK found -> /small\n");
    EXPECT_EQ(r.plat.files.size(), 5u);
    EXPECT_EQ(r.file("a.txt"), content("a.txt"));
    EXPECT_EQ(r.file("b.txt"), content("b.txt"));
    EXPECT_EQ(r.file("c.txt"), content("c.txt"));
    EXPECT_EQ(r.file("lnk"), content("small"));
    EXPECT_EQ(r.file("zz_yy"), content("zz_yy"));
}

TEST_F(CopyOut, AWildcardsFirstMatchGetsTheChecksOfEveryMatch) {
    // The first match is a link: followed here, and the other matches are
    // still copied or passed over in turn.
    read_run r(volume_);
    EXPECT_EQ(r.run("/e/*", "."), 0);
    EXPECT_EQ(r.plat.stdout_text,
              "SYMLINK found -> ../small\n"
              "SYMLINK found -> /d\n"
              "/e/dlink is a directory, cannot be read or deleted\n"
              "SYMLINK found -> /d/l*\n"
              "SYMLINK found -> /small\n");
    EXPECT_EQ(r.plat.files.size(), 3u);
    EXPECT_EQ(r.file("alink"), content("small"));
    EXPECT_EQ(r.file("b.txt"), content("b.txt"));
    EXPECT_EQ(r.file("wlink"), content("small"));

    // A first match that leads to a directory is passed over as a later one
    // is; a run in which every match is passed over copies nothing and fails.
    read_run none(volume_);
    EXPECT_EQ(none.run("/e/d*", "."), -1);
    EXPECT_EQ(none.plat.stdout_text,
              "SYMLINK found -> /d\n/e/dlink is a directory, cannot be read or deleted\n");
    EXPECT_TRUE(none.plat.files.empty());
}

TEST_F(CopyOut, SameNameSTDOUTGoesToStandardOutput) {
    read_run r(volume_);
    EXPECT_EQ(r.run("/s/STDOUT", "."), 0);
    EXPECT_EQ(r.plat.stdout_text, text("small"));
    EXPECT_TRUE(r.plat.files.empty());
}

TEST_F(CopyOut, WildcardToOneFileAsksForEveryFurtherMatch) {
    read_run r(volume_);
    r.plat.answers = {'y', 'y'};
    EXPECT_EQ(r.run("/d/*.txt", "OUT"), 0);
    const std::string question = "File 'OUT' exists, overwrite? [Y/N]  ";
    EXPECT_EQ(r.plat.stdout_text, question + question);
    EXPECT_EQ(r.file("OUT"), content("c.txt"));
}

TEST_F(CopyOut, RefusingALaterOverwriteKeepsEarlierFiles) {
    read_run r(volume_);
    r.plat.files["b.txt"] = {'k'};
    r.plat.answers = {'n'};
    EXPECT_EQ(r.run("/d/*.txt", "."), -1);
    EXPECT_EQ(r.plat.stdout_text,
              "File 'b.txt' exists, overwrite? [Y/N]  Could not copy file '/d/*.txt' to 'b.txt'\n");
    EXPECT_EQ(r.file("a.txt"), content("a.txt"));
    EXPECT_EQ(r.file("b.txt"), bytes{'k'});
    EXPECT_EQ(r.plat.files.count("c.txt"), 0u);
}

TEST_F(CopyOut, ANameThatIsAPathIsNeverUsed) {
    // A damaged directory: the entry "zz_yy" renamed "zz/yy" in place.
    bytes volume = volume_;
    const std::string old_name = "zz_yy";
    auto at = std::search(volume.begin(), volume.end(), old_name.begin(), old_name.end());
    ASSERT_NE(at, volume.end());
    at[2] = '/';
    read_run r(volume);
    EXPECT_EQ(r.run("/d/*", "."), 0);
    EXPECT_EQ(r.plat.stdout_text,
              "/d/sub is a directory, cannot be read or deleted\n"
              "/d/dev is a block or character device, cannot be read or deleted\n"
              "SYMLINK found -> /small\n"
              "Cannot use the Linux name 'zz/yy' as a file name, not copied\n");
    EXPECT_EQ(r.plat.files.size(), 4u);
    EXPECT_EQ(r.plat.files.count("zz/yy") + r.plat.files.count("zz_yy"), 0u);
    EXPECT_EQ(r.file("c.txt"), content("c.txt"));
}

TEST_F(CopyOut, ANameTheHostCannotHoldIsPassedOverAndTheRestCopied) {
    read_run r(volume_);
    r.plat.unholdable = {{"b.txt", "the host's rule"}};
    EXPECT_EQ(r.run("/d/*.txt", "."), 0);
    EXPECT_EQ(r.plat.stdout_text, "Cannot copy 'b.txt' under that name: the host's rule, not copied\n");
    EXPECT_EQ(r.file("a.txt"), content("a.txt"));
    EXPECT_EQ(r.plat.files.count("b.txt"), 0u);
    EXPECT_EQ(r.file("c.txt"), content("c.txt"));

    // The only file named: nothing copied, the run fails.
    read_run only(volume_);
    only.plat.unholdable = {{"a.txt", "rule"}};
    EXPECT_EQ(only.run("/d/a.txt", "."), -1);
    EXPECT_TRUE(only.plat.files.empty());

    // A DOS file the user names is the host's to refuse, not the copy's.
    read_run named(volume_);
    named.plat.unholdable = {{"a.txt", "rule"}};
    EXPECT_EQ(named.run("/d/b.txt", "a.txt"), 0);
    EXPECT_EQ(named.file("a.txt"), content("b.txt"));
}

TEST_F(CopyOut, WriteFailures) {
    struct {
        const char* name;
        const char* target;
        long file_space;
        long stdout_space;
        bool writes_fail;
        std::string message;
    } cases[] = {
        {"first piece short", "OUT", 1000, -1, false,
         "Error Writing DOS File OUT  written 1000 Byte  should write 49152 Byte - Probably disk full\n"},
        {"second piece short", "OUT", PIECE + 10, -1, false,
         "Error Writing DOS File OUT  written 10 Byte  should write 3000 Byte - Probably disk full\n"},
        {"write refused", "OUT", -1, -1, true,
         "Error Writing DOS File OUT  written 0 Byte  should write 49152 Byte - Probably disk full\n"},
        {"standard output full", "STDOUT", -1, 100, false,
         text("two_pieces").substr(0, 100) +
             "Error Writing DOS File STDOUT  written 100 Byte  should write 49152 Byte - Probably disk full\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        read_run r(volume_);
        r.plat.file_space = c.file_space;
        r.plat.stdout_space = c.stdout_space;
        r.plat.writes_fail = c.writes_fail;
        EXPECT_EQ(r.run("/two_pieces", c.target), -1);
        EXPECT_EQ(r.plat.stdout_text, c.message);
    }
}

TEST_F(CopyOut, CreateFailure) {
    read_run r(volume_);
    r.plat.create_fails = true;
    EXPECT_EQ(r.run("/small", "X:BAD"), -1);
    EXPECT_EQ(r.plat.stdout_text,
              "Error creating long filename\nProblem opening second argument file (DOS file) /small X:BAD\n");
}

TEST_F(CopyOut, ReadFailuresEndTheRun) {
    {
        SCOPED_TRACE("the first read of the file");
        read_run r(volume_);
        // The inode still loads; the contents do not.
        EXPECT_EQ(r.run("/small", "OUT", false, [&] { r.plat.reads_before_failure = 1; }), -1);
        const std::string& out = r.plat.stdout_text;
        EXPECT_TRUE(out.ends_with("Disk problem in read_inode.\nError Reading Inode\n")) << out;
        EXPECT_TRUE(r.file("OUT").empty());
        EXPECT_TRUE(r.plat.writes.empty());
    }
    {
        SCOPED_TRACE("a later read");
        read_run r(volume_);
        // The second piece needs a run of its own from the disk.
        r.plat.reads_fail_after_a_write = true;
        EXPECT_EQ(r.run("/big", "OUT"), -1);
        const std::string& out = r.plat.stdout_text;
        EXPECT_TRUE(out.ends_with("Disk problem in read_inode.\nError Reading 2\n")) << out;
        // What was written stays.
        EXPECT_EQ(r.file("OUT"), bytes(content("big").begin(), content("big").begin() + PIECE));
    }
}

// A DOS file keeps the holes of the Linux file: they are passed over, not
// written, and the size is set at the end for the hole there. Where the
// file cannot be passed over (a pipe), the zeros are written.
TEST_F(CopyOut, ADosFileKeepsTheHoles) {
    {
        read_run r(volume_);
        EXPECT_EQ(r.run("/sparse", "OUT.BIN"), 0);
        EXPECT_EQ(r.file("OUT.BIN"), content("sparse"));
        // Data in blocks 0-2 and 146; the holes between and behind them.
        EXPECT_EQ(r.write_lengths(), (std::vector<size_t>{3 * 1024, 1024}));
        EXPECT_EQ(r.plat.skipped_in_files, (std::vector<uint64_t>{143 * 1024, 200000 - 147 * 1024}));
    }
    {
        read_run r(volume_);
        r.plat.files_seek = false;
        EXPECT_EQ(r.run("/sparse", "OUT.BIN"), 0);
        EXPECT_EQ(r.file("OUT.BIN"), content("sparse"));
        EXPECT_TRUE(r.plat.skipped_in_files.empty());
    }
}

TEST_F(CopyOut, TheSparseFileHasHoles) {
    // Guards the sparse case above: the volume really holds holes.
    read_run r(volume_);
    std::string path = "/sparse";
    r.ctx.settings.operating_mode = MODE_READ;
    const uint32_t n = resolve_path(r.ctx, path, r.ctx.settings.matched_name);
    ASSERT_NE(n, 0u);
    const ext2_inode* inode = load_inode(r.ctx, n);
    ASSERT_NE(inode, nullptr);
    EXPECT_LT(inode->i_blocks * 512u, inode->i_size / 2);
}

}  // namespace
}  // namespace xtls
