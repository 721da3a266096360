// Directory operations of the directory commands beside those of
// modify_dir: whether a directory is empty, an entry taken out whatever it
// names (a directory too), and a directory's ".." pointed at a new parent.
#pragma once

#include <cstdint>
#include <string>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// Whether the directory holds no entry but "." and "..".
bool directory_is_empty(run_context& ctx, const ext2_inode& directory);

// Removes the in-use entry named exactly `name` from the directory, as
// modify_dir's DIR_REMOVE does (the previous entry of the block takes over
// its space; the first entry of a block becomes a free entry), also when it
// names a directory. The directory's mtime and ctime are set to now; an
// index stays (taking an entry out of a leaf keeps it sound). Returns the
// entry's inode, 0 when there is none. An entry of an inline directory kept
// in its system.data attribute is refused (message, the process ends).
uint32_t remove_any_entry(run_context& ctx, uint32_t directory_number, const std::string& name);

// Makes the in-use entry named exactly `name` name `inode` instead (its
// file type byte set to file_type on filetype volumes), in one write of its
// block, as a rename onto an existing name replaces it. The directory's
// mtime and ctime are set to now. Returns the inode it named before, 0 when
// there is no such entry.
uint32_t retarget_entry(run_context& ctx, uint32_t directory_number, const std::string& name, uint32_t inode,
                        uint8_t file_type);

// The file type byte of an entry naming an inode of that mode.
uint8_t entry_file_type(uint16_t mode);

// Points the directory's ".." at parent: the entry in its first block
// (signed anew), or the parent's number an inline directory keeps.
void set_parent_entry(run_context& ctx, uint32_t directory_number, uint32_t parent);

// The parent a directory's ".." names; 0 when it has none.
uint32_t parent_of(run_context& ctx, const ext2_inode& directory);

}  // namespace xtls
