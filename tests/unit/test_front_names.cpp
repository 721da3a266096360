// The family's names: argument rewriting by program name, xtbase's shell
// text, and whole runs started under each name.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "image_fixture.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

using args_t = std::vector<std::string>;

// Only the last part of the program path picks the rewriting, and that path is passed on as typed.
// Case counts in a plain name but not once ".exe" follows: XTCAT is left alone, XTCAT.EXE becomes
// a reading run.
TEST(front_names, rewrite_by_program_name) {
    // In the first xtput case -f644 and -q move ahead, a.txt and /x/b follow -copy, and "extra" is
    // dropped. xtput also drops the "--" itself, while xtrm passes it on in front of "-a".
    const std::vector<std::pair<args_t, args_t>> cases = {
        {{"/usr/bin/xtcat", "/a", "b"}, {"/usr/bin/xtcat", "-READ", "/a", "b"}},
        {{"xtcat"}, {"xtcat", "-READ"}},
        {{"xtmod", "-f644", "/a"}, {"xtmod", "-WRITE", "-f644", "/a"}},
        {{"xtrm", "-q", "/a"}, {"xtrm", "-WRITE", "-del", "-q", "/a"}},
        // xtput: options first, then -copy with the first two other arguments
        {{"xtput", "a.txt", "-f644", "/x/b", "-q", "extra"},
         {"xtput", "-WRITE", "-f644", "-q", "-copy", "a.txt", "/x/b"}},
        {{"bin/xtput", "a.txt"}, {"bin/xtput", "-WRITE", "-copy", "a.txt"}},
        {{"xtput", "-q"}, {"xtput", "-WRITE", "-q", "-copy"}},
        // behind "--" no argument is an option
        {{"xtput", "-q", "--", "-a.txt", "-f600"}, {"xtput", "-WRITE", "-q", "-copy", "-a.txt", "-f600"}},
        {{"xtrm", "--", "-a"}, {"xtrm", "-WRITE", "-del", "--", "-a"}},
        // other names keep their arguments
        {{"/usr/bin/xtls", "-WRITE", "/a"}, {"/usr/bin/xtls", "-WRITE", "/a"}},
        {{"/opt/xtcat/xtls", "/a"}, {"/opt/xtcat/xtls", "/a"}},
        {{"xtcatx", "/a"}, {"xtcatx", "/a"}},
        {{"XTCAT", "/a"}, {"XTCAT", "/a"}},
        // Windows programs: either separator, ".exe" in any case
        {{"C:\\bin\\XTCAT.EXE", "/a"}, {"C:\\bin\\XTCAT.EXE", "-READ", "/a"}},
        {{"xtrm.exe", "/a"}, {"xtrm.exe", "-WRITE", "-del", "/a"}},
        {{"D:/tools/XtMod.Exe", "/a"}, {"D:/tools/XtMod.Exe", "-WRITE", "/a"}},
        {{"xtcat.exe.bak", "/a"}, {"xtcat.exe.bak", "/a"}},
        {{".exe", "/a"}, {".exe", "/a"}},
        {{"xtbase", "/home"}, {"xtbase", "/home"}},
        {{}, {}},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(rewrite_front_name(in), out) << ::testing::PrintToString(in);
    }
}

// run_program can end by throwing process_exit; turning that into its status gives the tests one
// value for both ways out. The platform belongs to the caller, who reads the output from it
// afterwards.
int run_named(scripted_platform& p, const args_t& args) {
    run_context ctx(p);
    try {
        return run_program(ctx, args);
    } catch (const process_exit& e) {
        return e.status;
    }
}

TEST(front_names, runs_under_each_name_select_their_command) {
    const std::string source_message =
        "You must specify a source filename (help: xtcat -h  or xtput -h)\n";
    struct named_case {
        args_t args;
        std::deque<int> answers;
        std::string output;
    };
    // Every run here ends with -1, so the message is what shows how far it got. None of the
    // platforms has a disk: reaching the geometry message means that the arguments were accepted.
    const std::vector<named_case> cases = {
        {{"xtcat"}, {}, source_message},
        {{"xtmod", "-f644"}, {}, source_message},
        {{"xtput", "a.txt"}, {}, "\nYou must specify source and destination filenames\n"},
        {{"xtput"}, {}, "\nYou must specify source and destination filenames\n"},
        {{"xtrm", "-q"}, {}, source_message},
        // an unknown option is refused under the name the program runs as
        {{"xtcat", "-x", "/a"}, {}, "xtcat: unknown option '-x' (xtcat --help lists them)\n"},
        {{"/bin/xtput", "a", "--hlep", "/b"}, {}, "xtput: unknown option '--hlep' (xtput --help lists them)\n"},
        // "--help" behind "--" is a path
        {{"xtls", "--", "--help"}, {}, "Could not get drive's geometry - exiting\n"},
        // xtrm asks once it knows what it deletes: here there is no disk
        {{"xtrm", "/a"}, {'n'}, "Could not get drive's geometry - exiting\n"},
    };
    for (const auto& c : cases) {
        scripted_platform p;
        p.answers = c.answers;
        EXPECT_EQ(run_named(p, c.args), -1) << c.args[0];
        EXPECT_EQ(p.stdout_text, c.output) << ::testing::PrintToString(c.args);
    }
}

TEST(front_names, companion_receives_the_rewritten_arguments) {
    scripted_platform p;
    // With this variable set the run is handed to a companion program, whose arguments the
    // platform records.
    p.env["PROCESSOR_ARCHITECTURE"] = "x86";
    EXPECT_EQ(run_named(p, {"/bin/xtput", "a.txt", "-q", "/b"}), 0);
    ASSERT_EQ(p.companion_runs.size(), 1u);
    // The companion is started from the same directory but as xtlsNT, which no longer says xtput,
    // so the mode and -copy have to be in the arguments already.
    EXPECT_EQ(p.companion_runs[0], (args_t{"/bin/xtlsNT", "-WRITE", "-q", "-copy", "a.txt", "/b"}));
}

TEST(front_names, xtbase_prints_shell_text) {
    // Inside single quotes the shell leaves $HOME and backquotes alone. A single quote cannot
    // stand there, so it becomes four characters: close the quotes, a backslash and a quote, open
    // them again.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/user", "XTLS='/home/user'; export XTLS\n"},
        {"/", "XTLS='/'; export XTLS\n"},
        {"/it's", "XTLS='/it'\\''s'; export XTLS\n"},
        {"/a b/$HOME/`x`", "XTLS='/a b/$HOME/`x`'; export XTLS\n"},
    };
    for (const auto& [dir, text] : cases) {
        scripted_platform p;
        EXPECT_EQ(run_named(p, {"/usr/bin/xtbase", dir}), 0) << dir;
        EXPECT_EQ(p.stdout_text, text) << dir;
    }
}

TEST(front_names, xtbase_text_survives_eval_in_a_shell) {
    test::temp_dir dir;
    for (const std::string value :
         {"/plain", "/it's", "/two  spaces", "/$HOME;`id`", "/back\\slash", "/new\nline", "/''"}) {
        const std::string text = "XTLS=" + shell_quote(value) + "; export XTLS\n";
        test::write_bytes(dir.file("setting"), std::vector<uint8_t>(text.begin(), text.end()));
        // The double quotes around $(cat setting) keep the shell from splitting the text, which
        // would turn the two spaces into one and the inner newline into a space. printf '%s' adds
        // no newline, so the output can be compared with the value as it is.
        const std::string script = "eval \"$(cat setting)\"; printf '%s' \"$XTLS\"\n";
        test::write_bytes(dir.file("script"), std::vector<uint8_t>(script.begin(), script.end()));
        EXPECT_EQ(test::run_shell("cd '" + dir.path() + "' && sh script"), value);
    }
}

TEST(front_names, xtbase_refusals) {
    const std::string long_dir = "/" + std::string(4095, 'a');
    // An empty directory still counts as an argument, so it gets the message about '/' and not the
    // usage text. In the last case the path is 1 + 4094 = 4095 characters and the added "/" takes
    // it over the limit; the message shows the path as given.
    const std::vector<std::pair<args_t, std::string>> cases = {
        {{"xtbase", "home"},
         "The LinuxPath base directory, which you specified with 'xtbase "
         "LinuxPathBaseDirectory', must begin with '/'\n"},
        {{"xtbase", ""},
         "The LinuxPath base directory, which you specified with 'xtbase "
         "LinuxPathBaseDirectory', must begin with '/'\n"},
        {{"xtbase", long_dir}, "Linux path too long (at most 4095 characters): " + long_dir + "\n"},
        {{"xtbase", "/" + std::string(4094, 'a')},  // 4096 with the "/" xtls adds
         "Linux path too long (at most 4095 characters): /" + std::string(4094, 'a') + "\n"},
    };
    for (const auto& [args, message] : cases) {
        scripted_platform p;
        EXPECT_EQ(run_named(p, args), -1);
        EXPECT_EQ(p.stdout_text, message);
    }
    // Without exactly one directory: the usage text.
    for (const args_t& args : {args_t{"xtbase"}, args_t{"xtbase", "/a", "b"}}) {
        scripted_platform p;
        EXPECT_EQ(run_named(p, args), -1);
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test; the version number behind it is left open.
        EXPECT_EQ(p.stdout_text.rfind("\n" + std::string(78, '*') + "\nXTLS/XTCAT/XTPUT version", 0),
                  0u);
        EXPECT_NE(p.stdout_text.find("  or   xtbase     /LinuxBaseDirectory\n\n"), std::string::npos);
    }
    scripted_platform p;  // a base of 4095 characters with its "/" fits
    // 1 + 4093 + 1 = 4095 characters. The path already ends in "/", so none is added and the
    // printed value is the argument itself.
    const std::string fits = "/" + std::string(4093, 'a') + "/";
    EXPECT_EQ(run_named(p, {"xtbase", fits}), 0);
    EXPECT_EQ(p.stdout_text, "XTLS='" + fits + "'; export XTLS\n");
}

}  // namespace
}  // namespace xtls
