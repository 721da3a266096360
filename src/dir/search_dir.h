// Find-first/find-next search of one directory for a name or DOS-style
// wildcard pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
    bool dots_too = false;  // a wildcard takes "." and ".." too
};

// 0 when name matches pattern, 1 when not.
int match_name(const char* pattern, const char* name);

// True when the pattern holds "*" or "?".
bool pattern_has_wildcard(std::string_view pattern);
// Whether a directory entry is taken for a pattern: match_name, except that
// a pattern with a wildcard takes "." or ".." only when dots_too is set (a
// literal "." or ".." always does). The listing lists every match, the dots
// included; the read, change and delete commands must never act on them.
bool entry_matches(const char* pattern, std::string_view name, bool dots_too = false);

// Returns the inode number of the next match (its name into found_name), or 0.
// dots_too (read at SEARCH_FIRST): a wildcard also takes "." and "..".
uint32_t search_dir(run_context& ctx, const ext2_inode* directory, const char* pattern,
                    std::string& found_name, uint8_t operation, bool dots_too = false);

}  // namespace xtls
