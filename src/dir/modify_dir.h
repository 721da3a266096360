// Adding an entry to a directory and removing one from it.
#pragma once

#include <cstdint>
#include <string>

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
// number (the inode is stored again when the directory grows or changes
// flags). DIR_REMOVE: returns the removed entry's inode, 0 when none matched.
// DIR_ADD: returns 0.
uint32_t modify_dir(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const std::string& name, const dir_entry_record& entry, uint16_t operation);

}  // namespace xtls
