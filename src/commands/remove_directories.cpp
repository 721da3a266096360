// xtrmdir: removes empty directories, as rmdir does. Every path is looked
// at before the first change ("." and "..", the root, a missing name, no
// directory, a directory not empty: each refused with its message, the
// others still removed); a pattern in the last part picks every matching
// directory. A directory emptied by an earlier path of the same run
// counts as empty (xtrmdir /a/b /a).
//
// Each directory is one change: its entry goes first and reaches the disk
// (a kill leaves at most a directory no entry names, and its parent
// counting one link too many); then the parent's links count is lowered,
// the directory's inode record cleared, its blocks and inode freed, the
// group's count of directories lowered, and the drive flushed again.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/dir_command_util.h"
#include "commands/file_release.h"
#include "commands/held_change.h"
#include "dir/dir_block.h"
#include "dir/directory_entries.h"
#include "dir/read_directory.h"
#include "dir/walk_names.h"
#include "disk/dos_box.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

void cannot_remove(run_context& ctx, const std::string& path, const char* reason) {
    say(ctx, "xtrmdir: failed to remove '%s': %s\n", path.c_str(), reason);
}

// What rmdir says of a path that names no directory to remove.
const char* refusal_reason(naming result) {
    switch (result) {
        case naming::root: return "Device or resource busy";
        case naming::dot: return "Invalid argument";
        case naming::dot_dot: return "Directory not empty";
        default: return naming_reason(result);
    }
}

// Whether every entry of the directory but "." and ".." is one that goes
// before it (gone: directory number and name).
bool empty_but_for(run_context& ctx, const ext2_inode& directory,
                   const std::set<std::pair<uint32_t, std::string>>& gone) {
    const std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
    bool empty = true;
    walk_dir_entries(dir_layout_of(ctx.volume), data, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name != "." && e.name != "..")
            empty = gone.count({directory.number, std::string(e.name)}) != 0;
        return empty;
    });
    return empty;
}

}  // namespace

uint16_t links_without_subdirectory(uint16_t links) {
    // As Linux: a count of 1 ("not counted") stays, and no directory
    // drops below its own two links.
    return links > 2 ? static_cast<uint16_t>(links - 1) : links;
}

int remove_empty_directory(run_context& ctx, uint32_t parent_number, const std::string& name, uint32_t number) {
    lock_volume(ctx, 1);
    const ext2_inode* loaded = load_inode(ctx, number);
    if (loaded == nullptr) end_process(-1);
    const ext2_inode directory = *loaded;
    if (inode_type(directory) != S_DIR || !directory_is_empty(ctx, directory)) {
        say(ctx, "xtrmdir: failed to remove '%s': Directory not empty\n", name.c_str());
        end_process(-1);
    }
    // A damaged map stops the command here, before the first change.
    const file_release release = check_release(ctx, directory);

    begin_held_change(ctx);
    if (ctx.plat.interrupted()) {
        lock_volume(ctx, 0);
        end_undone_change(ctx);
    }
    const uint32_t removed = remove_any_entry(ctx, parent_number, name);
    if (removed != number) {
        say(ctx, "Directory entry %s changed during the removal (inode %lu, expected %lu)\n", name.c_str(),
            static_cast<unsigned long>(removed), static_cast<unsigned long>(number));
        end_process(-1);
    }
    flush_or_end(ctx);

    loaded = load_inode(ctx, parent_number);
    if (loaded == nullptr) end_process(-1);
    ext2_inode parent = *loaded;
    parent.i_links_count = links_without_subdirectory(parent.i_links_count);
    if (store_inode(ctx, parent_number, parent) != 0) end_process(-1);
    release_file(ctx, release);
    // Not clean: Linux checks the volume at its next start (a journaled
    // change keeps it consistent throughout).
    if (!change_journaled(ctx)) ctx.volume.super.s_state = 0;
    if (write_super(ctx) == -1) {
        say(ctx, "Error Writing Superblock\n");
        end_process(-1);
    }
    flush_or_end(ctx);
    lock_volume(ctx, 0);
    end_held_change(ctx);
    return 0;
}

int remove_directories(run_context& ctx) {
    run_settings& s = ctx.settings;
    int status = 0;
    std::vector<named_entry> doomed;
    std::set<std::pair<uint32_t, std::string>> gone;
    for (const std::string& path : std::vector<std::string>(s.linux_paths)) {
        try {
            std::vector<named_entry> found;
            const naming result = entries_named(ctx, path, found);
            if (result != naming::found) {
                if (result != naming::failed) cannot_remove(ctx, path, refusal_reason(result));
                status = -1;
                continue;
            }
            for (const named_entry& e : found) {
                const ext2_inode* loaded = load_inode(ctx, e.inode);
                if (loaded == nullptr) end_process(-1);
                const ext2_inode node = *loaded;
                if (inode_type(node) != S_DIR) {
                    cannot_remove(ctx, e.path, "Not a directory");
                    status = -1;
                } else if (e.inode == EXT2_ROOT_INODE) {
                    cannot_remove(ctx, e.path, "Device or resource busy");
                    status = -1;
                } else if (!empty_but_for(ctx, node, gone)) {
                    cannot_remove(ctx, e.path, "Directory not empty");
                    status = -1;
                } else if (gone.insert({e.directory, e.name}).second) {
                    doomed.push_back(e);
                }
            }
        } catch (const process_exit&) {
            status = -1;
        }
        begin_next_change(ctx, false);
    }
    if (doomed.empty()) return status == 0 ? 0 : -1;
    std::vector<std::string> paths;
    for (const named_entry& d : doomed) paths.push_back(d.path);
    confirm_change(ctx, "Remove", "directory", "directories", paths);

    const int done = run_changes(ctx, doomed.size(), [&](size_t k) {
        return remove_empty_directory(ctx, doomed[k].directory, doomed[k].name, doomed[k].inode);
    });
    return status != 0 ? -1 : done;
}

}  // namespace xtls
