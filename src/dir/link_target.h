// The target text of a symbolic link.
#pragma once

#include <optional>
#include <string>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// The target of a symbolic link inode, or nothing when it cannot be read
// (a target of 60 bytes or more, kept in a data block, is not read yet).
std::optional<std::string> read_link_target(run_context& ctx, const ext2_inode& link);

}  // namespace xtls
