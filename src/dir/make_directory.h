// Making a directory, in two steps with an ordering point between them, so
// that a new directory is whole on the disk before any entry names it:
//
//   make_directory_inode  its inode, its first block ("." and "..", or an
//                         extent tree naming it, or the entries kept in the
//                         inode on inline_data volumes), the bitmaps, the
//                         group's and the superblock's counts, and the
//                         parent's links count raised;
//   (the caller's flush_change)
//   link_new_directory    the entry in the parent.
//
// The caller owns begin_held_change / end_held_change and the flushes, so
// that a tree copy can make many directories between two flushes; it checks
// beforehand that the name is free and that the blocks and inodes
// (new_directory_cost, plan_dir_add for the parent) are there.
//
// A cut between the steps leaves a directory no entry names and a parent
// counting one link too many: what e2fsck reclaims, never a name lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ext2/new_inode.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;

// The permission bits a new directory gets when none are given.
constexpr uint16_t NEW_DIRECTORY_MODE = S_DIR | 0755;
// The links count Linux stops counting at: a directory with that many
// subdirectories (on dir_nlink volumes) keeps 1, "not counted".
constexpr uint32_t DIRECTORY_LINK_MAX = 65000;

// What one new directory takes: an inode, and a block unless it is made
// inline (the parent's growth comes on top: plan_dir_add).
struct directory_cost {
    uint32_t inodes = 1;
    uint32_t blocks = 1;
};
directory_cost new_directory_cost(const run_context& ctx);

// Whether the directory can take one more subdirectory: its links count
// below DIRECTORY_LINK_MAX, or the volume has dir_nlink (it then stops at 1).
bool directory_links_room(const run_context& ctx, const ext2_inode& directory);

// The links count of a directory that gains a subdirectory: one more; on
// dir_nlink volumes past DIRECTORY_LINK_MAX (or already 1) it is 1.
uint16_t links_with_subdirectory(const run_context& ctx, uint16_t links);

// The group a new directory goes to, as Linux spreads directories: the
// root's children (and those of a directory marked as the top of a tree) to
// the group with the fewest directories among those whose free inodes and
// free blocks are at least the average; deeper ones to the first group from
// their parent's on that is not crowded with directories and keeps enough
// free inodes and blocks; else the first group from the parent's with free
// inodes. Nothing when no group has a free inode.
std::optional<uint32_t> choose_directory_group(run_context& ctx, uint32_t parent_number);

// The entry bytes a directory kept in its inode holds ("." and ".." aside).
constexpr uint32_t INLINE_DIRECTORY_ROOM = 56;

// Step 1. attributes.mode: S_DIR and the permission bits. Ends the process
// after a message when the volume has no room (the caller counted before).
// entry_bytes: what the caller will put into it at once (a tree copy);
// more than INLINE_DIRECTORY_ROOM has it made with a block even where new
// directories are kept in their inodes. Returns the new directory's inode
// number.
uint32_t make_directory_inode(run_context& ctx, uint32_t parent_number, const new_object_attributes& attributes,
                              uint64_t entry_bytes = 0);

// Step 2: the entry `name` for child in the parent (its times set).
void link_new_directory(run_context& ctx, uint32_t parent_number, const std::string& name, uint32_t child);

}  // namespace xtls
