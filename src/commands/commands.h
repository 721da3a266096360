// The command entry points; each returns the exit status of the run.
#pragma once

#include <cstdint>

namespace xtls {

struct run_context;

int list_paths(run_context& ctx);                              // list
int copy_out(run_context& ctx, uint32_t inode_number);         // read
int copy_tree_out(run_context& ctx, uint32_t inode_number);    // read -r: a whole tree
int copy_in(run_context& ctx);                                 // write
int change_attributes(run_context& ctx, uint32_t inode_number);  // change
int delete_file(run_context& ctx, uint32_t directory_number);    // delete

}  // namespace xtls
