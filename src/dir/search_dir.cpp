#include "dir/search_dir.h"

#include <new>

#include "dir/dir_block.h"
#include "dir/read_directory.h"
#include "ext2/block_map.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

void release_search(search_state& search) {
    search.active = false;
    search.directory = std::vector<uint8_t>();
    search.position = 0;
    search.pattern.clear();
    search.dots_too = false;
}

// Reads the whole directory into the search buffer; a directory that
// cannot be read leaves no search open.
void start_search(run_context& ctx, const ext2_inode& directory, const char* pattern, bool dots_too) {
    release_search(ctx.search);
    ctx.search.directory = read_directory(ctx, directory, search_read_messages());
    ctx.search.pattern = pattern;
    ctx.search.position = 0;
    ctx.search.dots_too = dots_too;
    ctx.search.active = true;
}

// Walks on from the search position to the next entry in use whose name the
// pattern takes.
uint32_t continue_search(run_context& ctx, std::string& found_name) {
    search_state& search = ctx.search;
    const dir_layout layout = dir_layout_of(ctx.volume);
    dir_cursor cursor{search.position, std::nullopt};
    while (auto entry = next_dir_entry(layout, search.directory, cursor)) {
        if (!entry->in_use()) continue;
        if (entry_matches(search.pattern.c_str(), entry->name, search.dots_too)) {
            search.position = cursor.position;
            found_name.assign(entry->name);
            return entry->inode;
        }
    }
    search.position = cursor.position;
    return 0;
}

}  // namespace

uint32_t search_dir(run_context& ctx, const ext2_inode* directory, const char* pattern,
                    std::string& found_name, uint8_t operation, bool dots_too) {
    switch (operation) {
        case SEARCH_FIRST:
            if (!directory || !pattern) {
                release_search(ctx.search);
                return 0;
            }
            start_search(ctx, *directory, pattern, dots_too);
            return continue_search(ctx, found_name);
        case SEARCH_RELEASE:
            release_search(ctx.search);
            return 0;
        default:
            if (!ctx.search.active) return 0;
            return continue_search(ctx, found_name);
    }
}

}  // namespace xtls
