// The long-format listing of a directory.
#pragma once

#include <string>
#include <string_view>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// The last non-empty piece of a path between "/" characters (empty for
// "/"): the pattern of a listing that names entries.
std::string last_component(const std::string& path);

// Ten-character permission text of i_mode; prints the unknown-mode warning.
std::string mode_string(run_context& ctx, const ext2_inode& inode);

// The listing line of one inode shown under `name` (line: a buffer the
// caller keeps, so that a long listing does not allocate a line each time).
void list_line(run_context& ctx, const ext2_inode& node, std::string_view name, std::string& line);

// Every entry of the directory, or (with ctx.path_ends_in_name set) the
// entries that the last component of path picks (match_name).
void list_dir(run_context& ctx, const ext2_inode& directory, const std::string& path);

}  // namespace xtls
