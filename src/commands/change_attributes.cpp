// The change command: new permission bits, owner and group for every entry
// that the path's last component matches, and the change time set. Inodes
// only: no free count, no superblock.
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

uint32_t next_match(run_context& ctx) {
    return search_dir(ctx, nullptr, nullptr, ctx.settings.matched_name, SEARCH_NEXT);
}

}  // namespace

int change_attributes(run_context& ctx, uint32_t inode_number) {
    // Every value is checked before the first inode changes.
    const attribute_options options = read_attribute_options(ctx);

    // Each match is one inode write: a stop lets the change complete.
    begin_held_change(ctx);
    lock_volume(ctx, 1);
    while (inode_number != 0) {
        const ext2_inode* loaded = load_inode(ctx, inode_number);
        if (loaded == nullptr) {
            say(ctx, "Inode Error\n");
            end_process(-1);
        }
        ext2_inode inode = *loaded;
        apply_attribute_options(options, inode);
        set_change_time(inode, ctx.plat.current_time());  // as chmod and chown set it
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
