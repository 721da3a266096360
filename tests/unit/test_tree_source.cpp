// The sources of a tree copied in: a host directory read through the POSIX
// platform and a tar archive, object by object, each directory before what
// it holds, read again after a rewind; member paths kept inside the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/pax_writer.h"
#include "commands/tree_source.h"
#include "image_fixture.h"
#include "platform/host_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

// A path is rebuilt from its components: empty ones and "." are dropped, as is a leading slash,
// and a path left with nothing becomes ".", the root of the tree. A ".." is refused wherever it
// stands, even in "a/..", which would not leave the tree.
TEST(TreeMemberPath, KeptInsideTheTree) {
    struct row {
        const char* path;
        const char* want;  // nullptr: refused
    };
    for (const row& r : {row{"a/b", "a/b"}, row{"./a//b/", "a/b"}, row{"/etc/passwd", "etc/passwd"}, row{".", "."},
                         row{"./", "."}, row{"a/./b", "a/b"}, row{"../x", nullptr}, row{"a/../../x", nullptr},
                         row{"a/..", nullptr}}) {
        const std::optional<std::string> got = tree_member_path(r.path);
        if (r.want == nullptr) {
            EXPECT_FALSE(got) << r.path;
        } else {
            ASSERT_TRUE(got) << r.path;
            EXPECT_EQ(*got, r.want) << r.path;
        }
    }
}

// A copy of what the source told about one object, kept because the same archive_member is filled
// again by each call of next.
struct seen_member {
    std::string path;
    char type;
    std::string target;
    uint64_t size;
    // The ranges that read_data delivered, neighbouring pieces joined; a gap between two entries
    // is a hole.
    std::vector<data_run> stretches;
};

// Drains a source. The data of a regular file has to be taken before the next call of next, since
// read_data serves the member the source stands on.
std::vector<seen_member> read_all(tree_source& source) {
    std::vector<seen_member> out;
    archive_member m;
    while (source.next(m)) {
        seen_member s{m.path, m.type, m.link_target, m.size, {}};
        if (m.type == TAR_REGULAR) {
            EXPECT_TRUE(source.read_data([&](uint64_t offset, const uint8_t*, size_t length) {
                // A piece that starts where the last one ended extends it, so the number of
                // stretches does not depend on the size of the pieces: 4096 bytes at 0 and 4096 at
                // 4096 give one stretch of 8192.
                if (!s.stretches.empty() && s.stretches.back().offset + s.stretches.back().length == offset) {
                    s.stretches.back().length += length;
                } else {
                    s.stretches.push_back({offset, length});
                }
                return true;
            })) << source.why();
        }
        out.push_back(s);
    }
    // next returns false both at the end and on an error; only failed tells the two apart.
    EXPECT_FALSE(source.failed()) << source.why();
    return out;
}

class HostTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree holds a file with two names, a relative symbolic link, a pipe and a 1 MiB file
        // with four bytes of data at 524288; notrunc keeps dd from cutting off the hole behind
        // them. Attributes and ACLs are set after the chain with errors hidden, as the host may
        // not support them.
        test::run_shell("cd " + dir.path() + " && mkdir -p t/b t/a && printf one > t/a/f && ln t/a/f t/b/again && "
                        "ln -s ../a/f t/b/link && mkfifo t/pipe && truncate -s 1M t/holes && "
                        "printf data | dd of=t/holes bs=1 seek=524288 conv=notrunc status=none && "
                        "setfattr -n user.note -v kept t/a/f 2>/dev/null; "
                        "setfacl -m u:1000:r t/a 2>/dev/null; true");
    }
    test::temp_dir dir;
    // Declared before ctx, which is initialized from it.
    host_platform plat;
    run_context ctx{plat};
};

TEST_F(HostTree, EveryObjectParentsFirstHardLinksToTheFirstName) {
    const std::unique_ptr<tree_source> source = open_host_tree(ctx, dir.file("t"));
    const std::vector<seen_member> got = read_all(*source);
    std::vector<std::string> order;
    for (const seen_member& s : got) order.push_back(s.path + ":" + s.type);
    // The digits are tar type flags: 0 file, 1 hard link, 2 symbolic link, 5 directory, 6 pipe.
    // Names come sorted within a directory, so a precedes b although mkdir made b first.
    EXPECT_EQ(order, (std::vector<std::string>{".:5", "a:5", "a/f:0", "b:5", "b/again:1", "b/link:2", "holes:0", "pipe:6"}));
    // A hard link names its first name by the path within the tree, while the symbolic link below
    // keeps its text unchanged.
    EXPECT_EQ(got[4].target, "a/f");
    EXPECT_EQ(got[5].target, "../a/f");
    EXPECT_EQ(got[2].stretches.size(), 1u);
    // The hole before the data and after it are passed over (where the host
    // tells holes at all).
    ASSERT_FALSE(got[6].stretches.empty());
    EXPECT_EQ(got[6].size, 1u << 20);
    // Only bounds are checked: a file system may report data from an earlier block border, and one
    // that tells no holes gives a single stretch from 0 to 1 MiB.
    EXPECT_LE(got[6].stretches.front().offset, 524288u);
    EXPECT_LE(got[6].stretches.back().offset + got[6].stretches.back().length, 1u << 20);
    // Read again after a rewind: the same objects, hard links included.
    ASSERT_TRUE(source->rewind());
    const std::vector<seen_member> again = read_all(*source);
    ASSERT_EQ(again.size(), got.size());
    // The second pass has to recognize a/f as the first name anew; the equal count alone would not
    // show that.
    EXPECT_EQ(again[4].type, TAR_HARD_LINK);
}

TEST_F(HostTree, AttributesAndAclsComeWithTheirObjects) {
    const std::unique_ptr<tree_source> source = open_host_tree(ctx, dir.file("t"));
    archive_member m;
    std::map<std::string, archive_member> by_path;
    while (source->next(m)) by_path[m.path] = m;
    if (by_path["a/f"].xattrs.empty()) GTEST_SKIP() << "the temporary directory keeps no user attributes";
    ASSERT_EQ(by_path["a/f"].xattrs.size(), 1u);
    EXPECT_EQ(by_path["a/f"].xattrs[0].name, "user.note");
    EXPECT_EQ(std::string(by_path["a/f"].xattrs[0].value.begin(), by_path["a/f"].xattrs[0].value.end()), "kept");
    if (!by_path["a"].acl_access.empty()) {
        // The owner, group and other entries are mode 0755, from a umask of 022. The mask is the
        // one setfacl computes, the union of r-- for user 1000 and r-x for the group.
        EXPECT_EQ(by_path["a"].acl_access, "user::rwx,user:1000:r--,group::r-x,mask::r-x,other::r-x");
    }
}

TEST_F(HostTree, ASourceThatVanishesIsNamed) {
    const std::unique_ptr<tree_source> source = open_host_tree(ctx, dir.file("gone"));
    archive_member m;
    // Opening a missing directory still yields a source; the error comes out at the first call of
    // next.
    EXPECT_FALSE(source->next(m));
    EXPECT_TRUE(source->failed());
    EXPECT_EQ(source->why(), "'" + dir.file("gone") + "': No such file or directory");
}

TEST_F(HostTree, AnArchiveOfTheTreeGivesTheSameObjects) {
    // tar stores these members as "./a/f" and the like, so the paths match those of the host only
    // once they are normalized. With -S the file with holes is stored as a sparse member.
    test::run_shell("cd " + dir.path() + " && tar --format=posix -S -cf a.tar -C t .");
    const std::unique_ptr<tree_source> archive = open_archive_tree(ctx, dir.file("a.tar"));
    const std::unique_ptr<tree_source> host = open_host_tree(ctx, dir.file("t"));
    // Which name of a hard-linked pair comes first is the walk's order:
    // both count as files here.
    const auto key = [](const seen_member& s) {
        const bool file = s.type == TAR_REGULAR || s.type == TAR_HARD_LINK;
        // For the hard-linked pair both type and target are left out, as they depend on the order;
        // other objects keep them, as in "b/link:2:../a/f".
        return s.path + ":" + (file ? std::string("file") : std::string(1, s.type) + ":" + s.target);
    };
    std::vector<std::string> from_archive, from_host;
    size_t links = 0;
    for (const seen_member& s : read_all(*archive)) {
        from_archive.push_back(key(s));
        links += s.type == TAR_HARD_LINK ? 1 : 0;
    }
    for (const seen_member& s : read_all(*host)) from_host.push_back(key(s));
    // The key hides which names are hard links, so the count makes sure that one of the pair still
    // is.
    EXPECT_EQ(links, 1u);
    std::sort(from_archive.begin(), from_archive.end());
    std::sort(from_host.begin(), from_host.end());
    EXPECT_EQ(from_archive, from_host);
}

TEST_F(HostTree, AnArchiveMemberOutsideTheTreeIsRefused) {
    archive_member evil;
    evil.path = "../evil";
    std::vector<uint8_t> bytes = pax_member_headers(evil);
    // Two zero records are the end mark of a tar archive.
    bytes.resize(bytes.size() + 2 * TAR_RECORD, 0);
    test::write_bytes(dir.file("evil.tar"), bytes);
    const std::unique_ptr<tree_source> source = open_archive_tree(ctx, dir.file("evil.tar"));
    archive_member m;
    EXPECT_FALSE(source->next(m));
    EXPECT_EQ(source->why(), "'" + dir.file("evil.tar") + "': the member '../evil' would be put outside the tree");
}

// A file is read up to the size the walk saw, whatever it grew by since;
// only a file the host keeps with holes is looked at for them.
TEST_F(HostTree, AFileIsReadUpToTheSizeTheWalkSaw) {
    host_object dense, sparse;
    // An empty string means success.
    ASSERT_EQ(plat.tree_stat(dir.file("t/a/f"), dense), "");
    ASSERT_EQ(plat.tree_stat(dir.file("t/holes"), sparse), "");
    EXPECT_FALSE(dense.sparse);
    EXPECT_TRUE(sparse.sparse);
    const std::unique_ptr<tree_source> source = open_host_tree(ctx, dir.file("t"));
    archive_member m;
    // Stops with the source standing on a/f, whose data is still unread.
    while (source->next(m) && m.path != "a/f") {
    }
    ASSERT_EQ(m.path, "a/f");
    // The file now holds eight bytes, but next has already recorded a size of three.
    test::run_shell("printf ' more' >> " + dir.file("t/a/f"));
    std::string got;
    ASSERT_TRUE(source->read_data([&](uint64_t offset, const uint8_t* data, size_t length) {
        // Pieces have to arrive in order and without gaps for the text to be put together by
        // appending.
        EXPECT_EQ(offset, got.size());
        got.append(reinterpret_cast<const char*>(data), length);
        return true;
    }));
    EXPECT_EQ(got, "one");
}

}  // namespace
}  // namespace xtls
