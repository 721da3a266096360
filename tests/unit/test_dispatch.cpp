// Whole runs on a real volume behind a partition table: the volume is opened
// (superblock, groups), the path resolved, and the command dispatched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "frontend/command_line.h"
#include "image_fixture.h"
#include "whole_run.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

using bytes = std::vector<uint8_t>;
using args_t = std::vector<std::string>;

// Revision 0, 1024-byte blocks and no optional features. The two feature tests at the end pass
// their own "-r 1" options instead, because the superblock's feature words have a meaning only
// from revision 1 on.
constexpr const char* OLD = "-r 0 -b 1024 -O none";
constexpr size_t SUPER = 1024;  // the superblock's offset in the volume

// The volume of most tests: /dir holds file.txt ("hello\n") and other.c.
bytes make_sample_volume(const std::string& mke2fs_options) {
    // Has to outlive the make_volume call below, whose script reads the host file by its path.
    test::temp_dir host;
    const std::string text = "hello\n";
    test::write_bytes(host.file("hello"), bytes(text.begin(), text.end()));
    // Both files made from /dev/null are empty. "top" lies in the root, so a listing of /dir that
    // shows it has listed the wrong directory.
    return test::make_volume(1024, mke2fs_options,
                             "mkdir dir\nwrite " + host.file("hello") +
                                 " dir/file.txt\nwrite /dev/null dir/other.c\nwrite /dev/null top\n");
}

// Made once: every test starts from a copy of the same bytes.
const bytes& sample_volume() {
    // Built on the first call and handed out by const reference. A test that damages the
    // superblock copies the bytes into a vector of its own first, so the others still start from
    // the intact volume.
    static const bytes volume = make_sample_volume(OLD);
    return volume;
}

// One machine can take several runs in a row: volume, DOS files, environment and captured text
// carry over from one to the next. Tests therefore clear the captured text before a run whose
// output they compare.
struct machine : test::scripted_machine {
    using scripted_machine::scripted_machine;
    int run(const args_t& args) { return run_xtls(args); }
};

// The length check must come first: with a 3-character text and a 5-character end the subtraction
// would wrap to a huge position, and compare would throw instead of the answer being false.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(dispatch, listing_opens_the_volume_and_lists_what_the_path_names) {
    machine m(sample_volume());
    const bytes before = m.volume();

    EXPECT_EQ(m.run({}), 0);  // the base directory, "/"
    // The space before and the line feed behind pin the whole name at the end of its line, so a
    // longer name ending in "dir" does not match.
    EXPECT_NE(m.plat.stdout_text.find(" dir\n"), std::string::npos) << m.plat.stdout_text;
    EXPECT_NE(m.plat.stdout_text.find(" top\n"), std::string::npos);

    m.plat.stdout_text.clear();
    EXPECT_EQ(m.run({"/dir/"}), 0);
    EXPECT_NE(m.plat.stdout_text.find(" file.txt\n"), std::string::npos) << m.plat.stdout_text;
    EXPECT_NE(m.plat.stdout_text.find(" other.c\n"), std::string::npos);
    EXPECT_EQ(m.plat.stdout_text.find(" top\n"), std::string::npos);

    m.plat.stdout_text.clear();  // a name lists only its own entries
    // The variable moves the base directory, so the relative "*.c" is looked up in /dir, where it
    // matches other.c but not file.txt.
    m.plat.env["XTLS"] = "/dir";
    EXPECT_EQ(m.run({"*.c"}), 0);
    EXPECT_NE(m.plat.stdout_text.find(" other.c\n"), std::string::npos) << m.plat.stdout_text;
    EXPECT_EQ(m.plat.stdout_text.find("file.txt"), std::string::npos);

    // These checks cover all three listings above, as the request log is not cleared between them.
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_FALSE(m.plat.claimed_for_writing);
    EXPECT_EQ(m.volume(), before);
}

TEST(dispatch, volume_opening_failures) {
    bytes bad_magic = sample_volume();
    // Flips the low byte of the magic number, stored low byte first: 0xEF53 is then read as
    // 0xEFAC.
    bad_magic[SUPER + 56] ^= 0xFF;
    machine a(bad_magic);
    EXPECT_EQ(a.run({"/dir/"}), -1);
    EXPECT_TRUE(ends_with(a.plat.stdout_text, "\nError Loading Superblock\n")) << a.plat.stdout_text;

    bytes no_groups = sample_volume();
    // The magic is still right here, so opening gets past the superblock and fails one step later,
    // at the groups.
    put_le32(no_groups.data() + SUPER + 32, 0);  // s_blocks_per_group
    machine b(no_groups);
    EXPECT_EQ(b.run({"-READ", "/dir/file.txt"}), -1);
    // xtcat to standard output: its messages on standard error.
    EXPECT_TRUE(ends_with(b.plat.stderr_text, "Error Reading Groups\n")) << b.plat.stderr_text;
    // The run must end at the failed opening, without going on to report the path as well.
    EXPECT_EQ(b.plat.stderr_text.find("Linux Path Invalid"), std::string::npos);
}

TEST(dispatch, unresolved_path_is_invalid_in_every_mode) {
    machine m(sample_volume());
    const bytes before = m.volume();
    // In the last case the missing name is a directory in the middle of the path. The message
    // names the component where the lookup stopped, "nothere", not the final "x".
    const std::vector<args_t> cases = {
        {"/dir/nothere"},
        {"-READ", "/dir/nothere"},
        {"-WRITE", "-f644", "/dir/nothere"},
        {"-WRITE", "-q", "-del", "/dir/nothere/x"},
    };
    for (const args_t& args : cases) {
        m.plat.stdout_text.clear();
        m.plat.stderr_text.clear();
        EXPECT_EQ(m.run(args), -1);
        // With -READ, standard output is kept for the file's contents, so the messages are looked
        // for on standard error.
        const std::string& shown = args[0] == "-READ" ? m.plat.stderr_text : m.plat.stdout_text;
        EXPECT_EQ(shown, "Can't find 'nothere'.\nLinux Path Invalid\n") << ::testing::PrintToString(args);
    }
    EXPECT_EQ(m.volume(), before);
}

TEST(dispatch, commands_are_reached_through_their_entry_points) {
    machine m(sample_volume());

    EXPECT_EQ(m.run({"-READ", "/dir/file.txt"}), 0);  // to standard output
    EXPECT_EQ(m.plat.stdout_text, "hello\n");

    EXPECT_EQ(m.run({"-WRITE", "-f600", "/dir/file.txt"}), 0);
    // debugfs reads the changed volume independently of the code under test, so a mistake shared
    // by xtls's own reading and writing cannot hide here.
    EXPECT_NE(m.debugfs("stat /dir/file.txt").find("Mode:  0600"), std::string::npos);
    EXPECT_TRUE(m.plat.claimed_for_writing);

    const std::string copied = "copied in\n";
    m.plat.files["a.txt"] = bytes(copied.begin(), copied.end());
    // The target has no leading slash and no base directory is set, so it is taken from the root
    // and ends up as /dir/new.txt.
    EXPECT_EQ(m.run({"-WRITE", "-q", "-copy", "a.txt", "dir/new.txt"}), 0);
    EXPECT_TRUE(ends_with(m.debugfs("cat /dir/new.txt"), copied));

    // Without -q the delete asks first, and this is the scripted reply.
    m.plat.answers = {'y'};
    EXPECT_EQ(m.run({"-WRITE", "-del", "/dir/other.c"}), 0);
    const std::string listing = m.debugfs("ls /dir");
    EXPECT_EQ(listing.find("other.c"), std::string::npos) << listing;
    EXPECT_NE(listing.find("new.txt"), std::string::npos) << listing;
}

TEST(dispatch, delete_of_a_path_ending_in_slash_is_refused) {
    machine m(sample_volume());
    const bytes before = m.volume();
    // Refused for its form, before any lookup: a missing one is no different.
    for (const std::string path : {"/dir/", "/", "dir//", "/dir/nothere/"}) {
        m.plat.stdout_text.clear();
        EXPECT_EQ(m.run({"-WRITE", "-q", "-del", path}), -1) << path;
        // The message shows the path after the base directory "/" is put in front, with its
        // trailing slashes kept: "dir//" appears as "/dir//".
        const std::string shown = path[0] == '/' ? path : "/" + path;
        EXPECT_EQ(m.plat.stdout_text, "Cannot delete directory " + shown + "\n");
    }
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_EQ(m.volume(), before);
}

TEST(dispatch, writing_commands_refuse_volumes_they_do_not_understand) {
    // quota (ro_compat 0x100) keeps usage in files of its own that every
    // change would have to follow: readable, not writable.
    bytes volume = make_sample_volume("-r 1 -b 1024 -O filetype");
    // The bit is added to the word mke2fs wrote, so quota is the one thing that changes and the
    // one feature the message may name.
    put_le32(volume.data() + SUPER + 100, get_le32(volume.data() + SUPER + 100) | 0x100);
    machine m(volume);
    const bytes before = m.volume();
    // The source file exists, so the copy case can only be refused for the volume's sake.
    m.plat.files["a.txt"] = bytes{'x'};
    const std::vector<args_t> cases = {
        {"-WRITE", "-f600", "/dir/file.txt"},
        {"-WRITE", "-q", "-del", "/dir/file.txt"},
        {"-WRITE", "-q", "-copy", "a.txt", "/dir/b"},
    };
    for (const args_t& args : cases) {
        m.plat.stdout_text.clear();
        EXPECT_EQ(m.run(args), -1);
        EXPECT_EQ(m.plat.stdout_text, "Writing refused: volume uses features xtls cannot write (ro_compat 0x100: "
                                      "quota)\n");
    }
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_EQ(m.volume(), before);

    m.plat.stdout_text.clear();  // reading still works
    EXPECT_EQ(m.run({"-READ", "/dir/file.txt"}), 0);
    EXPECT_EQ(m.plat.stdout_text, "hello\n");
}

TEST(dispatch, a_volume_with_unknown_incompat_features_is_refused_for_every_command) {
    bytes volume = make_sample_volume("-r 1 -b 1024 -O filetype");
    // Two bits are set but the expected message names 0x400000 alone: 0x40 counts as understood
    // and must not be reported.
    put_le32(volume.data() + SUPER + 96, get_le32(volume.data() + SUPER + 96) | 0x40 | 0x400000);
    machine m(volume);
    const bytes before = m.volume();
    m.plat.files["a.txt"] = bytes{'x'};
    const std::vector<args_t> cases = {
        {"/dir/"},
        {"-READ", "/dir/file.txt"},
        {"-WRITE", "-f600", "/dir/file.txt"},
        {"-WRITE", "-q", "-del", "/dir/file.txt"},
        {"-WRITE", "-q", "-copy", "a.txt", "/dir/b"},
    };
    // Unlike the ro_compat case above, listing and reading are refused too: an unknown incompat
    // bit means the layout itself may not be what the reader expects.
    for (const args_t& args : cases) {
        m.plat.stdout_text.clear();
        m.plat.stderr_text.clear();
        EXPECT_EQ(m.run(args), -1) << args[0];
        const std::string& shown = args[0] == "-READ" ? m.plat.stderr_text : m.plat.stdout_text;
        EXPECT_EQ(shown, "Volume uses features xtls does not understand (incompat 0x400000)\n");
    }
    // Counted over all the runs of the loop, so not one of the refused commands may have written
    // before giving up.
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_EQ(m.volume(), before);
}

}  // namespace
}  // namespace xtls
