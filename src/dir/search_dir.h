// Find-first/find-next search of one directory for a name or a shell
// pattern (match_name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dir/match_name.h"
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
    std::optional<name_pattern> picks;  // the pattern, read once
};

// Returns the inode number of the next match (its name into found_name), or 0.
// A pattern without wildcards looks up the one name it spells.
uint32_t search_dir(run_context& ctx, const ext2_inode* directory, const char* pattern,
                    std::string& found_name, uint8_t operation);

// The inode number of the entry named exactly `name` (every character
// plain), its name into found_name; 0 when there is none. Through the hash
// index where the directory has one. Leaves any open search alone.
uint32_t lookup_name(run_context& ctx, const ext2_inode& directory, const std::string& name,
                     std::string& found_name);

}  // namespace xtls
