// --help and --version: what a user at a Linux shell asks first. Both are
// understood under every name of the family and end with status 0.
#include <string>

#include "frontend/command_line.h"
#include "frontend/xtls.h"
#include "run_context.h"

namespace xtls {

// Prints the two texts that run_program answers itself, before it rewrites the front-end name or
// reads any drive setting, so neither needs a disk or a valid command. Both functions only write
// through say and return; the exit status is the caller's. The help builds on print_usage and adds
// the options, drives, environment and directory commands, while the version line depends on the
// name the program was started under.
void print_help(run_context& ctx) {
    print_usage(ctx);
    // The adjacent literals form one format string whose only conversion, the %s after XTDISK,
    // takes DEFAULT_DRIVE_NAME; a literal percent sign added here must be doubled. The option list
    // is kept by hand: a new option also has to be accepted by known_option and handled in
    // parse_options, or it is refused before the loop sees it.
    say(ctx,
        "\nOptions:\n"
        "  -s/dev/hdXN  the drive (hda-hdd, sda, sdb, fd0, fd1) and the partition N:\n"
        "               1-4 primary, 5 and up logical, or the GPT entry N; without N\n"
        "               the first Linux one\n"
        "  -q           do not ask before xtput, xtrm, xtmkdir, xtrmdir or xtmv\n"
        "               changes the disk, nor before xtcat overwrites a file\n"
        "  -r           xtcat: a whole tree, to a host directory, or without one as a\n"
        "               pax archive on standard output; xtput: a host directory or a\n"
        "               tar archive (a file or a pipe) copied in as a whole tree;\n"
        "               xtrm: a directory and all below it\n"
        "  -p           xtmkdir: the missing parents too; an existing directory passes\n"
        "  -fMODE       xtput, xtmod, xtmkdir: permission bits, 1 to 4 octal digits\n"
        "               (a new file without -f: 644, rw-r--r--; a directory: 755)\n"
        "  -uUID        xtput, xtmod, xtmkdir: owner, 0 to 4294967294 (on revision-0\n"
        "               volumes 0 to 65535)\n"
        "  -gGID        xtput, xtmod, xtmkdir: group, as -u\n"
        "  -d           xtls: a directory's own line, not its entries\n"
        "  -part        list the partition tables of the four hard disks\n"
        "  -h           the usage text alone (exit status 255)\n"
        "  --           the end of the options: a path or file name may begin with -\n"
        "  --help       this text;  --version  the program's version\n"
        "\nPatterns, in the last part of a path (quoted, so that the shell leaves them):\n"
        "  * any run of characters, ? one character, [a-z] [!a-z] one of a set or not,\n"
        "  \\ makes the next character plain; a leading . only by a leading .\n"
        "\nDrives: each is a disk image file or block device named by a variable\n"
        "  XTLS_HD0 ... XTLS_HD3  first to fourth hard disk (/dev/hda ... /dev/hdd;\n"
        "                         /dev/sda, /dev/sdb are the first two)\n"
        "  XTLS_FD0, XTLS_FD1     first and second diskette (/dev/fd0, /dev/fd1)\n"
        "  XTLS_HD0_CHS=C/H/S     a drive's geometry, when it must be given\n"
        "  e.g.  XTLS_HD0=disk.img xtls -s/dev/hda1 /\n"
        "\nEnvironment:\n"
        "  XTDISK  the default drive, as for -s (default %s)\n"
        "  XTLS    the base directory of relative Linux paths: eval \"$(xtbase /DIR)\"\n"
        "  TZ      the time zone of the listing's times (else the system's)\n",
        DEFAULT_DRIVE_NAME);
    // The directory commands and the recursive xtrm appear here and not in print_usage, so -h
    // alone does not show them.
    say(ctx,
        "\nDirectories:\n"
        "  xtmkdir [-s..] [-p] [-f.. -u.. -g..] /LinuxPath/LinuxDir ...\n"
        "                              make directories (mode 755 without -f)\n"
        "  xtrmdir [-s..] /LinuxPath/LinuxDir ...      remove empty directories\n"
        "  xtmv [-s..] /LinuxPath/Source /LinuxPath/Target\n"
        "  xtmv [-s..] /LinuxPath/Source ... /LinuxPath/Dir\n"
        "                              rename or move files and directories\n"
        "  xtrm [-s..] -r /LinuxPath/LinuxDir ...     remove whole trees\n");
}

void print_version(run_context& ctx, const std::string& argv0) {
    const std::string name = program_name(argv0);
    // program_name drops the directory and folds case only for names ending in .exe:
    // "C:\bin\XTLS.EXE" gives "xtls" and takes this branch, "/usr/bin/xtcat" the other. The name
    // is empty when argv0 is empty or ends in a separator.
    if (name == "xtls" || name.empty()) {
        say(ctx, "xtls %s\n", XTLS_BUILD_VERSION);
    } else {
        say(ctx, "%s (xtls) %s\n", name.c_str(), XTLS_BUILD_VERSION);
    }
}

}  // namespace xtls
