// Writes that lose nothing, on the scripted platform: a stop requested at
// every request of xtput, xtrm and xtmod either has the change undone or
// lets it complete, and e2fsck finds the volume clean either way; a disk the
// running system uses is refused before any write; file contents alone on
// standard output; several paths for xtmod and xtrm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/held_change.h"
#include "ext2/records.h"
#include "frontend/command_line.h"
#include "image_fixture.h"
#include "whole_run.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

using bytes = std::vector<uint8_t>;
using args_t = std::vector<std::string>;

constexpr const char* OLD = "-r 0 -b 1024 -O none";
const std::string MOUNTED =
    "Writing refused: the disk is mounted or in use by the running system - unmount it first\n";

bytes pattern_bytes(size_t n) {
    bytes b(n);
    uint32_t x = 7;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whole runs under the family's names.
struct machine : test::scripted_machine {
    using scripted_machine::scripted_machine;
    int run(const args_t& args) { return run_argv(args); }

    bool present(const std::string& path) const { return debugfs("stat " + path).find("Inode:") != std::string::npos; }

    size_t writes() const { return plat.count_requests('w'); }
};

const bytes& full_directory_volume() {
    // Four long names fill the only block of /d: the new entry needs a new one.
    static const bytes volume = [] {
        std::string commands = "mkdir d\n";
        for (const char c : {'a', 'b', 'c'}) commands += "write /dev/null d/" + std::string(241, c) + "\n";
        commands += "write /dev/null d/" + std::string(232, 'z') + "\n";
        return test::make_volume(2048, OLD, commands);
    }();
    return volume;
}

const bytes& small_volume() {
    static const bytes volume = [] {
        test::temp_dir host;
        test::write_bytes(host.file("old"), pattern_bytes(300 * 1024));
        return test::make_volume(2048, OLD, "mkdir d\nwrite " + host.file("old") + " d/old\nwrite " +
                                                host.file("old") + " d/keep\nln d/keep d/second\nsif d/keep links_count 2\n");
    }();
    return volume;
}

// Runs the command once to count its requests, then once for every request
// number with a stop requested there. Each run ends in one of two ways: the
// change undone (status -1, "nothing was changed") or completed (status -1,
// "the change was completed"), checked by the caller's two judges; e2fsck
// finds nothing either way. Both ways occur, undone ones first.
template <typename Undone, typename Completed>
void stop_at_every_request(const bytes& volume, const args_t& args, const bytes& source, Undone undone,
                           Completed completed) {
    machine clean(volume);
    clean.plat.files["SRC.BIN"] = source;
    ASSERT_EQ(clean.run(args), 0) << clean.plat.stdout_text;
    const size_t requests = clean.plat.requests.size();
    int undone_runs = 0;
    int completed_runs = 0;
    for (size_t k = 0; k <= requests; ++k) {
        SCOPED_TRACE("stop at request " + std::to_string(k));
        machine m(volume);
        m.plat.files["SRC.BIN"] = source;
        m.plat.interrupt_at_request = k;
        const int status = m.run(args);
        EXPECT_FALSE(m.plat.holding_interruptions);
        if (!m.plat.stop_noted) {
            // Requested before the change began: a real stop ends the run
            // there, which the scripted one does not play; the run completed.
            EXPECT_EQ(status, 0);
            EXPECT_EQ(undone_runs + completed_runs, 0) << "a stop before the change came after one during it";
            continue;
        }
        EXPECT_EQ(status, -1);
        EXPECT_EQ(m.fsck(), "");
        if (ends_with(m.plat.stdout_text, STOPPED_NOTHING_CHANGED)) {
            EXPECT_EQ(completed_runs, 0) << "an undone run after a completed one";
            ++undone_runs;
            undone(m);
        } else {
            EXPECT_TRUE(ends_with(m.plat.stdout_text, STOPPED_CHANGE_COMPLETED)) << m.plat.stdout_text;
            ++completed_runs;
            completed(m);
        }
    }
    EXPECT_GT(undone_runs, 0);
    EXPECT_GT(completed_runs, 0);
}

TEST(SafeWrites, XtputStoppedAtEveryRequestIsUndoneOrCompleted) {
    struct fixture {
        const char* label;
        const bytes& volume;
        size_t size;
    };
    const std::vector<fixture> fixtures = {
        {"a file with a map block", small_volume(), 80 * 1024},
        {"an entry that grows the directory", full_directory_volume(), 3000},
    };
    for (const fixture& f : fixtures) {
        SCOPED_TRACE(f.label);
        const bytes source = pattern_bytes(f.size);
        machine before(f.volume);
        const std::string counts_before = before.debugfs("stats");
        stop_at_every_request(
            f.volume, {"xtput", "-q", "SRC.BIN", "/d/new"}, source,
            [&](machine& m) {
                EXPECT_FALSE(m.present("/d/new"));
                // Free counts, bitmaps' owners and state as before.
                const std::string now = m.debugfs("stats");
                for (const char* field : {"Free blocks:", "Free inodes:", "Filesystem state:"}) {
                    const auto line = [field](const std::string& s) { return s.substr(s.find(field), s.find('\n', s.find(field)) - s.find(field)); };
                    EXPECT_EQ(line(now), line(counts_before));
                }
            },
            [&](machine& m) {
                test::temp_dir dir;
                test::write_bytes(dir.file("v.img"), m.volume());
                test::run_shell("debugfs -R 'dump /d/new " + dir.file("out") + "' '" + dir.file("v.img") + "' 2>/dev/null");
                EXPECT_EQ(test::read_bytes(dir.file("out")), source);
            });
    }
}

TEST(SafeWrites, XtrmStoppedAtEveryRequestIsUndoneOrCompleted) {
    for (const char* path : {"/d/old", "/d/keep"}) {  // the last name, and one of two
        SCOPED_TRACE(path);
        stop_at_every_request(
            small_volume(), {"xtrm", "-q", path}, {},
            [&](machine& m) {
                EXPECT_TRUE(m.present(path));
                EXPECT_EQ(m.writes(), 0u);
            },
            [&](machine& m) { EXPECT_FALSE(m.present(path)); });
    }
}

TEST(SafeWrites, XtmodStoppedCompletesEveryMatch) {
    machine m(small_volume());
    m.plat.interrupt_at_request = 0;
    EXPECT_EQ(m.run({"xtmod", "-f600", "/d/*"}), -1);
    EXPECT_EQ(m.plat.stdout_text, STOPPED_CHANGE_COMPLETED);
    for (const char* path : {"/d/old", "/d/keep", "/d/second"})
        EXPECT_NE(m.debugfs(std::string("stat ") + path).find("Mode:  0600"), std::string::npos) << path;
    EXPECT_EQ(m.fsck(), "");
}

TEST(SafeWrites, ADiskInUseIsRefusedBeforeAnyWrite) {
    const std::vector<args_t> commands = {
        {"xtput", "-q", "SRC.BIN", "/d/new"}, {"xtrm", "-q", "/d/old"}, {"xtmod", "-f600", "/d/old"}};
    for (const args_t& args : commands) {
        machine m(small_volume());
        m.plat.files["SRC.BIN"] = pattern_bytes(10);
        m.plat.drives_in_use = {0x80};
        EXPECT_EQ(m.run(args), -1) << args[0];
        EXPECT_EQ(m.plat.stdout_text, MOUNTED) << args[0];
        EXPECT_EQ(m.writes(), 0u) << args[0];
    }
    // Another drive in use is no reason to refuse.
    machine m(small_volume());
    m.plat.drives_in_use = {0x81};
    EXPECT_EQ(m.run({"xtrm", "-q", "/d/old"}), 0);
}

TEST(SafeWrites, FileContentsAloneOnStandardOutput) {
    test::temp_dir host;
    const bytes text = pattern_bytes(5000);
    test::write_bytes(host.file("notes"), text);
    const bytes volume =
        test::make_volume(1024, OLD, "mkdir docs\nwrite " + host.file("notes") + " docs/notes.txt\nsymlink notes docs/notes.txt\n");
    machine m(volume);
    EXPECT_EQ(m.run({"xtcat", "/notes"}), 0);
    EXPECT_EQ(m.plat.stdout_text, std::string(text.begin(), text.end()));
    EXPECT_EQ(m.plat.stderr_text, "SYMLINK found -> docs/notes.txt\n");

    EXPECT_EQ(m.run({"xtcat", "/nosuch"}), -1);
    EXPECT_EQ(m.plat.stdout_text, "");
    EXPECT_EQ(m.plat.stderr_text, "Can't find 'nosuch'.\nLinux Path Invalid\n");

    // To a DOS file, and in a listing, the messages stay on standard output.
    EXPECT_EQ(m.run({"xtcat", "/notes", "OUT.TXT"}), 0);
    EXPECT_EQ(m.plat.stdout_text, "SYMLINK found -> docs/notes.txt\n");
    EXPECT_EQ(m.plat.stderr_text, "");
    EXPECT_EQ(m.plat.files["OUT.TXT"], text);
    EXPECT_EQ(m.run({"xtls", "/nosuch"}), -1);
    EXPECT_EQ(m.plat.stdout_text, "Can't find 'nosuch'.\nLinux Path Invalid\n");
}

TEST(SafeWrites, XtmodAndXtrmWorkOnEveryPath) {
    const bytes volume = test::make_volume(1024, OLD, "mkdir d\nwrite /dev/null d/a\nwrite /dev/null d/b\nwrite /dev/null d/c\n");
    machine m(volume);
    m.plat.env["XTLS"] = "/d";  // relative paths join the base directory
    EXPECT_EQ(m.run({"xtmod", "-f600", "a", "nosuch", "/d/b", "c"}), -1);
    EXPECT_EQ(m.plat.stdout_text, "Can't find 'nosuch'.\nLinux Path Invalid\n");
    for (const char* path : {"/d/a", "/d/b", "/d/c"})
        EXPECT_NE(m.debugfs(std::string("stat ") + path).find("Mode:  0600"), std::string::npos) << path;

    // A directory among the paths is refused, the files around it go.
    EXPECT_EQ(m.run({"xtrm", "-q", "a", "/d", "c"}), -1);
    EXPECT_FALSE(m.present("/d/a"));
    EXPECT_FALSE(m.present("/d/c"));
    EXPECT_TRUE(m.present("/d/b"));
    EXPECT_EQ(m.fsck(), "");
    EXPECT_EQ(m.run({"xtrm", "-q", "b"}), 0);
    EXPECT_FALSE(m.present("/d/b"));
}

TEST(SafeWrites, AStopEndsTheRemainingPaths) {
    const bytes volume = test::make_volume(1024, OLD, "write /dev/null a\nwrite /dev/null b\n");
    machine m(volume);
    m.plat.interrupt_at_request = 0;
    EXPECT_EQ(m.run({"xtrm", "-q", "/a", "/b"}), -1);
    EXPECT_EQ(m.plat.stdout_text, STOPPED_NOTHING_CHANGED);
    EXPECT_TRUE(m.present("/a"));
    EXPECT_TRUE(m.present("/b"));
}

}  // namespace
}  // namespace xtls
