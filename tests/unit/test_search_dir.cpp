// The find-first/find-next directory search on real volumes.
#include <gtest/gtest.h>

#include "dir/search_dir.h"
#include "dir_volumes.h"
#include "disk/le_bytes.h"
#include "ext2/inode_table.h"

namespace xtls {
namespace {

using test::OLD_VOLUME;

// Every name the search gives for a pattern, in order.
std::vector<std::string> all_matches(run_context& ctx, const ext2_inode& dir, const char* pattern) {
    std::vector<std::string> names;
    std::string found;
    // Only the first call names the directory and pattern. The NEXT calls pass null for both
    // because the open search is kept in ctx. Each name is copied into names before the next call
    // can overwrite found, and a result of 0 ends the loop.
    for (uint32_t n = search_dir(ctx, &dir, pattern, found, SEARCH_FIRST); n != 0;
         n = search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT)) {
        names.push_back(found);
    }
    search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE);
    return names;
}

// Returns a copy, so callers don't depend on the pointer that load_inode gives. A failed load is
// recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and a
// zeroed inode then avoids a null dereference.
ext2_inode inode_of(run_context& ctx, uint32_t n) {
    const ext2_inode* in = load_inode(ctx, n);
    EXPECT_NE(in, nullptr);
    return in ? *in : ext2_inode{};
}

// Gives the inode number of the entry, or 0 when nothing matches. It doesn't release the search,
// so one may still be open in ctx afterwards; the next SEARCH_FIRST discards it.
uint32_t find_in_root(run_context& ctx, const char* name, std::string& found) {
    const ext2_inode root = inode_of(ctx, EXT2_ROOT_INODE);
    return search_dir(ctx, &root, name, found, SEARCH_FIRST);
}

TEST(SearchDir, SeesEveryEntryInUseBehindFreeEntriesAndGaps) {
    const auto volume = test::make_volume(2048, OLD_VOLUME, test::shaped_directory_commands());
    auto m = test::mount_volume(volume);
    run_context& ctx = *m.ctx;
    std::string found;
    const uint32_t d = find_in_root(ctx, "d", found);
    ASSERT_NE(d, 0u);
    const ext2_inode dir = inode_of(ctx, d);
    // 3072 bytes are three blocks of 1024, so i_block[1] below really belongs to the directory.
    ASSERT_EQ(dir.i_size, 3072u);
    // The shape: the second block starts with the free entry of f083.
    const auto bytes = m.volume_bytes();
    // A directory entry begins with its 32-bit inode number, and 0 there marks it as free. The
    // block number times 1024 is the block's byte offset in the volume.
    EXPECT_EQ(get_le32(bytes.data() + dir.i_block[1] * 1024), 0u);

    std::vector<std::string> expected = test::debugfs_names(volume, "d");
    // 2 + 200 - 29 = 173 names, which leaves 171 once the two dot entries are erased. The
    // assertion also guarantees that there are two elements to erase.
    ASSERT_EQ(expected.size(), 2u + 200 - 29);
    expected.erase(expected.begin(), expected.begin() + 2);  // "." and ".."
    // Comparing whole vectors checks the order as well as the set of names, so a skipped, repeated
    // or misplaced entry fails.
    EXPECT_EQ(all_matches(ctx, dir, "*"), expected);

    for (const char* name : {"f084", "f139", "f168", "f199"}) {
        EXPECT_NE(search_dir(ctx, &dir, name, found, SEARCH_FIRST), 0u) << name;
        EXPECT_EQ(found, name);
    }
    // Set only after the successful searches, which overwrite found. Any write by the failing
    // searches below would then show.
    found = "unchanged";
    // f083 is the entry shown to be free above. A search that compared names without checking the
    // inode number could still return it.
    for (const char* name : {"f083", "f150", "f200"}) {
        EXPECT_EQ(search_dir(ctx, &dir, name, found, SEARCH_FIRST), 0u) << name;
    }
    EXPECT_EQ(found, "unchanged");  // left as it was when nothing matches
}

TEST(SearchDir, DotEntriesOnlyForLiteralPatterns) {
    auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "mkdir a\nmkdir a/b\nwrite /dev/null a/x.c\n"));
    run_context& ctx = *m.ctx;
    std::string found;
    const uint32_t a = find_in_root(ctx, "a", found);
    const ext2_inode dir = inode_of(ctx, a);
    // The result is the inode number stored in the entry: the directory's own for ".", and 2, the
    // root, for "..".
    EXPECT_EQ(search_dir(ctx, &dir, ".", found, SEARCH_FIRST), a);
    EXPECT_EQ(found, ".");
    EXPECT_EQ(search_dir(ctx, &dir, "..", found, SEARCH_FIRST), 2u);
    EXPECT_EQ(found, "..");
    EXPECT_EQ(all_matches(ctx, dir, "*"), (std::vector<std::string>{"b", "x.c"}));
    // "." is also one character long, yet the wildcard must not return it.
    EXPECT_EQ(all_matches(ctx, dir, "?"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(all_matches(ctx, dir, "*.c"), (std::vector<std::string>{"x.c"}));
    // The volume holds x.c, so an empty result shows that matching is case-sensitive.
    EXPECT_EQ(all_matches(ctx, dir, "X.c"), (std::vector<std::string>{}));
}

TEST(SearchDir, LifecycleOfOneSearch) {
    auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "mkdir a\nmkdir b\nwrite /dev/null a1\n"));
    run_context& ctx = *m.ctx;
    std::string found;
    // Nothing to release or continue yet.
    EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE), 0u);
    // With no open search, the null directory and pattern must not be used; the answer is simply
    // 0.
    EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), 0u);
    const ext2_inode root = inode_of(ctx, 2);
    // This search stops at "a" with a1 still to come, so there is something pending for the next
    // SEARCH_FIRST to discard.
    ASSERT_NE(search_dir(ctx, &root, "a*", found, SEARCH_FIRST), 0u);
    EXPECT_EQ(found, "a");
    // A new search discards the open one; NEXT continues the new one.
    ASSERT_NE(search_dir(ctx, &root, "?", found, SEARCH_FIRST), 0u);
    EXPECT_EQ(found, "a");
    // "b" can only come from the "?" pattern. Had the "a*" search survived, a1 would have been
    // next. The plain 1 must continue a search just as SEARCH_NEXT does.
    ASSERT_NE(search_dir(ctx, nullptr, nullptr, found, 1), 0u);
    EXPECT_EQ(found, "b");
    // An exhausted search keeps answering 0, however often it is continued.
    EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), 0u);
    EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), 0u);
    EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE), 0u);
    EXPECT_FALSE(ctx.search.active);
    EXPECT_TRUE(ctx.search.directory.empty());
    EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE), 0u);
}

TEST(SearchDir, RefusesASizeBeyondTheVolume) {
    // The inode claims 2147483647 bytes, though the directory is really tiny. The search must end
    // the process instead of reporting that "x" was not found.
    auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "mkdir a\nsif a size 0x7fffffff\n"));
    run_context& ctx = *m.ctx;
    std::string found;
    const uint32_t a = find_in_root(ctx, "a", found);
    const ext2_inode dir = inode_of(ctx, a);
    // Drops anything printed by mounting and lookup, because the output is compared in full below.
    m.plat->stdout_text.clear();
    try {
        search_dir(ctx, &dir, "x", found, SEARCH_FIRST);
        FAIL() << "expected the process to end";
    } catch (const process_exit& e) {
        EXPECT_EQ(e.status, -1);
    }
    EXPECT_EQ(m.plat->stdout_text, "Memory problem in search_dir.\n");
}

TEST(SearchDir, ReadFailureEndsTheProcess) {
    auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "mkdir a\n"));
    run_context& ctx = *m.ctx;
    // The root inode is loaded before the failures are queued, so they strike during the search
    // and not here.
    const ext2_inode root = inode_of(ctx, 2);
    std::string found;
    m.plat->stdout_text.clear();
    for (int k = 0; k < 10; ++k) m.plat->read_statuses.push_back(BIOS_IO_ERROR);  // past the retries
    EXPECT_THROW(search_dir(ctx, &root, "a", found, SEARCH_FIRST), process_exit) << m.plat->stdout_text;
    // Only the ending is compared, since the disk layer may print its own read error first.
    EXPECT_TRUE(m.plat->stdout_text.ends_with("Problem in search_dir\n")) << m.plat->stdout_text;
}

TEST(SearchDir, FiletypeEntriesOnCurrentVolumes) {
    auto m = test::mount_volume(test::make_volume(1024, "-b 1024 -O filetype", "mkdir dir\nwrite /dev/null file.txt\n"));
    run_context& ctx = *m.ctx;
    const ext2_inode root = inode_of(ctx, 2);
    // With filetype, the byte after the 8-bit name length holds the type. Read as one 16-bit
    // length, "dir" (length 3, type 2) would appear to be 0x0203 = 515 bytes long.
    EXPECT_EQ(all_matches(ctx, root, "*"), (std::vector<std::string>{"lost+found", "dir", "file.txt"}));
}

TEST(SearchDir, IndexedDirectoryIsReadLinearly) {
    std::string commands = "mkdir d\ncd d\n";
    for (int k = 0; k < 300; ++k) commands += "write /dev/null name_" + std::to_string(k) + "\n";
    auto volume = test::make_volume(4096, "-b 1024 -O dir_index,filetype", commands);
    test::temp_dir tmp;
    test::write_bytes(tmp.file("v.img"), volume);
    // The -D option rebuilds the directory with an index. Exit status 1 means that e2fsck
    // corrected something, which is expected here, so only higher values count as failure.
    test::run_shell("e2fsck -fyD '" + tmp.file("v.img") + "' >/dev/null 2>&1; test $? -le 1");
    volume = test::read_bytes(tmp.file("v.img"));

    auto m = test::mount_volume(volume);
    run_context& ctx = *m.ctx;
    std::string found;
    const ext2_inode dir = inode_of(ctx, find_in_root(ctx, "d", found));
    // Without this check the test could pass on an ordinary directory and prove nothing about
    // indexed ones.
    ASSERT_TRUE(dir.i_flags & 0x1000);  // the index flag
    std::vector<std::string> expected = test::debugfs_names(volume, "d");
    ASSERT_EQ(expected.size(), 302u);
    expected.erase(expected.begin(), expected.begin() + 2);
    // Index blocks are laid out so that a linear reader sees them as unused space. The rebuild may
    // reorder names, so the expected list is taken from the rebuilt volume.
    EXPECT_EQ(all_matches(ctx, dir, "*"), expected);
}

}  // namespace
}  // namespace xtls
