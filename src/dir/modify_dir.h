// Adding an entry to a directory and removing one from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ext2/records.h"

namespace xtls {

struct run_context;

enum dir_operation : uint16_t {
    DIR_REMOVE = 0,
    DIR_ADD = 1,
};

struct dir_entry_record {
    uint32_t inode = 0;
    uint16_t rec_len = 0;
    uint16_t name_len = 0;
    std::string name;  // at most 255 characters
    uint8_t file_type = 0;  // written on volumes with the filetype feature
};

// directory: the directory's inode record; directory_number: its inode
// number. An entry added or removed stores the directory's inode again:
// mtime and ctime set to now, and its new map, size and i_blocks when it
// grows (the index flag is cleared only where the index cannot be kept).
// Only the changed directory blocks are written back.
//
// DIR_ADD: the entry goes (in an indexed directory: within the leaf its hash
// picks) into the first free entry that holds it, or behind
// the first entry with more room than its own size plus the new entry's
// (an exact fit is passed over); a directory without room gets a new block
// (plan_dir_add tells beforehand). A name already in the directory is
// refused (message, the process ends) before anything is written. Returns 0.
// DIR_REMOVE: removes the entry whose name equals name exactly; a directory
// entry is refused ("Cannot delete directory %s\n", the process ends). The
// previous entry of the same block takes over its space; the first entry of
// a block becomes a free entry instead. Returns the removed entry's inode, 0
// when no entry has that name.
// Any other operation reads the directory and changes nothing.
uint32_t modify_dir(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const std::string& name, const dir_entry_record& entry, uint16_t operation);

// Several DIR_ADDs into one directory, in their order, as modify_dir makes
// them one after another, but each block read once and written once for
// all the entries that fit into the directory as it stands: its inode
// stored first (its times), then each block changed. An entry that needs
// the directory to grow (a new block, a split leaf, an index made), or a
// directory kept in its inode, goes through modify_dir alone. Refusals
// (a name already there, no room to grow) end the process before the
// refused entry is written, as modify_dir's do.
void add_entries(run_context& ctx, uint32_t directory_number, std::span<const dir_entry_record> entries);

// The directory's index flag (hashed lookups). On volumes with dir_index a
// change keeps the index valid: a new entry goes into the leaf its name's
// hash picks, a full leaf is split into a new block as Linux splits it, and
// an index block that cannot name one more leaf refuses the entry before
// any change. A directory whose index is damaged, or that carries the flag
// on a volume without dir_index, loses the flag when changed, so that no
// stale index is ever used.
constexpr uint32_t EXT2_INDEX_FL = 0x1000;

// How a DIR_ADD of a name of name_len bytes will go, asked before any change
// so that the caller can count the blocks it takes.
enum class dir_room : uint8_t {
    fits,         // an entry has room (or a free entry can be taken over)
    needs_block,  // the directory grows by one block (blocks_needed: 1 or 2)
    cannot_grow,  // no room and no way to add a block (message in reason)
};
struct dir_add_plan {
    dir_room room = dir_room::fits;
    uint32_t blocks_needed = 0;  // new blocks: the data block, plus a map or tree block
    const char* reason = "";     // for cannot_grow
};
// name: the name to add (in an indexed directory its hash picks the leaf).
// taken_through: a caller that takes blocks first fit before it adds the
// entry (the write command) names the last of them: the blocks up to it
// that are free now are no longer free when the directory grows.
dir_add_plan plan_dir_add(run_context& ctx, const ext2_inode& directory, std::string_view name,
                          uint32_t taken_through = 0);

}  // namespace xtls
