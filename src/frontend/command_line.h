// The entry point's work: environment, operating mode, options, usage text,
// write confirmation, drive selection; then the volume is opened and the
// command dispatched.
#pragma once

#include <string>
#include <vector>

namespace xtls {

struct run_context;

// Refusals shared by xtls and xtbase.
inline constexpr const char* BASE_NOT_ABSOLUTE =
    "The LinuxPath base directory, which you specified with 'xtbase LinuxPathBaseDirectory', "
    "must begin with '/'\n";
// A path that is too long is refused rather than cut: cut, it could name
// another file, and a writing command would act on that one.
inline constexpr const char* LINUX_PATH_TOO_LONG =
    "Linux path too long (at most 4095 characters): %s\n";
inline constexpr const char* DOS_NAME_TOO_LONG =
    "DOS file name too long (at most 255 characters): %s\n";

// "--": the arguments behind it are never options.
inline constexpr const char* OPTIONS_END = "--";

// The family's names (xtcat, xtput, xtmod, xtrm) rewrite their arguments to
// the form the program parses; any other name leaves them unchanged.
std::vector<std::string> rewrite_front_name(const std::vector<std::string>& args);

// The last component of a program path ("/usr/bin/xtcat" -> "xtcat"); a
// Windows program's in lower case without ".exe" ("C:\bin\XTCAT.EXE" ->
// "xtcat").
std::string program_name(const std::string& argv0);

// xtbase DIR: prints the shell text that sets XTLS to DIR. Returns the exit
// status; a DIR that does not begin with "/" is refused.
int run_xtbase(run_context& ctx, const std::vector<std::string>& args);

// DIR in single quotes for a POSIX shell (a ' inside becomes '\'').
std::string shell_quote(const std::string& text);

// Runs one command with the argument list (argument 0 the program's path).
// Returns the exit status; "ends the process" arrives as process_exit.
int run_xtls(run_context& ctx, const std::vector<std::string>& args);

// What main runs: the front-end names, xtbase, then the program itself.
int run_program(run_context& ctx, std::vector<std::string> args);

// The usage text, line by line.
void print_usage(run_context& ctx);

// --help: the usage text, the options, the drive variables and the
// environment. --version: the program's name (as invoked) and version.
void print_help(run_context& ctx);
void print_version(run_context& ctx, const std::string& argv0);

// Opening of the volume, path resolution and dispatch.
int open_and_dispatch(run_context& ctx);

}  // namespace xtls
