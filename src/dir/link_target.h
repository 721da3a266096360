// The target text of a symbolic link.
#pragma once

#include <optional>
#include <string>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// The target of a symbolic link inode: a fast link keeps it in i_block
// itself (targets below 60 bytes), a slow link in its one data block.
// Nothing when the link is damaged (a fast link's size of 60 or more, a
// slow link's size of a block or more, its block outside the volume) or its
// block cannot be read (a message then). Reads the block directly, so a
// walk or a stream in progress is left alone.
std::optional<std::string> read_link_target(run_context& ctx, const ext2_inode& link);

}  // namespace xtls
