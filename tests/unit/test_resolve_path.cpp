// Path resolution: modes, end-of-path rules, links, refusals.
#include <gtest/gtest.h>

#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "dir_volumes.h"

namespace xtls {
namespace {

using test::OLD_VOLUME;

// 1 + 58 = 59 characters: with a closing null it just fits the 60 bytes an ext2 inode has for
// block numbers, where short targets are kept. TARGET_60 is one longer, so the pair tests both
// ways of storing a link.
const std::string TARGET_59 = "/" + std::string(58, 'y');
const std::string TARGET_60 = "/" + std::string(59, 'y');
// Names nothing on the volume. It serves the path length test, where replacing the short name
// "l50" by 50 characters makes the path grow.
const std::string TARGET_50 = "/" + std::string(49, 'w');

std::vector<uint8_t> path_volume() {
    return test::make_volume(1024, OLD_VOLUME,
                             "mkdir a\nmkdir a/b\nmkdir z\n"
                             "write /dev/null a/b/file\nwrite /dev/null a/x\n"
                             "symlink a/b/up ../x\nsymlink a/b/dot ./file\nsymlink a/b/rel file\n"
                             "symlink a/b/abs /z\nsymlink lnk /a/b\nsymlink a/rlnk b\nsymlink loop loop\n"
                             "symlink a/b/long " + TARGET_60 + "\nsymlink a/b/ok59 " + TARGET_59 + "\n"
                             "symlink l50 " + TARGET_50 + "\n"
                             "cd a\nmknod dev b 8 1\nmknod pipe p\n");
}

// What one call of resolve_path left behind, copied out so that it outlives the mounted volume.
struct outcome {
    uint32_t result = 0;
    int status = 0;  // the process_exit status, 0 when the call returned
    std::string out;
    // Goes in as the path asked for and comes out as resolve_path edited it, with links replaced
    // by their targets.
    std::string path;
    std::string found;
    // -1 is neither of the two expected values, 0 and 1; resolve() overwrites it even when the
    // call ended in process_exit.
    int ends_in_name = -1;
};

// The volume is built once for the suite and mounted anew for each path. Expected inode numbers
// are looked up in the same bytes, so a test must not change them.
class ResolvePath : public ::testing::Test {
protected:
    static void SetUpTestSuite() { volume_ = new std::vector<uint8_t>(path_volume()); }
    static void TearDownTestSuite() { delete volume_; }

    // A fresh mount per call keeps settings, output and an open directory search of one row from
    // reaching the next.
    outcome resolve(int16_t mode, int16_t action, const std::string& path) {
        auto m = test::mount_volume(*volume_);
        run_context& ctx = *m.ctx;
        ctx.settings.operating_mode = mode;
        ctx.settings.write_action = action;
        outcome o;
        o.path = path;
        // A refusal arrives as process_exit. The result then stays 0, and the output and the flag
        // are still collected below.
        try {
            o.result = resolve_path(ctx, o.path, o.found);
        } catch (const process_exit& e) {
            o.status = e.status;
        }
        o.out = m.plat->stdout_text;
        o.ends_in_name = ctx.path_ends_in_name;
        return o;
    }
    // Asks debugfs for the expected number, independently of the code under test. The check
    // against 0 matters because 0 is also what a failed resolve_path returns: a misspelt name here
    // could otherwise agree with a failure. It is an EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    static uint32_t inum(const std::string& dir, const std::string& name) {
        const uint32_t n = test::debugfs_inode(*volume_, dir, name);
        EXPECT_NE(n, 0u) << dir << " " << name;
        return n;
    }

    static std::vector<uint8_t>* volume_;
};
std::vector<uint8_t>* ResolvePath::volume_ = nullptr;

// With a name at the end, listing and deleting get the directory that holds it, while reading,
// changing and copying get the object itself: "/a/b/file" gives b for MODE_LIST and file for
// MODE_READ. With a trailing "/" the listing gets the named directory, and ends_in_name is 0.
TEST_F(ResolvePath, EndOfPathRulesPerMode) {
    const uint32_t a = inum("/", "a"), b = inum("/a", "b"), file = inum("/a/b", "file"), dev = inum("/a", "dev");
    struct case_t {
        int16_t mode, action;
        const char* path;
        uint32_t result;
        int ends_in_name;
        const char* found;
    };
    // 2 is the inode number of the root directory in ext2. "a/b" without a leading "/" starts at
    // the root too, an empty component as in "/a//b/" is skipped, and for "f*" found receives the
    // real name, "file".
    const case_t cases[] = {
        {MODE_LIST, WRITE_CHANGE, "/a/b/file", b, 1, "file"},
        {MODE_LIST, WRITE_CHANGE, "/a/b/", b, 0, "b"},
        {MODE_LIST, WRITE_CHANGE, "a/b", a, 1, "b"},
        {MODE_LIST, WRITE_CHANGE, "/a//b/", b, 0, "b"},
        {MODE_LIST, WRITE_CHANGE, "/", 2, 0, ""},
        {MODE_LIST, WRITE_CHANGE, "/a/b/f*", b, 1, "file"},
        {MODE_LIST, WRITE_CHANGE, "/a/.", a, 1, "."},
        {MODE_WRITE, WRITE_DELETE, "/a/b/file", b, 1, "file"},
        {MODE_READ, WRITE_CHANGE, "/a/b/file", file, 1, "file"},
        {MODE_READ, WRITE_CHANGE, "/a/./b/../b/file", file, 1, "file"},
        {MODE_READ, WRITE_CHANGE, "/a/pipe", inum("/a", "pipe"), 1, "pipe"},
        {MODE_WRITE, WRITE_CHANGE, "/a/dev", dev, 1, "dev"},
        {MODE_WRITE, WRITE_CHANGE, "/a", a, 1, "a"},
        {MODE_WRITE, WRITE_COPY, "/a/b/file", file, 1, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const outcome o = resolve(c.mode, c.action, c.path);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.ends_in_name, c.ends_in_name);
        EXPECT_EQ(o.found, c.found);
    }
}

// Two kinds of failure: a wrong type of object for reading ends the run with -1, while a missing
// name or a file used as a directory returns 0 and leaves the ending to the command. WRITE_COPY
// gets 0 without a message, since the name to be created is normally missing.
TEST_F(ResolvePath, RefusalsAndMissingNames) {
    struct case_t {
        int16_t mode, action;
        const char* path;
        int status;
        const char* out;
    };
    // The message names the component that failed, not the whole path: "/a/nope/x" stops at
    // 'nope', and "/a/q*" reports the pattern itself.
    const case_t cases[] = {
        {MODE_READ, WRITE_CHANGE, "/a", -1, "/a is a directory, cannot be read or deleted\n"},
        {MODE_READ, WRITE_CHANGE, "/", -1, "/ is a directory, cannot be read or deleted\n"},
        {MODE_READ, WRITE_CHANGE, "/a/dev", -1, "/a/dev is a block or character device, cannot be read or deleted\n"},
        {MODE_LIST, WRITE_CHANGE, "/a/nope/x", 0, "Can't find 'nope'.\n"},
        {MODE_READ, WRITE_CHANGE, "/a/q*", 0, "Can't find 'q*'.\n"},
        {MODE_WRITE, WRITE_CHANGE, "/a/b/file/x", 0, "Can't find 'x'.\n"},
        {MODE_WRITE, WRITE_COPY, "/a/nope", 0, ""},
        {MODE_WRITE, WRITE_COPY, "/a/b/file/x", 0, ""},
        // A path that must name a directory to work in, but names a file.
        {MODE_LIST, WRITE_CHANGE, "/a/b/file/", 0, "/a/b/file/ is not a directory\n"},
        {MODE_WRITE, WRITE_DELETE, "/a/x/", 0, "/a/x/ is not a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const outcome o = resolve(c.mode, c.action, c.path);
        EXPECT_EQ(o.status, c.status);
        // Holds for the -1 rows as well, because a thrown process_exit leaves the result
        // unassigned.
        EXPECT_EQ(o.result, 0u);
        EXPECT_EQ(o.out, c.out);
    }
}

TEST_F(ResolvePath, LinksAreReplacedByTheirTargetsInPlace) {
    const uint32_t b = inum("/a", "b"), file = inum("/a/b", "file"), x = inum("/a", "x");
    struct case_t {
        int16_t mode, action;
        const char* path;
        uint32_t result;
        // A std::string, as is final_path, because the last rows join their texts at run time and
        // a plain pointer to such a temporary would dangle.
        std::string out;
        std::string final_path;
    };
    // A relative target counts from the directory holding the link: "/lnk/up" becomes "/a/b/up",
    // then "../x" taken from /a/b gives "/a/x". One message is printed per link followed, in that
    // order.
    const case_t cases[] = {
        {MODE_READ, WRITE_CHANGE, "/a/b/up", x, "SYMLINK found -> ../x\n", "/a/x"},
        {MODE_READ, WRITE_CHANGE, "/a/b/dot", file, "SYMLINK found -> ./file\n", "/a/b/file"},
        {MODE_READ, WRITE_CHANGE, "/a/b/rel", file, "SYMLINK found -> file\n", "/a/b/file"},
        {MODE_LIST, WRITE_CHANGE, "/a/b/abs/", inum("/", "z"), "SYMLINK found -> /z\n", "/z/"},
        // Before the last component: the rest of the path is kept.
        {MODE_READ, WRITE_CHANGE, "/lnk/file", file, "SYMLINK found -> /a/b\n", "/a/b/file"},
        {MODE_READ, WRITE_CHANGE, "/a/rlnk/file", file, "SYMLINK found -> b\n", "/a/b/file"},
        {MODE_LIST, WRITE_CHANGE, "/lnk/", b, "SYMLINK found -> /a/b\n", "/a/b/"},
        {MODE_READ, WRITE_CHANGE, "/lnk/up", x, "SYMLINK found -> /a/b\nSYMLINK found -> ../x\n", "/a/x"},
        {MODE_WRITE, WRITE_DELETE, "/lnk/file", b, "SYMLINK found -> /a/b\n", "/a/b/file"},
        {MODE_WRITE, WRITE_DELETE, "/lnk/", b, "SYMLINK found -> /a/b\n", "/a/b/"},
        // The listing, the delete and the copy command take a final link itself.
        {MODE_LIST, WRITE_CHANGE, "/a/b/abs", b, "", "/a/b/abs"},
        {MODE_WRITE, WRITE_DELETE, "/a/b/rel", b, "", "/a/b/rel"},
        {MODE_WRITE, WRITE_COPY, "/a/b/up", inum("/a/b", "up"), "", "/a/b/up"},
        {MODE_WRITE, WRITE_CHANGE, "/a/b/up", x, "SYMLINK found -> ../x\n", "/a/x"},
        // A 59-character target is followed (and is missing here), and so
        // is a 60-character one, kept in the link's data block.
        {MODE_READ, WRITE_CHANGE, "/a/b/ok59", 0,
         "SYMLINK found -> " + TARGET_59 + "\nCan't find '" + TARGET_59.substr(1) + "'.\n", TARGET_59},
        {MODE_READ, WRITE_CHANGE, "/a/b/long", 0,
         "SYMLINK found -> " + TARGET_60 + "\nCan't find '" + TARGET_60.substr(1) + "'.\n", TARGET_60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const outcome o = resolve(c.mode, c.action, c.path);
        // A link to a missing target is no refusal: the call returns 0 after its message.
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.path, c.final_path);
    }
}

// A wildcard whose first match is a link or a directory: it is returned as
// it is (the read command checks every match itself), and the search stays
// open for the command to take the further matches.
// Before the last component, and ahead of a trailing "/", a wildcard's link
// is followed as any other.
TEST_F(ResolvePath, AWildcardsFirstMatchIsNeverFollowed) {
    const uint32_t b = inum("/a", "b"), file = inum("/a/b", "file");
    const uint32_t dot = inum("/a/b", "dot"), rel = inum("/a/b", "rel"), abs = inum("/a/b", "abs");
    struct case_t {
        int16_t mode, action;
        const char* path;
        uint32_t result;
        std::string out;
        bool rest_to_come;  // the matches behind "dot" are still to come
    };
    const case_t cases[] = {
        {MODE_READ, WRITE_CHANGE, "/a/b/???", dot, "", true},
        {MODE_WRITE, WRITE_CHANGE, "/a/b/???", dot, "", true},
        {MODE_LIST, WRITE_CHANGE, "/a/b/???", b, "", true},
        {MODE_WRITE, WRITE_DELETE, "/a/b/???", b, "", true},
        {MODE_READ, WRITE_CHANGE, "/ln?/file", file, "SYMLINK found -> /a/b\n", false},
        {MODE_LIST, WRITE_CHANGE, "/ln*/", b, "SYMLINK found -> /a/b\n", false},
        {MODE_READ, WRITE_CHANGE, "/a/*", b, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Mounted here instead of through resolve(), because the search continued below lives in
        // this context and would be gone once resolve() returned.
        auto m = test::mount_volume(*volume_);
        run_context& ctx = *m.ctx;
        ctx.settings.operating_mode = c.mode;
        ctx.settings.write_action = c.action;
        std::string path = c.path, found;
        EXPECT_EQ(resolve_path(ctx, path, found), c.result);
        EXPECT_EQ(m.plat->stdout_text, c.out);
        if (!c.rest_to_come) continue;
        EXPECT_EQ(found, "dot");
        // SEARCH_NEXT takes up the search resolve_path left open, so no directory or pattern is
        // passed. After dot come rel and abs, then 0 for the end.
        EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), rel);
        EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), abs);
        EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), 0u);
    }
}

TEST_F(ResolvePath, LinkLimits) {
    outcome o = resolve(MODE_READ, WRITE_CHANGE, "/loop");
    EXPECT_EQ(o.status, -1);
    std::string expected;
    // The link is followed, with its message, exactly MAX_LINKS_FOLLOWED times; the next attempt
    // prints the refusal instead and ends the run.
    for (int k = 0; k < MAX_LINKS_FOLLOWED; ++k) expected += "SYMLINK found -> loop\n";
    EXPECT_EQ(o.out, expected + "Too many levels of symbolic links\n");

    // 5 + 4090 characters fit; the link's 50-character target makes 4140.
    const std::string tail(4090, 'c');
    // The path starts at exactly the 4095 characters allowed, so the refusal comes from the
    // replacement and not from the input. Unlike the loop, it returns 0 without ending the run.
    o = resolve(MODE_LIST, WRITE_CHANGE, "/l50/" + tail);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.out, "SYMLINK found -> " + TARGET_50 +
                         "\nSymbolic link 'l50' makes the path longer than 4095 characters.\n");
}

// Tests the text edit alone, without a volume: the link's name is replaced by the target, and an
// absolute target replaces the whole path.
TEST(RewriteLinkPath, EditsOfTheLinkPath) {
    struct case_t {
        const char* link_path;
        const char* target;
        const char* result;
    };
    // One leading "./" or "../" is worked into the path: "../x" drops "link" and "b" and gives
    // "/a/x". Further ones stay, as in "/a/../q", and so does a bare "..", for the walk through
    // the directories to handle. "/link" with "../x" gives "x", which still means the root's x
    // because relative paths start there.
    const case_t cases[] = {
        {"/a/b/link", "../x", "/a/x"},   {"/a/b/link", "./y", "/a/b/y"}, {"/a/b/link", "y", "/a/b/y"},
        {"/a/b/link", "/z", "/z"},       {"/link", "../x", "x"},         {"/link", "y", "/y"},
        {"/a/b/link", "..", "/a/b/.."},  {"/a/b/link", "../../q", "/a/../q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite_link_path(c.link_path, c.target), c.result) << c.link_path << " -> " << c.target;
    }
}

}  // namespace
}  // namespace xtls
