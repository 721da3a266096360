// The question a writing command asks before it changes the disk, naming
// what will change. The names are known before it is asked: a command
// resolves its paths and their matches first.
#pragma once

#include <string>
#include <vector>

namespace xtls {

struct run_context;

// At most this many paths are named; the count tells the rest.
constexpr size_t CONFIRM_NAMES_SHOWN = 10;

// "Delete 3 files: /d/a.log /d/b.log /d/c.log" (verb "Delete", one "file",
// many "files"; with more paths than CONFIRM_NAMES_SHOWN the first of them
// and "and N more"), then the question. Answered with anything but "y" or
// "Y", the run ends (status -1, no further message). With -q nothing is
// said or asked.
void confirm_change(run_context& ctx, const char* verb, const char* one, const char* many,
                    const std::vector<std::string>& paths);

}  // namespace xtls
