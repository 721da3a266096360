// xtcat -r through the scripted host tree: what is made, in what form, and
// what a refusal of the host leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_fixture.h"
#include "whole_run.h"

namespace xtls {
namespace {

// A small tree made by debugfs, copied out through the scripted host.
std::vector<uint8_t> small_tree() {
    // The debugfs ln command doesn't raise the link count, so it is set to 2 by hand. Mode 0104750
    // is a regular file with setuid and 0750. The uid 70000 doesn't fit in 16 bits, so a copy that
    // used only the low half would give 4464.
    return test::make_volume(4096, "-b 1024 -I 256 -O filetype,extent,ext_attr,dir_index,metadata_csum",
                             "mkdir d\n"
                             "mkdir d/sub\n"
                             "write /etc/hostname d/f\n"
                             "ln d/f d/sub/again\n"
                             "sif d/f links_count 2\n"
                             "symlink d/link sub/again\n"
                             "cd d\n"
                             "mknod tty c 4 1\n"
                             "mknod pipe p\n"
                             "cd /\n"
                             "sif d/f mode 0104750\n"
                             "sif d/f uid 70000\n"
                             "set_inode_field d/f mtime 20240501120000\n"
                             "ea_set d/f user.note kept\n");
}

TEST(TreeOut, EveryObjectIsMadeWithItsMetadata) {
    test::scripted_machine machine(small_tree());
    scripted_platform& plat = machine.plat;
    // Because /host already exists as a directory, the tree goes below it as /host/d. Where the
    // destination doesn't exist, as with /copy in the next test, the destination itself becomes
    // the copy of d.
    plat.tree["/host"].object.node = host_node::directory;
    ASSERT_EQ(machine.run_argv({"xtcat", "-r", "/d", "/host"}), 0) << plat.stderr_text;
    EXPECT_EQ(plat.stderr_text, "");
    EXPECT_EQ(plat.stdout_text, "");
    const auto& tree = plat.tree;
    // Asserted first because at() throws when the path is missing.
    ASSERT_TRUE(tree.count("/host/d/f"));
    const auto& f = tree.at("/host/d/f");
    EXPECT_EQ(f.object.node, host_node::regular);
    // The permission bits of 0104750 without the file type, with setuid preserved.
    EXPECT_EQ(f.object.mode, 04750u);
    EXPECT_EQ(f.object.uid, 70000u);
    // 2024-05-01 12:00:00 UTC, the mtime given to debugfs, in seconds since 1970.
    EXPECT_EQ(f.object.mtime.seconds, 1714564800);
    EXPECT_EQ(f.contents, test::read_bytes("/etc/hostname"));
    ASSERT_EQ(f.attributes.size(), 1u);
    EXPECT_EQ(f.attributes[0].name, "user.note");
    // The second name is a hard link to the first copy, not a second copy.
    ASSERT_TRUE(tree.count("/host/d/sub/again"));
    EXPECT_EQ(tree.at("/host/d/sub/again").object.inode, f.object.inode);
    // The link text is carried over as it stands, neither resolved nor rewritten for the new
    // location.
    EXPECT_EQ(tree.at("/host/d/link").target, "sub/again");
    EXPECT_EQ(tree.at("/host/d/tty").object.node, host_node::char_device);
    EXPECT_EQ(tree.at("/host/d/tty").object.major, 4u);
    EXPECT_EQ(tree.at("/host/d/tty").object.minor, 1u);
    EXPECT_EQ(tree.at("/host/d/pipe").object.node, host_node::fifo);
    EXPECT_EQ(tree.at("/host/d").object.node, host_node::directory);
}

TEST(TreeOut, WhatTheHostRefusesIsNamedAndTheRestCopied) {
    test::scripted_machine machine(small_tree());
    scripted_platform& plat = machine.plat;
    plat.tree_refusals["/copy/tty"] = "Operation not permitted";
    plat.owners_settable = false;
    // One refused object makes the whole run return -1, even though the copying goes on after it.
    EXPECT_EQ(machine.run_argv({"xtcat", "-r", "/d", "/copy"}), -1);
    // The full text is compared, so the owner that couldn't be set must not produce a message of
    // its own.
    EXPECT_EQ(plat.stderr_text, "Cannot make '/copy/tty': Operation not permitted\n");
    EXPECT_TRUE(plat.tree.count("/copy/f"));
    EXPECT_TRUE(plat.tree.count("/copy/pipe"));
    EXPECT_EQ(plat.tree.at("/copy/f").object.uid, 0u) << "no owner set without the right to";
}

TEST(TreeOut, TheCurrentDirectoryTakesTheTreeUnderItsName) {
    test::scripted_machine machine(small_tree());
    machine.plat.tree["."].object.node = host_node::directory;
    ASSERT_EQ(machine.run_argv({"xtcat", "-r", "/d/sub", "."}), 0) << machine.plat.stderr_text;
    // "again" shares its inode with d/f, which lies outside the copied tree. It must still be
    // made, although the other name is not copied.
    EXPECT_TRUE(machine.plat.tree.count("./sub/again"));
}

TEST(TreeOut, AnArchiveIsNeverWrittenToATerminal) {
    test::scripted_machine machine(small_tree());
    machine.plat.stdout_terminal = true;
    // With no destination argument the tree goes to standard output as an archive. The run must
    // fail before writing a single byte there.
    EXPECT_EQ(machine.run_argv({"xtcat", "-r", "/d"}), -1);
    EXPECT_EQ(machine.plat.stdout_text, "");
    EXPECT_NE(machine.plat.stderr_text.find("must not be a terminal"), std::string::npos);
}

TEST(TreeOut, ProgressCountsFilesAndBytesOfTheWholeTree) {
    test::temp_dir dir;
    // 5242880 bytes are exactly 5 MiB, so the few bytes of the small file don't change the rounded
    // figure in the progress line.
    test::run_shell("head -c 5242880 /dev/zero | tr '\\0' x > " + dir.file("big"));
    test::scripted_machine machine(test::make_volume(
        16384, "-b 1024 -O filetype", "mkdir d\nwrite " + dir.file("big") + " d/big\nwrite /etc/hostname d/small\n"));
    scripted_platform& plat = machine.plat;
    plat.progress_terminal = true;
    plat.clock_step_ms = 100;
    ASSERT_EQ(machine.run_argv({"xtcat", "-r", "/d", "/out"}), 0) << plat.stderr_text;
    // The last line is the empty one that clears the display, so the final figures stand just
    // before it. Fewer than two lines would make the index below wrap around.
    ASSERT_GE(plat.progress_lines.size(), 2u);
    EXPECT_EQ(plat.progress_lines.back(), "") << "cleared at the end";
    const std::string last = plat.progress_lines[plat.progress_lines.size() - 2];
    // The directory, its two files; 5 MiB and a few bytes.
    EXPECT_TRUE(last.starts_with("3 of 3 files  5.0 MiB of 5.0 MiB  ")) << last;
    // A run that is not watched counts nothing and shows nothing.
    plat.progress_terminal = false;
    // Lines from the watched run would hide the result. The tree is emptied too, so that /out is
    // again a new destination, as it was in the first run.
    plat.progress_lines.clear();
    plat.tree.clear();
    ASSERT_EQ(machine.run_argv({"xtcat", "-r", "/d", "/out"}), 0);
    EXPECT_TRUE(plat.progress_lines.empty());
}

}  // namespace
}  // namespace xtls
