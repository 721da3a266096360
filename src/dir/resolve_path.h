// Path resolution from the root directory, with symbolic links.
#pragma once

#include <cstdint>
#include <string>

namespace xtls {

struct run_context;

// At most this many symbolic links are followed in one resolution.
constexpr int MAX_LINKS_FOLLOWED = 40;

// Resolves path (used as working storage) by the rules of the operating
// mode; returns an inode number, or 0 when a component is missing. Leaves
// the search of the last component open and sets ctx.path_ends_in_name.
uint32_t resolve_path(run_context& ctx, std::string& path, std::string& found_name);

// The path text that replaces link_path (the path up to and including a
// symbolic link) when the link's target is target: an absolute target
// replaces it, a relative one replaces the link's name, "./" stands for the
// link's directory and "../" for that directory's parent.
std::string rewrite_link_path(const std::string& link_path, const std::string& target);

}  // namespace xtls
