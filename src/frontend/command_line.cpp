// The command line: environment, operating mode, the option loop, the usage
// text, the write confirmation and the drive selection. The volume itself is
// opened by open_and_dispatch.
#include "frontend/command_line.h"

#include <string>
#include <vector>

#include "disk/partitions.h"
#include "frontend/xtls.h"
#include "commands/attribute_options.h"
#include "run_context.h"

namespace xtls {

namespace {

// Longest DOS file name a 256-byte working field holds.
constexpr size_t DOS_NAME_MAX = TEXT_FIELD_SIZE - 1;

// True when arg's first n characters equal option's first n characters.
bool option_matches(const std::string& arg, const char* option, size_t n) {
    return arg.size() >= n && arg.compare(0, n, option, n) == 0;
}

std::string cut_drive_name(const std::string& name) {
    return name.substr(0, DRIVE_NAME_SIZE - 1);
}

// Directory part of a program path, its last "/" included; empty without one.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Joins a Linux path argument with the base directory in text: an absolute
// argument replaces it, a relative one is appended.
void join_linux_path(std::string& text, const std::string& arg) {
    if (!arg.empty() && arg[0] == '/') {
        text = arg;
    } else {
        text += arg;
    }
}

// A positional argument: the first is the source (joined with the base
// directory, which base keeps), every later one the target; each is also
// one of the Linux paths, joined with the same base.
void add_positional(run_context& ctx, const std::string& arg, std::string& base) {
    run_settings& s = ctx.settings;
    if (!s.have_source) {
        base = s.source_name;
        join_linux_path(s.source_name, arg);
        s.have_source = true;
        s.linux_paths.push_back(s.source_name);
        return;
    }
    std::string path = base;
    join_linux_path(path, arg);
    s.linux_paths.push_back(path);
    s.target_name = arg;
    if (s.target_name == ".") {
        s.target_name = s.source_name;
        s.same_name = true;
    }
}

void refuse_if_too_long(run_context& ctx, const std::string& text, size_t most, const char* message) {
    if (text.size() > most) {
        say(ctx, message, text.c_str());
        end_process(-1);
    }
}

// Under Windows NT the companion program does the whole run: it is started
// directly with the same arguments (never through a command interpreter, so
// no argument is ever read as a command), and its result is not looked at.
void hand_off_to_companion(run_context& ctx, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.push_back(directory_of(args.empty() ? std::string() : args[0]) + "xtlsNT");
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    ctx.plat.run_companion(argv);
}

// A disk that the running system has mounted changes under its cache and
// its cache under the command: no writing command touches it.
void refuse_disk_in_use(run_context& ctx) {
    // The part written: the partition, or the whole of a diskette.
    const uint64_t first = is_hard_disk(ctx.drive) ? ctx.drive.part_start : 0;
    const uint64_t count = is_hard_disk(ctx.drive) ? ctx.drive.part_length : UINT64_MAX / 1024;
    if (!ctx.plat.drive_in_use(static_cast<uint8_t>(ctx.drive.drive), first, count)) return;
    say(ctx, "Writing refused: the disk is mounted or in use by the running system - unmount it first\n");
    end_process(-1);
}

// The working texts must fit their limits; each is checked for what the
// command uses it as.
void check_text_lengths(run_context& ctx) {
    const run_settings& s = ctx.settings;
    if (s.operating_mode == MODE_PART) return;
    const bool copying = s.operating_mode == MODE_WRITE && s.write_action == WRITE_COPY;
    if (copying) {
        refuse_if_too_long(ctx, s.source_name, DOS_NAME_MAX, DOS_NAME_TOO_LONG);
        refuse_if_too_long(ctx, s.target_name, LINUX_PATH_MAX, LINUX_PATH_TOO_LONG);
        return;
    }
    refuse_if_too_long(ctx, s.source_name, LINUX_PATH_MAX, LINUX_PATH_TOO_LONG);
    if (s.operating_mode == MODE_WRITE) {
        for (const std::string& path : s.linux_paths) refuse_if_too_long(ctx, path, LINUX_PATH_MAX, LINUX_PATH_TOO_LONG);
    }
    if (s.operating_mode == MODE_READ && !s.recursive) refuse_if_too_long(ctx, s.target_name, DOS_NAME_MAX, DOS_NAME_TOO_LONG);
}

// The directory commands' own selectors, set by their front-end names.
bool directory_selector(const std::string& arg) { return arg == "-mkdir" || arg == "-rmdir" || arg == "-move"; }

// Whether "-copy" comes among the options after args[from].
bool selects_copy(const std::vector<std::string>& args, size_t from) {
    for (size_t i = from; i < args.size() && args[i] != OPTIONS_END; ++i)
        if (option_matches(args[i], "-cop", 4)) return true;
    return false;
}

// Whether arg is an option of the command: one of the loop's rows below
// (those that refuse themselves in the wrong mode included), "-d" of the
// listing, "-r" of the read, delete and copy-in commands, "-p" of xtmkdir.
bool known_option(const std::string& arg, int16_t mode, bool first_argument) {
    for (const char* option : {"-h", "-s", "-q", "-f", "-u", "-g"})
        if (option_matches(arg, option, 2)) return true;
    if (option_matches(arg, "-part", 5) || option_matches(arg, "-del", 4) || option_matches(arg, "-cop", 4))
        return true;
    if (first_argument && (option_matches(arg, "-v", 2) || option_matches(arg, "-?", 2))) return true;
    if (mode == MODE_WRITE && (directory_selector(arg) || arg == "-p" || arg == "-r")) return true;
    return (mode == MODE_LIST && arg == "-d") || (mode == MODE_READ && arg == "-r");
}

// An argument that looks like an option and is none would otherwise be
// taken for a path or a file name: it is refused before anything else.
// "--" ends the options; what follows is never one.
void refuse_unknown_options(run_context& ctx, const std::vector<std::string>& args, size_t first) {
    for (size_t i = first; i < args.size() && args[i] != OPTIONS_END; ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-' || known_option(arg, ctx.settings.operating_mode, i == 1)) continue;
        const std::string name = program_name(args[0]);
        say(ctx, "%s: unknown option '%s' (%s --help lists them)\n", name.c_str(), arg.c_str(), name.c_str());
        end_process(-1);
    }
}

// The option loop over args[first..]; returns when the arguments are used up,
// after "-part", or after "-copy" with its two arguments. Behind "--" every
// argument is positional.
void parse_options(run_context& ctx, const std::vector<std::string>& args, size_t first) {
    run_settings& s = ctx.settings;
    std::string base;  // the base directory the first path was joined with
    bool options_ended = false;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && arg == OPTIONS_END) {
            options_ended = true;
            continue;
        }
        if (options_ended) {
            add_positional(ctx, arg, base);
            continue;
        }
        // "-v" and "-?" ask for the usage text only as the first argument.
        if (option_matches(arg, "-h", 2) || option_matches(args[1], "-v", 2) ||
            option_matches(args[1], "-?", 2)) {
            print_usage(ctx);
            end_process(-1);
        }
        if (option_matches(arg, "-s", 2)) {
            s.drive_name = cut_drive_name(arg.substr(2));
        } else if (option_matches(arg, "-q", 2)) {
            s.quiet = 1;
        } else if (arg == "-r" && s.operating_mode == MODE_READ) {
            s.recursive = true;
        } else if (s.operating_mode == MODE_WRITE && directory_selector(arg)) {
            s.write_action = arg == "-mkdir" ? WRITE_MKDIR : arg == "-rmdir" ? WRITE_RMDIR : WRITE_MOVE;
        } else if (s.operating_mode == MODE_WRITE && (arg == "-p" || arg == "-r")) {
            // -p belongs to xtmkdir, -r to xtrm and to xtput (whose "-copy"
            // follows its options).
            const bool mine = arg == "-p" ? s.write_action == WRITE_MKDIR
                                          : s.write_action == WRITE_DELETE || selects_copy(args, i);
            if (!mine) {
                say(ctx, "\n'%s' not allowed here, please try 'xtls -h'\n", arg.c_str());
                end_process(-1);
            }
            (arg == "-p" ? s.make_parents : s.recursive) = true;
        } else if (option_matches(arg, "-part", 5)) {
            s.operating_mode = MODE_PART;
            return;
        } else if (option_matches(arg, "-f", 2) || option_matches(arg, "-u", 2) ||
                   option_matches(arg, "-g", 2)) {
            if (s.operating_mode != MODE_WRITE) {
                say(ctx, "\n'-f','-u' or '-g' not allowed here, please try 'xtls -h'\n");
                end_process(-1);
            }
            // The values are read by the commands; for xtmkdir they are the
            // new directories' attributes.
            if (s.write_action != WRITE_MKDIR) s.write_action = WRITE_CHANGE;
        } else if (option_matches(arg, "-del", 4)) {
            if (s.operating_mode != MODE_WRITE) {
                say(ctx, "\n'-del'not allowed here, please try 'xtls -h'\n");
                end_process(-1);
            }
            s.write_action = WRITE_DELETE;
        } else if (option_matches(arg, "-copy", 4)) {
            if (s.operating_mode != MODE_WRITE) {
                say(ctx, "\n'-copy' not allowed here, please try 'xtls -h'\n");
                end_process(-1);
            }
            s.write_action = WRITE_COPY;
            if (args.size() - i - 1 < 2) {
                say(ctx, "\nYou must specify source and destination filenames\n");
                end_process(-1);
            }
            s.target_name = s.source_name;  // the base directory, or an earlier path
            s.source_name = args[i + 1];    // the DOS file, as given
            join_linux_path(s.target_name, args[i + 2]);
            s.have_source = true;
            return;  // what follows is read by the write command itself
        } else if (s.operating_mode == MODE_LIST && arg == "-d") {
            s.list_entries = true;
        } else {
            add_positional(ctx, arg, base);
        }
    }
}

}  // namespace

void print_usage(run_context& ctx) {
    const std::string stars(78, '*');
    say(ctx, "\n%s\n", stars.c_str());
    say(ctx, "XTLS/XTCAT/XTPUT version %s\n", XTLS_VERSION);
    say(ctx, "%s\n", stars.c_str());
    say(ctx, "XTLS lists, XTCAT reads and XTPUT writes files on Linux Extended 2 filesystems\n\n");
    say(ctx, "usage: xtls    [-s/dev/hd..] /LinuxPath/LinuxDir\n");
    say(ctx, "  or   xtcat   [-s/dev/hd..] /LinuxPath/LinuxFile [DosFile]\n");
    say(ctx, "  or   xtput  [-s/dev/hd..] [-f.. -u.. -g..] DosFile /LinuxPath/LinuxFile\n");
    say(ctx, "  or   xtmod [-s/dev/hd..] [-fMODE] [-uUID] [-gGID] /LinuxPath/LinuxFile\n");
    say(ctx, "  or   xtrm    [-s/dev/hd..] /LinuxPath/LinuxFile\n");
    say(ctx, "  or   xtbase     /LinuxBaseDirectory\n\n");
    say(ctx, "  or   xtls -h\n\n");
    say(ctx, "You can set your default Linux drive via 'set XTDISK=dev/hd..'\n");
    say(ctx, "To find out which partitions you have, use\n       xtls -part\n");
    say(ctx, "If you have problems (especially SCSI drives!), read the README file\n");
    say(ctx, "Please note: In a Windows 9x DOS box XTPUT may spin off your floppy disk drive.\n");
}

int run_xtls(run_context& ctx, const std::vector<std::string>& args) {
    run_settings& s = ctx.settings;
    s = run_settings{};  // "/", "STDOUT", the default drive, every flag 0
    s.args = args;

    const char* architecture = ctx.plat.get_env("PROCESSOR_ARCHITECTURE");
    if (architecture != nullptr && std::string(architecture) == "x86") {
        hand_off_to_companion(ctx, args);
        end_process(0);
    }

    if (const char* disk = ctx.plat.get_env("XTDISK")) s.drive_name = cut_drive_name(disk);

    if (const char* base = ctx.plat.get_env("XTLS")) {
        if (base[0] != '/') {
            say(ctx, "%s", BASE_NOT_ABSOLUTE);
            end_process(-1);
        }
        s.source_name = base;
        if (s.source_name.back() != '/') s.source_name += '/';
        refuse_if_too_long(ctx, s.source_name, LINUX_PATH_MAX, LINUX_PATH_TOO_LONG);
    }

    size_t first_option = 1;
    if (args.size() > 1 && args[1].find("-READ") != std::string::npos) {
        s.operating_mode = MODE_READ;
        first_option = 2;
    } else if (args.size() > 1 && args[1].find("-WRITE") != std::string::npos) {
        s.operating_mode = MODE_WRITE;
        first_option = 2;
    } else {
        s.operating_mode = MODE_LIST;
    }

    refuse_unknown_options(ctx, args, first_option);
    parse_options(ctx, args, first_option);
    // File contents on standard output: nothing else may go there.
    // A tree copied out reports what it could not copy there too.
    ctx.messages_to_stderr = s.operating_mode == MODE_READ && s.have_source && (s.target_name == "STDOUT" || s.recursive);
    check_text_lengths(ctx);

    if ((s.operating_mode == MODE_READ || s.operating_mode == MODE_WRITE) && !s.have_source) {
        say(ctx, "You must specify a source filename (help: xtcat -h  or xtput -h)\n");
        end_process(-1);
    }
    // A change command that changes nothing is a mistake of the command line.
    if (s.operating_mode == MODE_WRITE && s.write_action == WRITE_CHANGE && !attribute_options_given(args)) {
        say(ctx, "nothing to change: give -f, -u or -g\n");
        end_process(-1);
    }

    parse_drive_name(ctx);

    if (s.operating_mode == MODE_PART) {
        for (uint16_t drive = 0x80; drive <= 0x83; ++drive) {
            ctx.drive.drive = drive;
            ctx.drive.partition_number = 0;
            scan_partitions(ctx);
        }
        return 0;
    }

    // The copy's source is opened before anything else: a source that can
    // be read only once (a pipe, a FIFO, a device) is read to its end there,
    // and kept, while no image is held yet. It may come from a reader of
    // the same image (xtcat /x | xtput /dev/stdin /y), which holds the image
    // until its output is read.
    if (s.operating_mode == MODE_WRITE && s.write_action == WRITE_COPY) {
        const int source = ctx.plat.open_for_reading(s.source_name);
        if (source >= 0) ctx.plat.close_file(source);
    }
    // A writing command holds the drives from its first read to its last
    // write, so that nothing it read changes underneath it.
    if (s.operating_mode == MODE_WRITE) ctx.plat.claim_drives_for_writing();

    if (scan_partitions(ctx) != 0) end_process(-1);
    if (s.operating_mode == MODE_WRITE) refuse_disk_in_use(ctx);

    return open_and_dispatch(ctx);
}

int run_program(run_context& ctx, std::vector<std::string> args) {
    // A Linux shell's own requests, under every name and wherever they
    // stand before "--": never a path or a file name.
    for (size_t i = 1; i < args.size() && args[i] != OPTIONS_END; ++i) {
        if (args[i] == "--help") {
            print_help(ctx);
            return 0;
        }
        if (args[i] == "--version") {
            print_version(ctx, args[0]);
            return 0;
        }
    }
    args = rewrite_front_name(args);
    if (!args.empty() && program_name(args[0]) == "xtbase") return run_xtbase(ctx, args);
    return run_xtls(ctx, args);
}

}  // namespace xtls
