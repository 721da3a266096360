// Run settings and working texts of the command line, set once by the
// option loop and read by the commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/xtls.h"

namespace xtls {

enum operating_mode_t : int16_t {
    MODE_LIST = 0,
    MODE_READ = 1,
    MODE_WRITE = 2,
    MODE_PART = 3,
};

enum write_action_t : int16_t {
    WRITE_CHANGE = 0,
    WRITE_DELETE = 1,
    WRITE_COPY = 2,
    WRITE_MKDIR = 3,
    WRITE_RMDIR = 4,
    WRITE_MOVE = 5,
};

// Size of the working text fields, terminator included.
constexpr size_t TEXT_FIELD_SIZE = 256;
// The longest Linux path (and base directory) taken: Linux's PATH_MAX less
// its terminator. DOS file names keep their 256-byte field.
constexpr size_t LINUX_PATH_MAX = 4095;
constexpr size_t DRIVE_NAME_SIZE = 32;

struct run_settings {
    std::string drive_name = DEFAULT_DRIVE_NAME;  // at most 31 characters
    int16_t operating_mode = MODE_LIST;
    int16_t write_action = WRITE_CHANGE;
    int16_t quiet = 0;
    // "-d": the listing shows the entry a path names, a directory too,
    // instead of the directory's entries.
    bool list_entries = false;

    // Working texts: Linux paths of at most LINUX_PATH_MAX characters, DOS
    // file names of at most 255.
    std::string source_name = "/";
    std::string target_name = "STDOUT";
    std::string path_copy;
    std::string matched_name;
    bool have_source = false;
    // Every positional argument, joined with the base directory, in order:
    // the paths the change and delete commands work on, one after another.
    std::vector<std::string> linux_paths;
    bool same_name = false;
    // -r: whole trees, to and from host directories and archives, and a
    // tree deleted.
    bool recursive = false;
    // -p of xtmkdir: missing parents are made, existing directories pass.
    bool make_parents = false;

    // The argument list as the program was started with it (after the
    // front-end names rewrote it); argument 0 is the program's path.
    std::vector<std::string> args;
};

}  // namespace xtls
