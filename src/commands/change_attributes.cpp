// The change command: new permission bits, owner and group for every entry
// that the path's last component matches. Inodes only: no time stamp, no
// free count, no superblock.
#include <string>

#include "commands/attribute_options.h"
#include "commands/commands.h"
#include "commands/held_change.h"
#include "dir/search_dir.h"
#include "disk/dos_box.h"
#include "ext2/inode_table.h"
#include "run_context.h"

namespace xtls {

namespace {

bool has_wildcard(const std::string& pattern) {
    return pattern.find_first_of("*?") != std::string::npos;
}

// "." and ".." name the directory itself and its parent: a wildcard that
// happens to match them must not change those directories.
bool wildcard_dot_entry(const run_context& ctx, const std::string& name) {
    return (name == "." || name == "..") && has_wildcard(ctx.search.pattern);
}

uint32_t next_match(run_context& ctx) {
    uint32_t number;
    do {
        number = search_dir(ctx, nullptr, nullptr, ctx.settings.matched_name, SEARCH_NEXT);
    } while (number != 0 && wildcard_dot_entry(ctx, ctx.settings.matched_name));
    return number;
}

}  // namespace

int change_attributes(run_context& ctx, uint32_t inode_number) {
    // Every value is checked before the first inode changes.
    const attribute_options options = read_attribute_options(ctx);

    // Each match is one inode write: a stop lets the change complete.
    begin_held_change(ctx);
    lock_volume(ctx, 1);
    if (wildcard_dot_entry(ctx, ctx.settings.matched_name)) inode_number = next_match(ctx);
    while (inode_number != 0) {
        const ext2_inode* loaded = load_inode(ctx, inode_number);
        if (loaded == nullptr) {
            say(ctx, "Inode Error\n");
            end_process(-1);
        }
        ext2_inode inode = *loaded;
        apply_attribute_options(options, inode);
        // store_inode has printed why it failed; a lost write is no success.
        if (store_inode(ctx, inode_number, inode) != 0) end_process(-1);
        inode_number = next_match(ctx);
    }
    search_dir(ctx, nullptr, nullptr, ctx.settings.matched_name, SEARCH_RELEASE);

    if (!flush_change(ctx)) {
        say(ctx, "Disk problem: the changes could not be flushed to the disk\n");
        end_process(-1);
    }
    lock_volume(ctx, 0);
    end_held_change(ctx);
    return 0;
}

}  // namespace xtls
