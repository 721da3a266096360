// Giving back what an inode owns once no entry names it any more: its
// record, every block of its map or extent tree, its extended-attribute
// block (or one reference to it), and its number. Everything is checked
// before the first change, so a damaged map never leaves half-freed
// bitmaps behind, and nothing damaged is signed afresh as if it were sound.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ext2/block_map.h"
#include "ext2/records.h"

namespace xtls {

struct run_context;

// The file's extended-attribute block, as read and checked.
struct ea_block {
    uint32_t block = 0;
    std::vector<uint8_t> data;
};

struct file_release {
    uint32_t number = 0;
    bool directory = false;  // the group counts one directory less
    std::vector<owned_run> owned;
    std::optional<ea_block> ea;
};

// The checks, before anything changes: the map or tree names only blocks
// the file may own (tree checksums right, each block marked in use where
// bitmaps carry checksums), the attribute block is sound, the inode is
// marked in use. A damaged file ends the process after a message.
file_release check_release(run_context& ctx, const ext2_inode& file);

// After the last entry naming it is gone: the record cleared (i_dtime
// included), the blocks, the attribute block and the inode freed, the
// bitmaps and descriptors written back. The superblock is the caller's.
void release_file(run_context& ctx, const file_release& release);

}  // namespace xtls
