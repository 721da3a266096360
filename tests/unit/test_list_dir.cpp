// The long-format listing and the permission text.
#include <gtest/gtest.h>

#include "dir/list_dir.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "dir_volumes.h"
#include "ext2/inode_table.h"

namespace xtls {
namespace {

using test::OLD_VOLUME;

// One slash and 59 letters make 60 characters, the number the size column must show for the link
// "long".
const std::string TARGET_60 = "/" + std::string(59, 't');

// The listing command: resolve, end the search, load, list.
// list_reads: the disk reads made by list_dir itself.
std::string list(test::mounted_volume& m, const std::string& path, int* status = nullptr,
                 size_t* list_reads = nullptr) {
    run_context& ctx = *m.ctx;
    ctx.settings.operating_mode = MODE_LIST;
    m.plat->stdout_text.clear();
    try {
        std::string scratch = path;
        std::string found;
        const uint32_t n = resolve_path(ctx, scratch, found);
        // Finding nothing is an outcome only for callers that pass status: they get -1 and the
        // printed text. For the others it fails the test below.
        if (n == 0 && status != nullptr) {
            *status = -1;
            return m.plat->stdout_text;
        }
        EXPECT_NE(n, 0u) << path;
        search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE);
        const ext2_inode* dir = load_inode(ctx, n);
        EXPECT_NE(dir, nullptr);
        // Counted only now, so that the reads made by resolve_path and load_inode stay out of
        // list_reads.
        const size_t before = m.plat->count_requests('r');
        // list_dir gets the path as the caller wrote it, because the ending matters: "/d/" lists
        // what is in d, "/d" only the entry d itself.
        if (dir) list_dir(ctx, *dir, path);
        if (list_reads) *list_reads = m.plat->count_requests('r') - before;
        if (status) *status = 0;
    } catch (const process_exit& e) {
        // Text printed before the exit is still returned. Without status the exit shows only in
        // that text, and list_reads is left unset.
        if (status) *status = e.status;
    }
    return m.plat->stdout_text;
}

// The last field of each listing line (the name, or "name -> target").
std::vector<std::string> listed_names(const std::string& listing) {
    std::vector<std::string> names;
    size_t at = 0;
    // Each line must end in a newline, since the next one starts just behind the newline found.
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        // Cutting at the last space means that a link's row yields its target alone: "short ->
        // /usr/lib" gives "/usr/lib". A line without spaces is kept whole, because npos + 1 is 0.
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    return names;
}

std::vector<uint8_t> kinds_volume() {
    std::string c;
    const auto file = [&](const std::string& name, const std::string& mode) {
        // The mode is written whole, type bits included, so an empty regular file can pose as a
        // pipe or a socket. The fixed ctime makes the printed time predictable.
        c += "write /dev/null " + name + "\nsif " + name + " mode " + mode + "\nsif " + name + " ctime @0\n";
    };
    file("f644", "0100644");
    c += "sif f644 size 123\n";
    c += "mkdir d755\nsif d755 mode 040755\nsif d755 ctime @0\nsif d755 size 1024\n";
    file("pipe", "010644");
    file("sock", "0140755");
    file("setuid", "0104755");
    // Octal 070644 is hex 71A4. Its type digit 7 is no known file type, which brings out both the
    // message and the "?" in the listing.
    file("odd", "070644");
    c += "sif odd uid 65534\nsif odd gid 65535\nsif odd ctime @1000000000\n";
    c += "mknod cdev c 4 64\nsif cdev mode 020620\nsif cdev ctime @0\n";
    c += "mknod bdev b 8 1\nsif bdev mode 060660\nsif bdev ctime @0\n";
    c += "symlink short /usr/lib\nsif short ctime @0\n";
    c += "symlink long " + TARGET_60 + "\nsif long ctime @0\n";
    return test::make_volume(512, OLD_VOLUME, c);
}

TEST(ListDir, LineFormatsOfEveryKind) {
    auto m = test::mount_volume(kinds_volume());
    m.plat->utc_offset_seconds = 3600;
    const std::string t0 = "Thu Jan 01 01:00:00 1970";
    // Rows stand in the order the entries were created. The "Unknown Inode Mode" line comes before
    // the row of "odd", as the mode text is made before that row is printed.
    const std::string expected =
        "-rw-r--r--    0    0       123 " + t0 + " f644\n"
        "drwxr-xr-x    0    0      1024 " + t0 + " d755\n"
        "prw-r--r--    0    0         0 " + t0 + " pipe\n"
        "srwxr-xr-x    0    0         0 " + t0 + " sock\n"
        "-rwsr-xr-x    0    0         0 " + t0 + " setuid\n"
        "Unknown Inode Mode 71A4\n"
        "?rw-r--r-- 65534 65535         0 Sun Sep 09 02:46:40 2001 odd\n"
        "crw--w----    0    0         0 " + t0 + " cdev\n"
        "brw-rw----    0    0         0 " + t0 + " bdev\n"
        "lrwxrwxrwx    0    0         8 " + t0 + " short -> /usr/lib\n"
        "lrwxrwxrwx    0    0        60 " + t0 + " long -> " + TARGET_60 + "\n";
    const std::string listing = list(m, "/");
    // ".", ".." and lost+found come first, with the volume's own times.
    const size_t first = listing.find("-rw-r--r--");
    ASSERT_NE(first, std::string::npos) << listing;
    // The comparison runs to the end of the output, so an extra row after "long" fails too.
    EXPECT_EQ(listing.substr(first), expected);
    EXPECT_EQ(listed_names(listing.substr(0, first)), (std::vector<std::string>{".", "..", "lost+found"}));
}

TEST(ListDir, ModeStringBits) {
    scripted_platform plat;
    run_context ctx(plat);
    struct case_t {
        uint16_t mode;
        const char* text;
    };
    // Modes are octal: type, then the three special bits, then permissions. In 0102740 the 2 is
    // set-group-ID and the group's 4 has no execute bit, so the group reads "r-S".
    const case_t cases[] = {
        {0100000, "----------"}, {0100777, "-rwxrwxrwx"}, {0100400, "-r--------"}, {0100001, "---------x"},
        {0120777, "lrwxrwxrwx"}, {0140000, "s---------"}, {0010644, "prw-r--r--"},
        // set-user-ID, set-group-ID, sticky: s and t over an execute bit, S and T without one
        {0104755, "-rwsr-xr-x"}, {0104644, "-rwSr--r--"}, {0102750, "-rwxr-s---"}, {0102740, "-rwxr-S---"},
        {0041777, "drwxrwxrwt"}, {0041776, "drwxrwxrwT"}, {0107777, "-rwsrwsrwt"}, {0107000, "---S--S--T"},
        {0106111, "---s--s--x"},
    };
    for (const auto& c : cases) {
        ext2_inode inode;
        inode.i_mode = c.mode;
        EXPECT_EQ(mode_string(ctx, inode), c.text);
    }
    EXPECT_EQ(plat.stdout_text, "");
    // A fresh inode has mode 0, hence no type: "?" is returned and the message goes to standard
    // output.
    ext2_inode none;
    EXPECT_EQ(mode_string(ctx, none), "?---------");
    EXPECT_EQ(plat.stdout_text, "Unknown Inode Mode 0\n");
}

TEST(ListDir, ShapedDirectoryListsEveryEntryInUseInStoredOrder) {
    const auto volume = test::make_volume(2048, OLD_VOLUME, test::shaped_directory_commands());
    auto m = test::mount_volume(volume);
    const std::vector<std::string> all = test::debugfs_names(volume, "/d");
    // The fixed count proves that the fixture was read, so the comparisons below cannot pass on
    // two empty lists.
    ASSERT_EQ(all.size(), 173u);
    EXPECT_EQ(listed_names(list(m, "/d/")), all);
    EXPECT_EQ(listed_names(list(m, "/d")), (std::vector<std::string>{"d"}));

    // A pattern picks the names as stored, never "." and "..".
    EXPECT_EQ(listed_names(list(m, "/d/*")), std::vector<std::string>(all.begin() + 2, all.end()));
    int status = 0;
    for (const char* dots : {"/d/*.*", "/d/?", "/d/??", "/d/.*"}) {
        EXPECT_EQ(list(m, dots, &status), "Can't find '" + std::string(dots + 3) + "'.\n");
        EXPECT_EQ(status, -1);
    }
    // f149 and f159 would fit the pattern too; their absence here means that they are not entries
    // in use.
    EXPECT_EQ(listed_names(list(m, "/d/f1?9")),
              (std::vector<std::string>{"f109", "f119", "f129", "f139", "f169", "f179", "f189", "f199"}));
    EXPECT_EQ(listed_names(list(m, "/d/.")), (std::vector<std::string>{"."}));
    EXPECT_EQ(listed_names(list(m, "/d/..")), (std::vector<std::string>{".."}));

    // Every entry's inode is loaded, listed or not.
    size_t whole = 0;
    size_t one = 0;
    list(m, "/d/", nullptr, &whole);
    list(m, "/d/f000", nullptr, &one);
    // At least one read per entry. The equality below then shows that naming a single file saves
    // none of them.
    EXPECT_GE(whole, all.size());
    EXPECT_EQ(one, whole);
}

TEST(ListDir, TimeIsTheChangeTimeInLocalTime) {
    auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "write /dev/null f\nsif f ctime @1000000000\n"));
    struct case_t {
        int offset;
        const char* text;
    };
    // The same moment, 01:46:40 UTC, moves across midnight at minus five hours, and by a half hour
    // at plus 5:30.
    const case_t cases[] = {
        {0, "Sun Sep 09 01:46:40 2001"},
        {-5 * 3600, "Sat Sep 08 20:46:40 2001"},
        {5 * 3600 + 1800, "Sun Sep 09 07:16:40 2001"},
    };
    for (const auto& c : cases) {
        m.plat->utc_offset_seconds = c.offset;
        const std::string listing = list(m, "/f");
        // Nothing sets the mode here: debugfs gives the new file the permissions of /dev/null,
        // read and write for all.
        EXPECT_EQ(listing, std::string("-rw-rw-rw-    0    0         0 ") + c.text + " f\n");
    }
}

TEST(ListDir, Failures) {
    {
        auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "mkdir a\nsif a size 0x7fffffff\n"));
        int status = 0;
        // The two adjacent literals join, so four dashes stand before "(null)".
        EXPECT_EQ(list(m, "/a/", &status), "Memory problem in list_dir --" "--(null)--/a/--\n");
        EXPECT_EQ(status, -1);
        EXPECT_EQ(list(m, "/a/x", &status), "Memory problem in search_dir.\n");  // the search refuses first
    }
    {
        auto m = test::mount_volume(test::make_volume(512, OLD_VOLUME, "mkdir a\n"));
        run_context& ctx = *m.ctx;
        // resolve_path is not run here, so the flag it would leave is set by hand to ask for the
        // whole directory.
        ctx.path_ends_in_name = 0;
        // Copied by value, so that later inode loads cannot change the record handed to list_dir.
        const ext2_inode root = *load_inode(ctx, EXT2_ROOT_INODE);
        m.plat->stdout_text.clear();
        // Queued only after the root inode is loaded, so the errors hit the reads of list_dir. Ten
        // in a row make repeated attempts fail as well.
        for (int k = 0; k < 10; ++k) m.plat->read_statuses.push_back(BIOS_IO_ERROR);
        EXPECT_THROW(list_dir(ctx, root, "/"), process_exit);
        EXPECT_TRUE(m.plat->stdout_text.ends_with("Error with read_inode in dir\n")) << m.plat->stdout_text;
    }
}

}  // namespace
}  // namespace xtls
