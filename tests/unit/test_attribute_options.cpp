// The "-f", "-u" and "-g" options of the writing commands: parsing, checking
// and applying to inode records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/attribute_options.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

// An empty optional means that the option was not given, which differs from a given 0. Where
// message is set, the three values are not compared.
struct option_case {
    std::vector<std::string> args;  // behind "xtls"
    std::optional<uint16_t> mode;
    std::optional<uint32_t> uid, gid;
    const char* message;  // nullptr: accepted
};

// The rows fix the grammar. A mode is one to four octal digits with nothing around them. An id is
// decimal, may have white space and a plus sign in front, and allows nothing behind. The largest
// id is 4294967294: 4294967295 is all ones, which Unix calls use for "no id".
TEST(AttributeOptions, ParsesChecksAndOverrides) {
    // In the rows with "-cop" and "-copyit" the two arguments behind that option are file names
    // and are skipped. So "-fred.txt" and "-u-x" raise no message while the "-u5" after them
    // counts, and the "-f9" in second place, which would be refused as a mode, is taken as a name.
    const std::vector<option_case> cases = {
        {{"-WRITE", "/a"}, {}, {}, {}, nullptr},
        {{"-WRITE", "-f644", "/a"}, 0644, {}, {}, nullptr},
        {{"-WRITE", "-f4755", "/a"}, 04755, {}, {}, nullptr},
        {{"-WRITE", "-f7777", "/a"}, 07777, {}, {}, nullptr},
        {{"-WRITE", "-f0", "/a"}, 0, {}, {}, nullptr},
        {{"-WRITE", "-f5", "/a"}, 05, {}, {}, nullptr},
        {{"-WRITE", "-f8", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-f9x", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-f64a", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-f12345", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-f", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-f 644", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-u0", "-g65535", "/a"}, {}, 0, 65535, nullptr},
        {{"-WRITE", "-u 12", "/a"}, {}, 12, {}, nullptr},
        {{"-WRITE", "-u\t+007", "/a"}, {}, 7, {}, nullptr},
        // 32 bits; the volume's revision decides later whether it keeps them.
        {{"-WRITE", "-u70000", "/a"}, {}, 70000, {}, nullptr},
        {{"-WRITE", "-u65536", "-g4294967294", "/a"}, {}, 65536, 4294967294u, nullptr},
        {{"-WRITE", "-u4294967295", "/a"}, {}, {}, {}, UID_OPTION_MESSAGE},
        {{"-WRITE", "-g4294967296", "/a"}, {}, {}, {}, GID_OPTION_MESSAGE},
        {{"-WRITE", "-u99999999999999999999", "/a"}, {}, {}, {}, UID_OPTION_MESSAGE},
        {{"-WRITE", "-u-1", "/a"}, {}, {}, {}, UID_OPTION_MESSAGE},
        {{"-WRITE", "-u", "/a"}, {}, {}, {}, UID_OPTION_MESSAGE},
        {{"-WRITE", "-u+", "/a"}, {}, {}, {}, UID_OPTION_MESSAGE},
        {{"-WRITE", "-u12 ", "/a"}, {}, {}, {}, UID_OPTION_MESSAGE},
        {{"-WRITE", "-g5x", "/a"}, {}, {}, {}, GID_OPTION_MESSAGE},
        {{"-WRITE", "-g-0", "/a"}, {}, {}, {}, GID_OPTION_MESSAGE},
        // A later option of a letter overrides an earlier one; every
        // occurrence is checked, also an overridden one.
        {{"-WRITE", "-f600", "-u1", "/a", "-f755", "-u2", "-g3"}, 0755, 2, 3, nullptr},
        {{"-WRITE", "-f8", "-f644", "/a"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        {{"-WRITE", "-f644", "/a", "-f8"}, {}, {}, {}, MODE_OPTION_MESSAGE},
        // Behind the file names of "-copy"; the two names themselves are
        // names, even when they look like options.
        {{"-WRITE", "-copy", "a.txt", "/x/b", "-f640", "-g9"}, 0640, {}, 9, nullptr},
        {{"-WRITE", "-cop", "-fred.txt", "-u-x", "-u5"}, {}, 5, {}, nullptr},
        {{"-WRITE", "-u4", "-copyit", "a.txt", "-f9"}, {}, 4, {}, nullptr},
        // Other options and the mode-selecting first argument are no values.
        {{"-WRITE", "-q", "-s/dev/hdb1", "-del", "/a"}, {}, {}, {}, nullptr},
        {{"x-WRITE-fast", "-g1", "/a"}, {}, {}, 1, nullptr},
    };
    for (const auto& c : cases) {
        // The first element is the program name, as in argv, so the options start at index 1.
        std::vector<std::string> args = {"xtls"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string joined;
        // The brackets make blanks and tabs inside an argument visible in the trace, as in
        // [-WRITE][-u 12][/a].
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        std::string message;
        const auto parsed = parse_attribute_options(args, message);
        if (c.message) {
            EXPECT_FALSE(parsed.has_value());
            EXPECT_EQ(message, c.message);
            continue;
        }
        // ASSERT, because the lines below dereference parsed. A failure here also skips the
        // remaining rows.
        ASSERT_TRUE(parsed.has_value()) << message;
        // Whole optionals are compared, so an option wrongly reported as given fails even if its
        // value is 0.
        EXPECT_EQ(parsed->mode, c.mode);
        EXPECT_EQ(parsed->uid, c.uid);
        EXPECT_EQ(parsed->gid, c.gid);
    }
}

TEST(AttributeOptions, RefusalPrintsItsMessageAndEndsWithMinusOne) {
    // A revision-0 volume keeps 16 bits of an owner or group, later ones 32.
    struct refusal {
        uint32_t revision;
        std::vector<std::string> options;
        const char* message;  // nullptr: taken
    };
    // The limit depends on the revision: 70000 is refused on revision 0 and taken on revision 1,
    // and 65535 is still taken on revision 0. 4294967295 is refused on revision 1 too, there with
    // the general message. In the first row a valid group in front does not hide the bad owner.
    const std::vector<refusal> cases = {
        {0, {"-g3", "-u70000"}, UID_OPTION_MESSAGE_16},
        {0, {"-g65536"}, GID_OPTION_MESSAGE_16},
        {0, {"-u65535", "-g65535"}, nullptr},
        {1, {"-g3", "-u70000"}, nullptr},
        {1, {"-u4294967295"}, UID_OPTION_MESSAGE},
    };
    for (const refusal& c : cases) {
        scripted_platform plat;
        run_context ctx(plat);
        // The revision is set straight in the superblock in memory, so no volume has to be made or
        // mounted.
        ctx.volume.super.s_rev_level = c.revision;
        ctx.settings.args = {"xtls", "-WRITE"};
        ctx.settings.args.insert(ctx.settings.args.end(), c.options.begin(), c.options.end());
        ctx.settings.args.push_back("/a");
        SCOPED_TRACE(c.options.front() + " on revision " + std::to_string(c.revision));
        // Both outcomes are checked: a normal return is right only for rows without a message, and
        // an ended run only for rows with one.
        try {
            read_attribute_options(ctx);
            EXPECT_EQ(c.message, nullptr) << "taken";
        } catch (const process_exit& exit) {
            EXPECT_EQ(exit.status, -1);
            // Must stop the test on a null message, as comparing a std::string with a null pointer
            // is undefined.
            ASSERT_NE(c.message, nullptr) << plat.stdout_text;
            EXPECT_EQ(plat.stdout_text, c.message);
        }
    }
}

TEST(AttributeOptions, ChangeKeepsTypeAndReplacesOnlyWhatIsGiven) {
    ext2_inode inode;
    inode.i_mode = S_DIR | 07755;
    inode.i_uid = 1000;
    inode.i_gid = 100;
    // Bytes 2 and 3 are the high half of the owner, 4 and 5 that of the group, low byte first. The
    // outer four bytes belong to neither and have to come through every change below untouched.
    inode.i_osd2 = {0xA1, 0xA2, 0x01, 0x00, 0x02, 0x00, 0xB1, 0xB2};  // uid 0x103E8, gid 0x20064
    const ext2_inode before = inode;

    // Without options the record stays as it was; an absent value is not treated as 0.
    apply_attribute_options(attribute_options{}, inode);
    EXPECT_EQ(inode.i_mode, before.i_mode);
    EXPECT_EQ(inode.i_uid, before.i_uid);
    EXPECT_EQ(inode.i_osd2, before.i_osd2);

    apply_attribute_options(attribute_options{0644, std::nullopt, std::nullopt}, inode);
    // Only the permission bits are replaced. Losing the type bits would turn the directory into
    // something else.
    EXPECT_EQ(inode.i_mode, S_DIR | 0644);
    EXPECT_EQ(inode.i_uid, 1000);
    EXPECT_EQ(inode.i_osd2, before.i_osd2);

    // A new owner or group takes the whole 32-bit id: its high word goes.
    apply_attribute_options(attribute_options{std::nullopt, 12, std::nullopt}, inode);
    // If the old high half 1 were left in place, the owner would read as 0x1000C, 65548, instead
    // of 12.
    EXPECT_EQ(inode.i_uid, 12);
    EXPECT_EQ(inode.i_gid, 100);
    EXPECT_EQ(inode.i_osd2, (std::array<uint8_t, 8>{0xA1, 0xA2, 0, 0, 0x02, 0x00, 0xB1, 0xB2}));
    apply_attribute_options(attribute_options{std::nullopt, std::nullopt, 0}, inode);
    EXPECT_EQ(inode.i_gid, 0);
    EXPECT_EQ(inode.i_osd2, (std::array<uint8_t, 8>{0xA1, 0xA2, 0, 0, 0, 0, 0xB1, 0xB2}));
    // A 32-bit value: its high half goes there.
    apply_attribute_options(attribute_options{std::nullopt, 0x12345678u, 4294967294u}, inode);
    // 0x12345678 is split into 0x5678 here and 0x1234 in i_osd2, stored as 34 12. 4294967294 is
    // 0xFFFFFFFE and splits into 0xFFFE and 0xFFFF.
    EXPECT_EQ(inode.i_uid, 0x5678);
    EXPECT_EQ(inode.i_gid, 0xFFFE);
    EXPECT_EQ(inode.i_osd2, (std::array<uint8_t, 8>{0xA1, 0xA2, 0x34, 0x12, 0xFF, 0xFF, 0xB1, 0xB2}));
    // inode_uid joins the two halves again, which checks the byte order from the reading side.
    EXPECT_EQ(inode_uid(inode), 0x12345678u);
}

// Unlike a change, a new file gets a value for everything: what is not given falls back to a
// regular file with mode 0644, owner 0 and group 0. 0x81A4 is 0x8000 for the type plus 0x1A4,
// which is octal 0644.
TEST(AttributeOptions, NewFileMode) {
    ext2_inode inode;
    apply_new_file_attributes(attribute_options{}, inode);
    EXPECT_EQ(inode.i_mode, 0x81A4);  // rw-r--r--
    EXPECT_EQ(inode.i_uid, 0);
    EXPECT_EQ(inode.i_gid, 0);

    apply_new_file_attributes(attribute_options{0644, 500, 20}, inode);
    EXPECT_EQ(inode.i_mode, 0x81A4);
    EXPECT_EQ(inode.i_uid, 500);
    EXPECT_EQ(inode.i_gid, 20);

    apply_new_file_attributes(attribute_options{04755, std::nullopt, std::nullopt}, inode);
    EXPECT_EQ(inode.i_mode, S_REG | 04755);
    // The call before left owner 500 in this same record, so 0 shows that absent ids are written
    // and not kept.
    EXPECT_EQ(inode.i_uid, 0);
}

}  // namespace
}  // namespace xtls
