// The command entry points; each returns the exit status of the run.
#pragma once

#include <cstdint>
#include <string>

namespace xtls {

struct run_context;

int list_paths(run_context& ctx);                              // list
int copy_out(run_context& ctx, uint32_t inode_number);         // read
int copy_tree_out(run_context& ctx, uint32_t inode_number);    // read -r: a whole tree
int copy_in(run_context& ctx);                                 // write
int copy_tree_in(run_context& ctx);                            // write -r: a whole tree
int change_attributes(run_context& ctx, uint32_t inode_number);  // change
int delete_paths(run_context& ctx);                             // delete
int delete_trees(run_context& ctx);                             // delete -r: whole trees
int make_directories(run_context& ctx);                         // xtmkdir
int remove_directories(run_context& ctx);                       // xtrmdir
int move_paths(run_context& ctx);                               // xtmv

// The entry `name` of the directory, as the delete command removes it.
int delete_file(run_context& ctx, uint32_t directory_number, const std::string& name);
// The empty directory `number`, entry `name` of its parent, as xtrmdir
// removes it: one change of its own (the process ends when it is refused).
int remove_empty_directory(run_context& ctx, uint32_t parent_number, const std::string& name, uint32_t number);
// The links count of a directory that loses a subdirectory.
uint16_t links_without_subdirectory(uint16_t links);

// The inode the command's Linux path (source_name) names, resolved by the
// rules of the run's mode; a path that leads nowhere ends the run after
// "Linux Path Invalid".
uint32_t resolve_source(run_context& ctx);

}  // namespace xtls
