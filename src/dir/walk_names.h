// A path walked name by name, every name plain (no pattern), quietly: the
// directory commands learn how much of a path exists and where it stops,
// and say themselves what that means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xtls {

struct run_context;

struct walked_path {
    // The path's names as walked: a symbolic link met on the way is
    // replaced by its target's names.
    std::vector<std::string> names;
    // How many of the names exist, from the first: names.size() when the
    // whole path does.
    size_t found = 0;
    // The inode of names[found - 1] (the root when none was found): where
    // a missing names[found] would go. directory: the directory holding it
    // (the root for the root).
    uint32_t last = 0;
    uint32_t directory = 0;
    // A name before the last found is no directory (found stops there).
    bool not_directory = false;
    // The links led round too often, or a link or inode could not be read
    // (after a message).
    bool failed = false;
};

// Splits a path at its "/" characters; empty names left out.
std::vector<std::string> path_names(const std::string& path);
// "/" and the names joined.
std::string join_names(const std::vector<std::string>& names, size_t count);

// Walks path from the root. Symbolic links are followed where a name
// follows them, and at the end only when follow_last says so.
walked_path walk_names(run_context& ctx, const std::string& path, bool follow_last);

}  // namespace xtls
