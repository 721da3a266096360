// One seam for a file's block mapping: the indirect map of ext2/ext3 or
// the extent tree of ext4, chosen by the inode, or contents kept in the
// inode itself. block_list (the run iterator), read_inode, directory
// reading and link targets go through it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

enum class map_kind : uint8_t {
    none,         // no data blocks (fast link, device, pipe, socket)
    indirect,     // direct, single, double and triple indirect blocks
    extents,      // an extent tree
    inline_data,  // contents in i_block and the "system.data" attribute
};
map_kind file_map_kind(const run_context& ctx, const ext2_inode& inode);

// Checks the whole map before anything of the file is used. False after a
// message.
bool check_file_map(run_context& ctx, const ext2_inode& inode);

// Physical block of one logical block: 0 for a hole (or an unwritten
// extent); nothing after a message when the map is damaged.
std::optional<uint32_t> lookup_file_block(run_context& ctx, const ext2_inode& inode, uint64_t logical);

// The contents of an inline-data inode (i_size bytes). False after a
// message when the attribute holding the rest is missing or damaged.
bool inline_contents(run_context& ctx, const ext2_inode& inode, std::vector<uint8_t>& out);

// An object xtls cannot decode (encrypted, compressed): prints why and
// returns true. A directory refuses case-folded lookups separately.
bool refuse_undecodable(run_context& ctx, const ext2_inode& inode);

}  // namespace xtls
