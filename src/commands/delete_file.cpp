// The delete command: removes one directory entry and, when it was the
// file's last name, frees the file's inode and every block of its map.
//
// Everything that can refuse the command is checked before the first
// change: the entry exists, it is no directory, the file's block map or
// extent tree names only blocks the file may own (every tree block's
// checksum right, every block it owns marked in use in a bitmap whose
// checksum is right), and its extended-attribute block, when it has one,
// is one with a right checksum. Only then is the entry removed and are the
// blocks freed, so a damaged map never leaves half-freed bitmaps behind,
// and nothing damaged is signed afresh as if it were sound.
//
// The entry is removed and flushed first; then the inode is cleared, its
// blocks and number freed, the descriptors and the superblock written, and
// the drive flushed again. A stop requested before the entry goes leaves
// the volume untouched; after it, the delete completes.
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/file_release.h"
#include "commands/held_change.h"
#include "dir/dir_block.h"
#include "dir/modify_dir.h"
#include "dir/read_directory.h"
#include "dir/search_dir.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "disk/dos_box.h"
#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/checksums.h"
#include "ext2/extent_tree.h"
#include "ext2/features.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "ext2/xattr.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

[[noreturn]] void refuse(run_context& ctx, const char* message) {
    say(ctx, "%s", message);
    end_process(-1);
}

// The inode number of the in-use entry whose name is exactly `name` (the
// name that resolution found, compared byte for byte, wildcards being
// ordinary characters here), or 0. The removal takes the same entry.
uint32_t find_entry(run_context& ctx, const ext2_inode& directory, const std::string& name) {
    const std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
    uint32_t found = 0;
    walk_dir_entries(dir_layout_of(ctx.volume), data, [&](const dir_entry_view& entry) {
        if (entry.in_use() && entry.name == name) {
            found = entry.inode;
            return false;
        }
        return true;
    });
    return found;
}

void remove_entry(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                  uint32_t file_number) {
    const uint32_t removed = modify_dir(ctx, directory, directory_number, ctx.settings.matched_name,
                                        dir_entry_record{}, DIR_REMOVE);
    if (removed == 0) refuse(ctx, "Could not delete file entry in directory\n");
    if (removed != file_number) {
        // The directory changed under the command: the entry removed is not
        // the one whose file was checked. Nothing more is freed.
        say(ctx, "Directory entry %s changed during the delete (inode %lu, expected %lu)\n",
            ctx.settings.matched_name.c_str(), static_cast<unsigned long>(removed),
            static_cast<unsigned long>(file_number));
        end_process(-1);
    }
}

void flush(run_context& ctx) {
    if (!flush_change(ctx)) {
        refuse(ctx, "Disk problem: the changes could not be flushed to the disk\n");
    }
}

// An entry the command will delete: its directory and name, and the path
// the question names it by.
struct doomed_entry {
    uint32_t directory = 0;
    std::string name;
    std::string path;
};

// The directory part of a path, its last "/" included.
std::string directory_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

// Every entry one path names: the entry itself, or each match of a
// pattern. A directory among them is not deleted (its message said so:
// false). Nothing when the path leads nowhere (after a message).
bool collect_entries(run_context& ctx, std::vector<doomed_entry>& out,
                     std::set<std::pair<uint32_t, std::string>>& seen) {
    run_settings& s = ctx.settings;
    // A path ending in "/" names a directory; resolution would hand back
    // the directory itself and the removal would look inside it.
    if (!s.source_name.empty() && s.source_name.back() == '/') {
        say(ctx, "Cannot delete directory %s\n", s.source_name.c_str());
        return false;
    }
    const uint32_t directory_number = resolve_source(ctx);
    const ext2_inode* loaded = load_inode(ctx, directory_number);
    if (loaded == nullptr) refuse(ctx, "Could not load directory inode\n");
    const ext2_inode directory = *loaded;
    // Resolution gave the first entry's name; its number, and every further
    // match of a pattern, come from the directory.
    std::string name;
    uint32_t n = lookup_name(ctx, directory, s.matched_name, name);
    std::vector<std::pair<uint32_t, std::string>> matches;
    while (n != 0) {
        matches.emplace_back(n, name);
        n = search_dir(ctx, nullptr, nullptr, name, SEARCH_NEXT);
    }
    search_dir(ctx, nullptr, nullptr, name, SEARCH_RELEASE);
    bool all = true;
    for (const auto& [number, entry] : matches) {
        loaded = load_inode(ctx, number);
        if (loaded == nullptr) refuse(ctx, "Could not load file inode\n");
        if (inode_type(*loaded) == S_DIR) {
            say(ctx, "Cannot delete directory %s\n", entry.c_str());
            all = false;
            continue;
        }
        // An entry that two paths name is deleted once.
        if (seen.insert({directory_number, entry}).second)
            out.push_back({directory_number, entry, directory_part(s.path_copy) + entry});
    }
    return all;
}

}  // namespace

int delete_paths(run_context& ctx) {
    run_settings& s = ctx.settings;
    int status = 0;
    // The entries first, all of them: the question names them.
    std::vector<doomed_entry> doomed;
    std::set<std::pair<uint32_t, std::string>> seen;
    for (const std::string& path : std::vector<std::string>(s.linux_paths)) {
        s.source_name = path;
        try {
            if (!collect_entries(ctx, doomed, seen)) status = -1;
        } catch (const process_exit&) {
            status = -1;
        }
        begin_next_change(ctx, false);
    }
    if (doomed.empty()) return -1;
    std::vector<std::string> paths;
    for (const doomed_entry& d : doomed) paths.push_back(d.path);
    confirm_change(ctx, "Delete", "file", "files", paths);

    // As rm does: an entry that fails has said why, the others are still
    // deleted. A stop requested during one ends the run after it.
    const int done = run_changes(ctx, doomed.size(), [&](size_t k) {
        s.path_copy = doomed[k].path;
        return delete_file(ctx, doomed[k].directory, doomed[k].name);
    });
    return status != 0 ? -1 : done;
}

int delete_file(run_context& ctx, uint32_t directory_number, const std::string& name) {
    run_settings& s = ctx.settings;
    s.matched_name = name;
    lock_volume(ctx, 1);

    const ext2_inode* loaded = load_inode(ctx, directory_number);
    if (loaded == nullptr) refuse(ctx, "Could not load directory inode\n");
    const ext2_inode directory = *loaded;

    // Checks, before anything changes.
    const uint32_t file_number = find_entry(ctx, directory, s.matched_name);
    if (file_number == 0) refuse(ctx, "Could not delete file entry in directory\n");
    loaded = load_inode(ctx, file_number);
    if (loaded == nullptr) refuse(ctx, "Could not load file inode\n");
    ext2_inode file = *loaded;
    if (inode_type(file) == S_DIR) {
        say(ctx, "Cannot delete directory %s\n", s.matched_name.c_str());
        end_process(-1);
    }

    const bool last_name = file.i_links_count <= 1;
    // A damaged map stops the command here, before the first bitmap change.
    std::optional<file_release> release;
    if (last_name) release = check_release(ctx, file);

    begin_held_change(ctx);
    if (ctx.plat.interrupted()) {
        lock_volume(ctx, 0);
        end_undone_change(ctx);
    }
    // The entry goes first, and reaches the disk before anything is freed:
    // a stop that cannot be caught leaves at most a file no entry names,
    // never an entry naming a freed inode or blocks that are free.
    remove_entry(ctx, directory, directory_number, file_number);
    flush(ctx);

    if (!last_name) {
        // Other entries still name the file: only this name goes.
        file.i_links_count = static_cast<uint16_t>(file.i_links_count - 1);
        if (store_inode(ctx, file_number, file) != 0) end_process(-1);
        flush(ctx);
        lock_volume(ctx, 0);
        end_held_change(ctx);
        return 0;
    }

    release_file(ctx, *release);

    // Not clean: Linux checks the volume at its next start (a journaled
    // change keeps it consistent throughout).
    if (!change_journaled(ctx)) ctx.volume.super.s_state = 0;
    if (write_super(ctx) == -1) refuse(ctx, "Error Writing Superblock\n");

    flush(ctx);
    lock_volume(ctx, 0);
    end_held_change(ctx);
    return 0;
}

}  // namespace xtls
