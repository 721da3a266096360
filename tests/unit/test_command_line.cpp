// The command line: environment, operating mode, the option loop, usage text,
// write confirmation, source check, drive selection and the partition mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "frontend/command_line.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

// Must stay above USAGE, which is built from it when the program starts: within one source file,
// such constants are initialised in order of definition.
const std::string STARS(78, '*');
// Compared as a whole with the output, so every space and blank line counts, and a change to the
// program's usage text must be made here too.
const std::string USAGE =
    "\n" + STARS + "\n" +
    "XTLS/XTCAT/XTPUT version V3.3\n" + STARS + "\n" +
    "XTLS lists, XTCAT reads and XTPUT writes files on Linux Extended 2 filesystems\n\n"
    "usage: xtls    [-s/dev/hd..] /LinuxPath/LinuxDir\n"
    "  or   xtcat   [-s/dev/hd..] /LinuxPath/LinuxFile [DosFile]\n"
    "  or   xtput  [-s/dev/hd..] [-f.. -u.. -g..] DosFile /LinuxPath/LinuxFile\n"
    "  or   xtmod [-s/dev/hd..] [-fMODE] [-uUID] [-gGID] /LinuxPath/LinuxFile\n"
    "  or   xtrm    [-s/dev/hd..] /LinuxPath/LinuxFile\n"
    "  or   xtbase     /LinuxBaseDirectory\n\n"
    "  or   xtls -h\n\n"
    "You can set your default Linux drive via 'set XTDISK=dev/hd..'\n"
    "To find out which partitions you have, use\n       xtls -part\n"
    "If you have problems (especially SCSI drives!), read the README file\n"
    "Please note: In a Windows 9x DOS box XTPUT may spin off your floppy disk drive.\n";

const std::string BASE_MESSAGE =
    "The LinuxPath base directory, which you specified with 'xtbase LinuxPathBaseDirectory', "
    "must begin with '/'\n";
const std::string SOURCE_MESSAGE =
    "You must specify a source filename (help: xtcat -h  or xtput -h)\n";
const std::string FUG_MESSAGE = "\n'-f','-u' or '-g' not allowed here, please try 'xtls -h'\n";
const std::string DEL_MESSAGE = "\n'-del'not allowed here, please try 'xtls -h'\n";
const std::string COPY_MESSAGE = "\n'-copy' not allowed here, please try 'xtls -h'\n";
const std::string COPY_ARGS_MESSAGE = "\nYou must specify source and destination filenames\n";
// With no disk attached the run ends at the geometry of drive 0x80.
const std::string NO_GEOMETRY = "Could not get drive's geometry - exiting\n";

// Runs the program with argument 0 "xtls" in front of args; the status.
int run_args(run_context& r, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"xtls"};
    full.insert(full.end(), args.begin(), args.end());
    // A run ends either by returning its status or by throwing process_exit from further down.
    // Both are folded into one status, so the tests need not know which way was taken.
    try {
        return run_xtls(r, full);
    } catch (const process_exit& e) {
        return e.status;
    }
}

// Records whether the drives were claimed for writing when the first disk
// service was asked for.
class order_platform : public scripted_platform {
public:
    bool disk_touched = false;
    bool claimed_before_disk = false;
    uint8_t bios_get_parameters(uint8_t drive, bios_parameters& params) override {
        // Only the first call is recorded. A claim made after it therefore leaves
        // claimed_before_disk false, although claimed_for_writing is true by the end of the run.
        if (!disk_touched) {
            disk_touched = true;
            claimed_before_disk = claimed_for_writing;
        }
        // Passing the call on keeps the scripted disks working, so a run behaves the same under
        // this class as under its base.
        return scripted_platform::bios_get_parameters(drive, params);
    }
};

class command_line : public ::testing::Test {
protected:
    // The order of these members matters: ctx is built on plat and s refers into ctx, so each must
    // be declared after the one it uses.
    order_platform plat;
    run_context ctx{plat};
    const run_settings& s = ctx.settings;

    // args is taken by value because the program name is put in front of it. The fixture's ctx
    // keeps its settings after a run, so tests that run the program again make a new run_context
    // on the same platform.
    int run(std::vector<std::string> args, const std::string& argv0 = "/usr/bin/xtls") {
        args.insert(args.begin(), argv0);
        try {
            return run_xtls(ctx, args);
        } catch (const process_exit& e) {
            return e.status;
        }
    }
};

// --- usage text ------------------------------------------------------------

TEST_F(command_line, usage_requests_print_the_usage_text_and_fail) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"-help"}, {"-hx"}, {"-v"}, {"-version"}, {"-?"},
        {"/dir", "-h"},            // -h anywhere
        {"-READ", "/a", "-help"},  // in any mode
        {"-v", "/dir"},            // -v first, before any positional
    };
    for (const auto& args : cases) {
        // A fresh platform and context for each case: output, counters and settings pile up in
        // them and would blur the next comparison.
        scripted_platform p;
        run_context c(p);
        const int status = run_args(c, args);
        EXPECT_EQ(status, -1) << args[0];
        EXPECT_EQ(p.stdout_text, USAGE) << args[0];
    }
}

TEST_F(command_line, v_and_question_mark_later_are_paths_behind_double_dash) {
    // Behind "--" the "-v" is an ordinary second name. Ending at the missing disk, and not with
    // the usage text, shows that it was not taken as an option.
    EXPECT_EQ(run({"/dir", "--", "-v"}), -1);
    EXPECT_EQ(plat.stdout_text, NO_GEOMETRY);
    EXPECT_EQ(s.source_name, "/dir");
    EXPECT_EQ(s.target_name, "-v");

    run_context c(plat);
    // The platform is shared with the first run, so its output has to be emptied before the second
    // is compared.
    plat.stdout_text.clear();
    ASSERT_EQ(run_args(c, {"-READ", "--", "-?", "x"}), -1);
    EXPECT_EQ(plat.stdout_text, NO_GEOMETRY);
    // The first name is a Linux path and gets the leading "/"; the second is a DOS name and stays
    // as typed.
    EXPECT_EQ(c.settings.source_name, "/-?");
    EXPECT_EQ(c.settings.target_name, "x");
}

// --- option loop -----------------------------------------------------------

struct settings_case {
    std::vector<std::string> args;
    int16_t mode;
    int16_t action;
    std::string source;
    // "STDOUT" stands here when no second name was given.
    std::string target;
    bool same_name = false;
    int16_t quiet = 0;
};

TEST_F(command_line, option_loop_sets_mode_action_and_texts) {
    // The first name is the source and the last one the target: "/a", "b", "c" end as "/a" and
    // "c". The mode word is found anywhere in the first argument, and READ wins when both are
    // present, as in "x-READ-WRITE". With -copy the roles turn round: the source is the DOS name,
    // left as typed, and the target the Linux path, so "b" becomes "/b". What follows the two copy
    // names, such as "-u0" and "c", changes neither the names nor the action.
    const std::vector<settings_case> cases = {
        {{}, MODE_LIST, WRITE_CHANGE, "/", "STDOUT"},
        {{"etc"}, MODE_LIST, WRITE_CHANGE, "/etc", "STDOUT"},
        {{"-q", "/etc"}, MODE_LIST, WRITE_CHANGE, "/etc", "STDOUT", false, 1},
        {{"-READ", "/a", "b", "c"}, MODE_READ, WRITE_CHANGE, "/a", "c"},
        {{"x-READ-WRITE", "/a"}, MODE_READ, WRITE_CHANGE, "/a", "STDOUT"},
        {{"x-WRITEy", "-f644", "/a"}, MODE_WRITE, WRITE_CHANGE, "/a", "STDOUT"},
        {{"-WRITE", "/a", "-u0", "-g1"}, MODE_WRITE, WRITE_CHANGE, "/a", "STDOUT"},
        // the last of -f/-u/-g/-del decides
        {{"-WRITE", "-del", "-f644", "/a"}, MODE_WRITE, WRITE_CHANGE, "/a", "STDOUT"},
        {{"-WRITE", "-q", "-f644", "-delete", "/a"}, MODE_WRITE, WRITE_DELETE, "/a", "STDOUT",
         false, 1},
        // -copy, -cop and -copyfoo are the copy option; -co is positional
        {{"-WRITE", "-q", "-copy", "a.txt", "b"}, MODE_WRITE, WRITE_COPY, "a.txt", "/b", false, 1},
        {{"-WRITE", "-q", "-cop", "a.txt", "/x/b", "-u0", "c"}, MODE_WRITE, WRITE_COPY, "a.txt",
         "/x/b", false, 1},
        {{"-WRITE", "-q", "-copyfoo", "a", "b"}, MODE_WRITE, WRITE_COPY, "a", "/b", false, 1},
        {{"-WRITE", "--", "-co", "x"}, MODE_WRITE, WRITE_CHANGE, "/-co", "x"},
        // an earlier positional becomes the destination's directory
        {{"-WRITE", "-q", "/dir/", "-copy", "a", "b"}, MODE_WRITE, WRITE_COPY, "a", "/dir/b",
         false, 1},
        // "." as the DOS name means "the Linux name"; ".." and "./x" do not
        {{"-READ", "/etc/passwd", "."}, MODE_READ, WRITE_CHANGE, "/etc/passwd", "/etc/passwd",
         true},
        {{"-READ", "/etc/passwd", ".."}, MODE_READ, WRITE_CHANGE, "/etc/passwd", ".."},
        {{"-READ", "/etc/passwd", "./x"}, MODE_READ, WRITE_CHANGE, "/etc/passwd", "./x"},
        // behind "--" every argument is a path, "--" and options too
        {{"--", "-", "--"}, MODE_LIST, WRITE_CHANGE, "/-", "--"},
        {{"-WRITE", "-f644", "--", "-f600"}, MODE_WRITE, WRITE_CHANGE, "/-f600", "STDOUT"},
    };
    for (const auto& c : cases) {
        scripted_platform p;
        run_context r(p);
        // The status is not looked at: with no disk attached an accepted run fails as well. What
        // counts is the settings the run leaves behind.
        run_args(r, c.args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.settings.operating_mode, c.mode) << label;
        EXPECT_EQ(r.settings.write_action, c.action) << label;
        EXPECT_EQ(r.settings.source_name, c.source) << label;
        EXPECT_EQ(r.settings.target_name, c.target) << label;
        EXPECT_EQ(r.settings.same_name, c.same_name) << label;
        EXPECT_EQ(r.settings.quiet, c.quiet) << label;
        // The settings keep the full argument list with the program name in front, hence one more
        // element and the comparison from the second on.
        ASSERT_EQ(r.settings.args.size(), c.args.size() + 1) << label;
        EXPECT_TRUE(std::equal(c.args.begin(), c.args.end(), r.settings.args.begin() + 1))
            << label;
        EXPECT_EQ(p.stdout_text.find("not allowed"), std::string::npos) << label;
        EXPECT_EQ(p.questions_read, 0u) << label;
    }
}

TEST_F(command_line, refusals_of_the_option_loop) {
    // An unknown option is reported ahead of other complaints: "-dx" with "-h" names "-dx" and
    // prints no usage text. Abbreviations have a lower limit, so "-cop" is still the copy option
    // and refused outside write mode, while "-co" and "-d" are unknown. An option never counts as
    // the source, and "-f644" behind "--" is a name, so that command has nothing to change.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-f644", "/a"}, FUG_MESSAGE},
        {{"/a", "-u0"}, FUG_MESSAGE},
        {{"-READ", "/a", "-g0"}, FUG_MESSAGE},
        {{"-del", "/a"}, DEL_MESSAGE},
        {{"-READ", "-delete", "/a"}, DEL_MESSAGE},
        {{"-copy", "a", "b"}, COPY_MESSAGE},
        {{"-READ", "-cop", "a", "b"}, COPY_MESSAGE},
        {{"-WRITE", "-copy", "a"}, COPY_ARGS_MESSAGE},
        {{"-WRITE", "-copy"}, COPY_ARGS_MESSAGE},
        {{"-WRITE", "/dir", "-copy", "a"}, COPY_ARGS_MESSAGE},
        {{"-READ"}, SOURCE_MESSAGE},
        {{"-READ", "-s/dev/hdb"}, SOURCE_MESSAGE},
        {{"-WRITE", "-f644"}, SOURCE_MESSAGE},
        // a change command that changes nothing
        {{"-WRITE", "/a"}, "nothing to change: give -f, -u or -g\n"},
        {{"-WRITE", "-q", "/a", "--", "-f644"}, "nothing to change: give -f, -u or -g\n"},
        // what begins with "-" and is no option of the command, before anything else
        {{"-x"}, "xtls: unknown option '-x' (xtls --help lists them)\n"},
        {{"/dir", "-v"}, "xtls: unknown option '-v' (xtls --help lists them)\n"},
        {{"-READ", "-?", "x"}, "xtls: unknown option '-?' (xtls --help lists them)\n"},
        {{"-WRITE", "-co", "x"}, "xtls: unknown option '-co' (xtls --help lists them)\n"},
        {{"-READ", "-d", "/a"}, "xtls: unknown option '-d' (xtls --help lists them)\n"},
        {{"-dx", "-h"}, "xtls: unknown option '-dx' (xtls --help lists them)\n"},
        {{"-", "/a"}, "xtls: unknown option '-' (xtls --help lists them)\n"},
        {{"--hlep"}, "xtls: unknown option '--hlep' (xtls --help lists them)\n"},
        {{"-WRITE", "-copy", "a", "b", "-zz"}, "xtls: unknown option '-zz' (xtls --help lists them)\n"},
    };
    for (const auto& [args, message] : cases) {
        scripted_platform p;
        run_context r(p);
        const int status = run_args(r, args);
        const std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(status, -1) << label;
        // (xtcat's messages, once its output is known to be standard output, on standard error)
        EXPECT_EQ(p.stdout_text + p.stderr_text, message) << label;
        // A refusal must come before anything outside the program is involved: no question to the
        // user and no request to the platform.
        EXPECT_EQ(p.questions_read, 0u) << label;
        EXPECT_TRUE(p.requests.empty()) << label;
    }
}

TEST_F(command_line, drive_name_from_environment_and_option) {
    // With neither XTDISK nor -s given, the first hard disk is the default.
    EXPECT_EQ(run({}), -1);
    EXPECT_EQ(s.drive_name, "/dev/hda");

    plat.env["XTDISK"] = "/dev/hdb";
    run_context a(plat);
    run_args(a, {"/"});
    EXPECT_EQ(a.settings.drive_name, "/dev/hdb");

    run_context b(plat);  // the option loop runs after the environment
    run_args(b, {"-s/dev/hdc5", "/"});
    EXPECT_EQ(b.settings.drive_name, "/dev/hdc5");

    // The name has 48 characters and the field keeps 31: "/dev/hdb" and 23 of the sevens. Unlike
    // the path names, a drive name that is too long is cut without a message.
    const std::string long_name = "/dev/hdb" + std::string(40, '7');
    plat.env["XTDISK"] = long_name;  // the drive name is cut to its field
    run_context c(plat);
    run_args(c, {});
    EXPECT_EQ(c.settings.drive_name, long_name.substr(0, 31));

    // XTDISK is still set to the long name here; the option is cut to the same 31 characters.
    run_context d(plat);
    run_args(d, {"-s" + long_name + "x"});
    EXPECT_EQ(d.settings.drive_name, long_name.substr(0, 31));
}

// --- base directory --------------------------------------------------------

TEST_F(command_line, base_directory_must_begin_with_a_slash) {
    // The empty string is a case of its own: XTLS set to nothing is refused, whereas XTLS not set
    // at all is fine.
    for (const std::string base : {"home", "", "~/x"}) {
        scripted_platform p;
        p.env["XTLS"] = base;
        run_context r(p);
        const int status = run_args(r, {"-h"});  // refused before any argument is seen
        EXPECT_EQ(status, -1) << base;
        EXPECT_EQ(p.stdout_text, BASE_MESSAGE) << base;
    }
}

// The base gets a "/" at its end if it lacks one, and a path with its own leading "/" replaces it
// altogether. In a copy only the Linux destination is joined to the base; the DOS source "a.txt"
// stays as it is.
TEST_F(command_line, base_directory_joins_relative_paths) {
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string, std::string>>
        cases = {
            {"/home/user", {}, "/home/user/", "STDOUT"},
            {"/home/user/", {}, "/home/user/", "STDOUT"},
            {"/home/user", {"docs/a.txt"}, "/home/user/docs/a.txt", "STDOUT"},
            {"/home/user", {"/etc"}, "/etc", "STDOUT"},
            {"/", {"etc"}, "/etc", "STDOUT"},
            {"/home/user", {"-WRITE", "-q", "-copy", "a.txt", "docs/b"}, "a.txt",
             "/home/user/docs/b"},
            {"/home/user", {"-WRITE", "-q", "-copy", "a.txt", "/tmp/b"}, "a.txt", "/tmp/b"},
        };
    for (const auto& [base, args, source, target] : cases) {
        scripted_platform p;
        p.env["XTLS"] = base;
        run_context r(p);
        run_args(r, args);
        EXPECT_EQ(r.settings.source_name, source) << base << " " << ::testing::PrintToString(args);
        EXPECT_EQ(r.settings.target_name, target) << base << " " << ::testing::PrintToString(args);
    }
}

// --- texts that do not fit their fields ------------------------------------

TEST_F(command_line, paths_longer_than_their_field_are_refused_not_cut) {
    // Linux paths and the base directory: up to 4095 characters (Linux's
    // PATH_MAX less one); DOS file names: up to 255.
    const size_t most = 4095;
    const auto a = [](size_t n) { return std::string(n, 'a'); };
    const std::string too_long = "Linux path too long (at most 4095 characters): ";
    // "/" and 4095 letters make 4096 characters.
    const std::string long_linux = "/" + a(most);  // one character too many
    const std::string linux_message = too_long + long_linux + "\n";
    const std::string dos_message =
        "DOS file name too long (at most 255 characters): " + std::string(256, 'd') + "\n";
    struct text_case {
        std::string base;  // XTLS, empty: unset
        std::vector<std::string> args;
        std::string message;  // empty: accepted (the run reaches the disk)
    };
    // The limit applies to the joined path, not to its parts. A base of "/" and 4093 letters grows
    // to exactly 4095 with the added "/" and passes; one letter more gives 4096 and is refused,
    // with the joined path in the message. In the last case "/" + 4000 + 95 is again 4096, the
    // earlier name and the copy's name being put together without a slash between them.
    const std::vector<text_case> cases = {
        {"", {"/" + a(most - 1)}, ""},
        {"", {"/" + a(300) + "/" + a(255)}, ""},  // longer than the old 255
        {"", {long_linux}, linux_message},
        {"", {"-READ", long_linux, "x"}, linux_message},
        {"", {"-WRITE", "-q", "-del", long_linux}, linux_message},
        {"/" + a(most - 2), {}, ""},
        {"/" + a(most - 1), {}, too_long + "/" + a(most - 1) + "/\n"},
        {"/" + a(most - 2) + "/", {"x"}, too_long + "/" + a(most - 2) + "/x\n"},
        // relative join: "/" + 2047 + "/" + 2046 is 4095 characters
        {"/" + a(2047), {a(2046)}, ""},
        {"/" + a(2047), {a(2047)}, too_long + "/" + a(2047) + "/" + a(2047) + "\n"},
        {"", {"-READ", "/a", std::string(255, 'd')}, ""},
        {"", {"-READ", "/a", std::string(256, 'd')}, dos_message},
        {"", {"-WRITE", "-q", "-copy", std::string(256, 'd'), "/b"}, dos_message},
        {"", {"-WRITE", "-q", "-copy", "a", long_linux}, linux_message},
        {"", {"-WRITE", "-q", std::string(4000, 'x'), "-copy", "a", a(95)},
         too_long + "/" + std::string(4000, 'x') + a(95) + "\n"},
    };
    for (const auto& c : cases) {
        scripted_platform p;
        // An empty base leaves XTLS unset; setting it to "" would be refused for lacking the "/".
        if (!c.base.empty()) p.env["XTLS"] = c.base;
        run_context r(p);
        const int status = run_args(r, c.args);
        // Accepted and refused runs both end with -1, so only the text below tells them apart.
        EXPECT_EQ(status, -1);
        EXPECT_EQ(p.stdout_text, c.message.empty() ? NO_GEOMETRY : c.message)
            << ::testing::PrintToString(c.args);
    }
}

TEST_F(command_line, too_long_path_is_refused_before_the_question) {
    // An answer is ready, so a question asked too early would be read and counted.
    plat.answers = {'y'};
    EXPECT_EQ(run({"-WRITE", "-del", "/" + std::string(4095, 'a')}), -1);
    EXPECT_EQ(plat.questions_read, 0u);
    EXPECT_FALSE(plat.disk_touched);
}

// --- Windows NT hand-off ---------------------------------------------------

TEST_F(command_line, windows_nt_hands_the_run_to_the_companion) {
    plat.env["PROCESSOR_ARCHITECTURE"] = "x86";
    plat.env["XTLS"] = "relative";  // not looked at: the hand-off comes first
    // Each argument must arrive as its own element with its text unchanged. Passing the list
    // through a shell line would split "a b", expand "$HOME" and lose the empty one. "-h" comes
    // first to show that the arguments are not interpreted before the hand-off.
    const std::vector<std::string> args = {"-h", "a b", "x; rm -rf /", "$HOME", "'q'", ""};
    EXPECT_EQ(run(args, "/opt/xt/xtls"), 0);
    ASSERT_EQ(plat.companion_runs.size(), 1u);
    // The companion's name is argument 0 with "NT" appended, so its directory carries over.
    std::vector<std::string> expected = {"/opt/xt/xtlsNT"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(plat.companion_runs[0], expected);
    EXPECT_EQ(plat.stdout_text, "");
    EXPECT_FALSE(plat.disk_touched);

    run_context c(plat);  // a program started without a directory
    EXPECT_EQ(run_args(c, {}), 0);
    // The platform is the same as before, so its list of companion runs goes on: the new one is
    // the second.
    ASSERT_EQ(plat.companion_runs.size(), 2u);
    EXPECT_EQ(plat.companion_runs[1], std::vector<std::string>{"xtlsNT"});
}

TEST_F(command_line, only_exactly_x86_hands_off) {
    // The value is compared as a whole and by case, so a capital letter or a trailing blank is
    // enough to keep the run here. "-h" then gives a result that is easy to recognise.
    for (const std::string value : {"X86", "x86 ", "AMD64", ""}) {
        scripted_platform p;
        p.env["PROCESSOR_ARCHITECTURE"] = value;
        run_context r(p);
        const int status = run_args(r, {"-h"});
        EXPECT_EQ(status, -1) << value;
        EXPECT_EQ(p.stdout_text, USAGE) << value;
        EXPECT_TRUE(p.companion_runs.empty()) << value;
    }
}

// --- write confirmation ----------------------------------------------------

// The question names what will change, so the commands ask it once they
// have resolved their paths: the front end asks nothing.
TEST_F(command_line, no_question_before_the_volume_is_open) {
    // Deleting and copying are tried with "-q" before, after and without it, since none of these
    // may lead to a question at this stage.
    const std::vector<std::vector<std::string>> cases = {
        {"-WRITE", "-del", "/a"},
        {"-WRITE", "-copy", "a.txt", "/b"},
        {"-WRITE", "-q", "-del", "/a"},
        {"-WRITE", "-del", "-q", "/a"},
        {"-WRITE", "-q", "-copy", "a", "b"},
        {"-WRITE", "-f644", "/a"},
        {"-WRITE", "-del", "-u5", "/a"},
        {"-READ", "/a"},
    };
    for (const auto& args : cases) {
        scripted_platform p;
        run_context r(p);
        run_args(r, args);
        EXPECT_EQ(p.questions_read, 0u) << ::testing::PrintToString(args);
        // Both streams are joined because the read command sends its messages to standard error.
        EXPECT_EQ(p.stdout_text + p.stderr_text, NO_GEOMETRY) << ::testing::PrintToString(args);
    }
}

TEST_F(command_line, delete_without_path_wants_a_source) {
    // The missing source has to be noticed first; the waiting "y" must remain unread.
    plat.answers = {'y'};
    EXPECT_EQ(run({"-WRITE", "-del"}), -1);
    EXPECT_EQ(plat.stdout_text, SOURCE_MESSAGE);
    EXPECT_EQ(plat.questions_read, 0u);
}

// --- drive selection and partition mode ------------------------------------

TEST_F(command_line, writing_commands_claim_the_drives_before_the_first_disk_access) {
    // "-f644" is needed to get this far, because a write command with nothing to change is refused
    // before the disk. No disk is attached, but the first request for geometry is enough to see
    // the order.
    EXPECT_EQ(run({"-WRITE", "-f644", "/a"}), -1);
    EXPECT_TRUE(plat.disk_touched);
    EXPECT_TRUE(plat.claimed_before_disk);

    // A second platform is needed, since the flags of the first stay set once they have been
    // raised.
    order_platform p;
    run_context r(p);
    run_args(r, {"-READ", "/a"});
    EXPECT_TRUE(p.disk_touched);
    EXPECT_FALSE(p.claimed_for_writing);
}

TEST_F(command_line, unknown_drive_ends_the_run) {
    EXPECT_EQ(run({"-s/dev/xyz", "/"}), -1);
    EXPECT_EQ(plat.stdout_text, "Unknown Drive Specification: /dev/xyz   0\n");
    // The name is rejected from its text alone, before any drive is asked for its geometry.
    EXPECT_FALSE(plat.disk_touched);
}

// An all-zero image for 16 heads, 63 sectors per track and 512 bytes per sector, the geometry
// passed to add_disk below. Two cylinders make 2 * 16 * 63 * 512 = 1032192 bytes.
std::vector<uint8_t> empty_disk(uint16_t cylinders) {
    return std::vector<uint8_t>(static_cast<size_t>(cylinders) * 16 * 63 * 512, 0);
}

TEST_F(command_line, partition_mode_lists_the_four_hard_disks) {
    // Drives 0x80 and 0x83 appear as 128 and 131. The two numbers between them have no disk and
    // must be passed over without a line and without ending the list.
    plat.add_disk(0x80, empty_disk(2), 2, 16, 63);
    plat.add_disk(0x83, empty_disk(3), 3, 16, 63);
    plat.add_disk(0x00, std::vector<uint8_t>(1474560, 0), 80, 2, 18);  // never listed
    // Later arguments are not parsed: -f644 would be refused outside write mode.
    EXPECT_EQ(run({"-partition", "-f644", "junk"}), 0);
    EXPECT_EQ(s.operating_mode, MODE_PART);
    EXPECT_EQ(plat.stdout_text,
              "##### Disk 128 : CHS=   2:  16:  63\n"
              "##### Disk 131 : CHS=   3:  16:  63\n");
    // Listing only reads, so the drives must not be claimed.
    EXPECT_FALSE(plat.claimed_for_writing);
}

TEST_F(command_line, partition_mode_still_checks_the_drive_name) {
    plat.add_disk(0x80, empty_disk(2), 2, 16, 63);
    // The list covers all hard disks and does not depend on this name, yet a bad one still ends
    // the run before the first line is printed.
    plat.env["XTDISK"] = "/dev/xyz";
    EXPECT_EQ(run({"-part"}), -1);
    EXPECT_EQ(plat.stdout_text, "Unknown Drive Specification: /dev/xyz   0\n");

    run_context c(plat);  // "-part" in write mode leaves write mode
    plat.stdout_text.clear();
    // Without this the bad name would end the second run as well. The disk added above is still
    // attached and is the one listed.
    plat.env.erase("XTDISK");
    EXPECT_EQ(run_args(c, {"-WRITE", "-part"}), 0);
    EXPECT_EQ(plat.stdout_text, "##### Disk 128 : CHS=   2:  16:  63\n");
}

}  // namespace
}  // namespace xtls
