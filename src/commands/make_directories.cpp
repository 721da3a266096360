// xtmkdir: makes each directory its paths name, as mkdir does; with -p the
// missing parents too, and an existing directory passes silently.
//
// Every path is looked at before the first change: a name that exists, a
// missing parent (without -p), a name the volume cannot take, a parent
// without room for one more entry or link, a volume without the inodes and
// blocks all of them need: each is refused with its message, and the
// directories of the other paths are still made (as mkdir goes on). The
// one question names every directory that will be made.
//
// The directories are made in batches: for each, its inode, block, bitmaps
// and counts (make_directory_inode); the drive is flushed; then their
// entries, in the order the paths give them (a parent's before its
// child's), and the drive is flushed again. On a volume with a journal a
// batch is one transaction. A kill leaves at most directories no entry
// names yet, and parents counting links for them: what e2fsck reclaims.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/attribute_options.h"
#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/dir_command_util.h"
#include "commands/held_change.h"
#include "dir/make_directory.h"
#include "dir/modify_dir.h"
#include "dir/walk_names.h"
#include "disk/dos_box.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

// Metadata blocks one directory's change may write: the two bitmaps, a
// descriptor block, its inode's and its parent's table blocks, the
// superblock, and the parent's changed directory and index blocks.
constexpr uint64_t DIRECTORY_CHANGE_BLOCKS = 12;

void cannot_create(run_context& ctx, const std::string& path, const char* reason) {
    say(ctx, "xtmkdir: cannot create directory '%s': %s\n", path.c_str(), reason);
}

// One path's directories to make: names[start..] of the walked path, the
// first inside base (an existing directory) when start == on_disk, else
// inside a directory an earlier path of the run makes.
struct planned_path {
    std::vector<std::string> names;
    size_t on_disk = 0;
    size_t start = 0;
    uint32_t base = 0;
};

// A directory of the run, in the order they are made.
struct new_directory {
    std::string path;    // names joined: the key of its children
    std::string parent;  // the parent's key when the run makes it, else empty
    uint32_t parent_number = 0;  // an existing parent
    std::string name;
    bool last = false;   // the path's own directory (not a parent made by -p)
    uint32_t number = 0; // once made
};

// Whether an earlier path of the run makes path: its names are a prefix of
// one of theirs at or past their start.
bool made_earlier(const std::vector<planned_path>& earlier, const std::vector<std::string>& names, size_t count) {
    for (const planned_path& p : earlier) {
        if (p.names.size() < count || count <= p.start) continue;
        if (std::equal(names.begin(), names.begin() + static_cast<long>(count), p.names.begin())) return true;
    }
    return false;
}

enum class path_outcome : uint8_t { make, nothing, refused };

// Looks at one path: what it makes into plan, nothing to make (-p, the
// directory exists), or refused after a message.
path_outcome plan_path(run_context& ctx, const std::string& path, const std::vector<planned_path>& earlier,
                       planned_path& plan) {
    const bool parents = ctx.settings.make_parents;
    const walked_path walk = walk_names(ctx, path, false);
    if (walk.failed) return path_outcome::refused;
    const std::vector<std::string>& names = walk.names;
    if (walk.not_directory) {
        cannot_create(ctx, path, "Not a directory");
        return path_outcome::refused;
    }
    plan = planned_path{names, walk.found, walk.found, walk.last};
    while (plan.start < names.size() && made_earlier(earlier, names, plan.start + 1)) ++plan.start;
    if (plan.start == names.size()) {
        // Exists (or will): -p lets a directory pass, a link to one too.
        if (parents && plan.start > plan.on_disk) return path_outcome::nothing;
        if (parents && !names.empty()) {
            const walked_path followed = walk_names(ctx, path, true);
            const ext2_inode* node =
                !followed.failed && followed.found == followed.names.size() ? load_inode(ctx, followed.last) : nullptr;
            if (node != nullptr && inode_type(*node) == S_DIR) return path_outcome::nothing;
        }
        cannot_create(ctx, path, "File exists");
        return path_outcome::refused;
    }
    if (plan.start + 1 < names.size() && !parents) {
        cannot_create(ctx, path, "No such file or directory");
        return path_outcome::refused;
    }
    for (size_t k = plan.start; k < names.size(); ++k) {
        if (const char* reason = refused_entry_name(names[k])) {
            cannot_create(ctx, path, names[k] == "." || names[k] == ".." ? "File exists" : reason);
            return path_outcome::refused;
        }
    }
    return path_outcome::make;
}

// Whether an existing parent takes one more subdirectory: a links count
// below the limit, room for the entry (blocks: what it grows by). False
// after a message.
bool check_parent(run_context& ctx, uint32_t parent_number, const std::string& name, const std::string& path,
                  uint64_t& blocks) {
    const ext2_inode* loaded = load_inode(ctx, parent_number);
    if (loaded == nullptr) return false;
    const ext2_inode parent = *loaded;
    if (!directory_links_room(ctx, parent)) {
        cannot_create(ctx, path, "Too many links");
        return false;
    }
    const dir_add_plan plan = plan_dir_add(ctx, parent, name);
    if (plan.room == dir_room::cannot_grow) {
        say(ctx, "No room for a new entry in the directory: %s\n", plan.reason);
        return false;
    }
    blocks += plan.blocks_needed;
    return true;
}

// The directories of the plans, parents before children.
std::vector<new_directory> directories_of(const std::vector<planned_path>& plans) {
    std::vector<new_directory> dirs;
    for (const planned_path& p : plans) {
        for (size_t k = p.start; k < p.names.size(); ++k) {
            new_directory d;
            d.path = join_names(p.names, k + 1);
            if (k == p.on_disk)
                d.parent_number = p.base;
            else
                d.parent = join_names(p.names, k);
            d.name = p.names[k];
            d.last = k + 1 == p.names.size();
            dirs.push_back(std::move(d));
        }
    }
    return dirs;
}

// Most directories in one batch: the memory of a batch stays small, and a
// kill costs at most that many to e2fsck. With a journal a kill costs
// nothing, and a batch is bounded by the journal's room too.
constexpr size_t BATCH_MOST = 256;
constexpr size_t JOURNALED_BATCH_MOST = 4096;
constexpr size_t ROOM_STEP = 16;

}  // namespace

int make_directories(run_context& ctx) {
    run_settings& s = ctx.settings;
    volume_info& vol = ctx.volume;
    const attribute_options options = read_attribute_options(ctx);
    int status = 0;

    // Every path first: the question names what will be made.
    std::vector<planned_path> plans;
    for (const std::string& path : std::vector<std::string>(s.linux_paths)) {
        planned_path plan;
        try {
            const path_outcome outcome = plan_path(ctx, path, plans, plan);
            if (outcome == path_outcome::refused) status = -1;
            if (outcome == path_outcome::make) plans.push_back(std::move(plan));
        } catch (const process_exit&) {
            status = -1;
        }
        begin_next_change(ctx, false);
    }
    std::vector<new_directory> dirs = directories_of(plans);
    if (dirs.empty()) return status;

    // The room: each existing parent asked for the first of its new
    // entries; the further ones counted as whole entries, in blocks at most
    // half full (as an indexed directory's leaves split).
    const directory_cost cost = new_directory_cost(ctx);
    uint64_t blocks = dirs.size() * uint64_t{cost.blocks};
    std::map<uint32_t, uint64_t> entry_bytes;
    std::vector<std::string> refused;
    for (const new_directory& d : dirs) {
        if (!d.parent.empty()) continue;
        if (entry_bytes.count(d.parent_number) == 0 && !check_parent(ctx, d.parent_number, d.name, d.path, blocks)) {
            refused.push_back(d.path);
            continue;
        }
        entry_bytes[d.parent_number] += dir_entry_size(static_cast<uint32_t>(d.name.size()));
    }
    if (!refused.empty()) {
        // A refused directory takes the directories below it along.
        status = -1;
        std::vector<new_directory> kept;
        for (new_directory& d : dirs) {
            bool below = false;
            for (const std::string& r : refused) below = below || d.path == r || d.path.starts_with(r + "/");
            if (!below) kept.push_back(std::move(d));
        }
        dirs = std::move(kept);
        if (dirs.empty()) return status;
    }
    for (const auto& [parent, bytes] : entry_bytes) blocks += 2 * bytes / vol.block_size;
    if (!volume_has_room(ctx, dirs.size() * uint64_t{cost.inodes}, blocks)) {
        hint(ctx, "nothing was written: " + std::to_string(dirs.size()) + " directories need " + std::to_string(blocks) +
                      " blocks, the volume has " + std::to_string(vol.super.s_free_blocks_count) + " free and " +
                      std::to_string(vol.super.s_free_inodes_count) + " free inodes");
        say(ctx, "Disk full no free inodes or blocks\n");
        end_process(-1);
    }

    std::vector<std::string> paths;
    for (const new_directory& d : dirs) paths.push_back(d.path);
    confirm_change(ctx, "Create", "directory", "directories", paths);

    const uint16_t mode = static_cast<uint16_t>(S_DIR | options.mode.value_or(NEW_DIRECTORY_MODE & PERMISSION_MASK));
    new_object_attributes attributes;
    attributes.uid = options.uid.value_or(0);
    attributes.gid = options.gid.value_or(0);
    std::map<std::string, uint32_t> made;
    lock_volume(ctx, 1);
    for (size_t next = 0; next < dirs.size();) {
        begin_held_change(ctx);
        const size_t most = change_journaled(ctx) ? JOURNALED_BATCH_MOST : BATCH_MOST;
        size_t end = next;
        // The journal's room is asked every ROOM_STEP directories, for
        // twice what that many may write.
        while (end < dirs.size() &&
               (end == next || (end - next < most &&
                                ((end - next) % ROOM_STEP != 0 ||
                                 batch_has_room(ctx, 2 * ROOM_STEP * DIRECTORY_CHANGE_BLOCKS))))) {
            new_directory& d = dirs[end];
            if (!d.parent.empty()) d.parent_number = made.at(d.parent);
            // Parents made by -p get the default mode, as mkdir -p makes them.
            attributes.mode = d.last ? mode : NEW_DIRECTORY_MODE;
            d.number = make_directory_inode(ctx, d.parent_number, attributes);
            made[d.path] = d.number;
            ++end;
        }
        flush_or_end(ctx);
        for (size_t k = next; k < end; ++k) link_new_directory(ctx, dirs[k].parent_number, dirs[k].name, dirs[k].number);
        flush_or_end(ctx);
        end_held_change(ctx);
        begin_next_change(ctx, false);
        next = end;
    }
    lock_volume(ctx, 0);
    return status;
}

}  // namespace xtls
