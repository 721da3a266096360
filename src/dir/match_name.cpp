#include <cstring>
#include <string_view>

#include "dir/search_dir.h"

namespace xtls {

// DOS-style comparison: "?" takes any one character (a "." too), "*" takes
// the name up to its next "." when the pattern goes on with a ".", or the
// whole rest of the name when the pattern ends. Characters between a "*"
// and the pattern's next "." are passed over, not compared. Both
// terminating zeros take part in the comparison, so the whole name must be
// consumed.
int match_name(const char* pattern, const char* name) {
    size_t i = 0;
    size_t j = 0;
    const size_t pattern_end = std::strlen(pattern);  // index of the terminating zero
    while (i <= pattern_end) {
        if (pattern[i] == '?') {
            if (name[j] == '\0') return 1;
            ++i;
            ++j;
        } else if (pattern[i] == '*') {
            while (pattern[i] != '\0' && pattern[i] != '.') ++i;
            if (pattern[i] == '\0') return 0;
            while (name[j] != '\0' && name[j] != '.') ++j;
            if (name[j] == '\0') return 1;
            ++i;
            ++j;
        } else {
            if (pattern[i] != name[j]) return 1;
            if (name[j] == '\0') return 0;  // both ended together
            ++i;
            ++j;
        }
    }
    return 0;
}

bool pattern_has_wildcard(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

bool entry_matches(const char* pattern, std::string_view name, bool dots_too) {
    if (!dots_too && pattern_has_wildcard(pattern) && (name == "." || name == "..")) return false;
    const std::string copy(name);
    return match_name(pattern, copy.c_str()) == 0;
}

}  // namespace xtls
