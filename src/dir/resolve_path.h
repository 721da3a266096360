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

}  // namespace xtls
