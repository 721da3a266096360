// The long-format listing of a directory.
#pragma once

#include <string>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// Ten-character permission text of i_mode; prints the unknown-mode warning.
std::string mode_string(run_context& ctx, const ext2_inode& inode);

void list_dir(run_context& ctx, const ext2_inode& directory, const std::string& path);

}  // namespace xtls
