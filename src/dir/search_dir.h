// Find-first/find-next search of one directory for a name or DOS-style
// wildcard pattern.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

enum search_operation : uint8_t {
    SEARCH_FIRST = 0,
    SEARCH_NEXT = 1,
    SEARCH_RELEASE = 3,
};

struct search_state {
    bool active = false;
    std::vector<uint8_t> directory;  // the directory's contents
    uint32_t position = 0;           // next entry to examine
    std::string pattern;
};

// 0 when name matches pattern, 1 when not.
int match_name(const char* pattern, const char* name);

// Returns the inode number of the next match (its name into found_name), or 0.
uint32_t search_dir(run_context& ctx, const ext2_inode* directory, const char* pattern,
                    std::string& found_name, uint8_t operation);

}  // namespace xtls
