// xtmv: renames and moves files, links and directories within the volume,
// as mv does. `xtmv SOURCE TARGET`: onto an existing directory the entry
// keeps its name inside it; onto an existing entry of the same kind the old
// one is replaced (a file deleted as xtrm deletes it, a directory only when
// empty); otherwise TARGET is the new name. `xtmv SOURCE... DIRECTORY`
// moves each into the directory. A pattern in the last part of a source
// picks every match.
//
// Every source is looked at before the first change: a missing source or
// target directory, a directory moved into itself or below itself, a file
// onto a directory and the reverse, a directory onto one that is not empty,
// a name the volume cannot take, and a target directory without room for
// the entry each refuse their source with a message; the others still move.
//
// Write order, so that a kill at any write loses no name: the moved
// inode's links count (a file) or the new parent's (a directory moved
// across) is raised first and flushed; then the new entry is written (a
// name replaced is pointed at the moved inode in one block write) and
// flushed; then the old entry goes, and last the counts are set right: the
// file's links count, the moved directory's "..", the old parent's links
// count, and a replaced inode released. Cut off in between, the object has
// its old name or its new one (or both), and e2fsck finds only links
// counts one too high or an unattached replaced inode.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/dir_command_util.h"
#include "commands/file_release.h"
#include "commands/held_change.h"
#include "dir/directory_entries.h"
#include "dir/make_directory.h"
#include "dir/modify_dir.h"
#include "dir/search_dir.h"
#include "dir/walk_names.h"
#include "disk/dos_box.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

// The most steps up from a directory to the root: a damaged volume whose
// ".." entries go round in a circle is refused rather than walked for ever.
constexpr int ANCESTOR_STEPS_MOST = 65536;

// One move: the source entry and where it goes.
struct planned_move {
    named_entry source;
    uint16_t source_mode = 0;
    uint32_t target_directory = 0;
    std::string target_name;
    std::string target_path;
    uint32_t replaced = 0;  // the inode the target name names now, or 0
};

void cannot_move(run_context& ctx, const std::string& from, const std::string& to, const char* reason) {
    say(ctx, "xtmv: cannot move '%s' to '%s': %s\n", from.c_str(), to.c_str(), reason);
}

ext2_inode load_copy(run_context& ctx, uint32_t number) {
    const ext2_inode* loaded = load_inode(ctx, number);
    if (loaded == nullptr) end_process(-1);
    return *loaded;
}

bool is_directory(run_context& ctx, uint32_t number) { return inode_type(load_copy(ctx, number)) == S_DIR; }

// Whether directory `number` is `ancestor` or lies below it.
bool below_or_same(run_context& ctx, uint32_t number, uint32_t ancestor) {
    for (int step = 0; step < ANCESTOR_STEPS_MOST; ++step) {
        if (number == ancestor) return true;
        if (number == EXT2_ROOT_INODE) return false;
        const uint32_t up = parent_of(ctx, load_copy(ctx, number));
        if (up == 0 || up == number) return false;
        number = up;
    }
    say(ctx, "xtmv: the directories above inode %lu lead round in a circle (volume damaged)\n",
        static_cast<unsigned long>(number));
    end_process(-1);
}

// Where the sources go: into an existing directory (into_directory set),
// or under the target's own name in its parent.
struct target_place {
    bool into_directory = false;
    uint32_t directory = 0;
    std::string name;
    std::string path;
};

// The target, looked at once. Nothing after a message.
std::optional<target_place> find_target(run_context& ctx, const std::string& target, const std::string& first_source,
                                        bool several) {
    const walked_path walk = walk_names(ctx, target, true);
    if (walk.failed) return std::nullopt;
    if (!walk.not_directory && walk.found == walk.names.size() && is_directory(ctx, walk.last)) {
        target_place place;
        place.into_directory = true;
        place.directory = walk.last;
        place.path = join_names(walk.names, walk.names.size());
        return place;
    }
    if (several) {
        say(ctx, "xtmv: target '%s' is not a directory\n", target.c_str());
        return std::nullopt;
    }
    const std::vector<std::string> names = path_names(target);
    const bool trailing_slash = !target.empty() && target.back() == '/';
    if (names.empty() || walk.not_directory || walk.found + 1 < walk.names.size() ||
        (trailing_slash && walk.found < walk.names.size())) {
        cannot_move(ctx, first_source, target,
                    walk.not_directory || trailing_slash ? "Not a directory" : "No such file or directory");
        return std::nullopt;
    }
    // The parent: the walk without following the last name (a link there
    // is replaced, not followed).
    const walked_path own = walk_names(ctx, target, false);
    if (own.failed) return std::nullopt;
    target_place place;
    place.directory = own.found == own.names.size() ? own.directory : own.last;
    place.name = own.names.back();
    place.path = join_names(own.names, own.names.size());
    return place;
}

// Checks one move before any change. False after a message.
bool check_move(run_context& ctx, planned_move& m) {
    const std::string& from = m.source.path;
    const std::string& to = m.target_path;
    if (const char* reason = refused_entry_name(m.target_name)) {
        cannot_move(ctx, from, to, reason);
        return false;
    }
    const ext2_inode source = load_copy(ctx, m.source.inode);
    m.source_mode = source.i_mode;
    const bool source_dir = inode_type(source) == S_DIR;
    if (m.source.directory == m.target_directory && m.source.name == m.target_name) {
        say(ctx, "xtmv: '%s' and '%s' are the same file\n", from.c_str(), to.c_str());
        return false;
    }
    if (source_dir && below_or_same(ctx, m.target_directory, m.source.inode)) {
        say(ctx, "xtmv: cannot move '%s' to a subdirectory of itself, '%s'\n", from.c_str(), to.c_str());
        return false;
    }
    const ext2_inode directory = load_copy(ctx, m.target_directory);
    std::string found;
    m.replaced = lookup_name(ctx, directory, m.target_name, found);
    if (m.replaced == m.source.inode) {
        say(ctx, "xtmv: '%s' and '%s' are the same file\n", from.c_str(), to.c_str());
        return false;
    }
    if (m.replaced != 0) {
        const ext2_inode old = load_copy(ctx, m.replaced);
        const bool old_dir = inode_type(old) == S_DIR;
        if (old_dir && !source_dir) {
            say(ctx, "xtmv: cannot overwrite directory '%s' with non-directory\n", to.c_str());
            return false;
        }
        if (!old_dir && source_dir) {
            say(ctx, "xtmv: cannot overwrite non-directory '%s' with directory '%s'\n", to.c_str(), from.c_str());
            return false;
        }
        if (old_dir && !directory_is_empty(ctx, old)) {
            cannot_move(ctx, from, to, "Directory not empty");
            return false;
        }
        return true;
    }
    if (source_dir && m.source.directory != m.target_directory && !directory_links_room(ctx, directory)) {
        cannot_move(ctx, from, to, "Too many links");
        return false;
    }
    const dir_add_plan plan = plan_dir_add(ctx, directory, m.target_name);
    if (plan.room == dir_room::cannot_grow) {
        say(ctx, "No room for a new entry in the directory: %s\n", plan.reason);
        return false;
    }
    if (!volume_has_room(ctx, 0, plan.blocks_needed)) {
        hint(ctx, "nothing was written: the entry needs " + std::to_string(plan.blocks_needed) +
                      " blocks, the volume has " + std::to_string(ctx.volume.super.s_free_blocks_count) + " free");
        cannot_move(ctx, from, to, "No space left on device");
        return false;
    }
    return true;
}

void store_or_end(run_context& ctx, uint32_t number, const ext2_inode& record) {
    if (store_inode(ctx, number, record) != 0) end_process(-1);
}

// Raises (delta 1) or lowers (delta -1) a file's links count, its ctime
// set to now.
void change_file_links(run_context& ctx, uint32_t number, int delta) {
    ext2_inode file = load_copy(ctx, number);
    file.i_links_count = static_cast<uint16_t>(file.i_links_count + delta);
    set_change_time(file, ctx.plat.current_time());
    store_or_end(ctx, number, file);
}

void change_directory_links(run_context& ctx, uint32_t number, bool gains) {
    ext2_inode directory = load_copy(ctx, number);
    directory.i_links_count = gains ? links_with_subdirectory(ctx, directory.i_links_count)
                                    : links_without_subdirectory(directory.i_links_count);
    store_or_end(ctx, number, directory);
}

void move_one(run_context& ctx, const planned_move& m) {
    lock_volume(ctx, 1);
    const bool source_dir = (m.source_mode & S_TYPE_MASK) == S_DIR;
    const bool across = m.source.directory != m.target_directory;
    // What the replaced inode will give back, checked before any change.
    std::optional<file_release> release;
    if (m.replaced != 0) {
        const ext2_inode old = load_copy(ctx, m.replaced);
        if (inode_type(old) == S_DIR || old.i_links_count <= 1) release = check_release(ctx, old);
    }

    begin_held_change(ctx);
    if (ctx.plat.interrupted()) {
        lock_volume(ctx, 0);
        end_undone_change(ctx);
    }
    if (!source_dir) change_file_links(ctx, m.source.inode, 1);
    if (source_dir && across && m.replaced == 0) change_directory_links(ctx, m.target_directory, true);
    flush_or_end(ctx);

    const uint8_t type = entry_file_type(m.source_mode);
    if (m.replaced != 0) {
        if (retarget_entry(ctx, m.target_directory, m.target_name, m.source.inode, type) != m.replaced) {
            say(ctx, "Directory entry %s changed during the move\n", m.target_name.c_str());
            end_process(-1);
        }
    } else {
        const ext2_inode directory = load_copy(ctx, m.target_directory);
        dir_entry_record entry;
        entry.inode = m.source.inode;
        entry.name = m.target_name;
        entry.file_type = type;
        const uint32_t free_before = ctx.volume.super.s_free_blocks_count;
        modify_dir(ctx, directory, m.target_directory, "", entry, DIR_ADD);
        if (ctx.volume.super.s_free_blocks_count != free_before) write_groups(ctx);
    }
    flush_or_end(ctx);

    if (remove_any_entry(ctx, m.source.directory, m.source.name) != m.source.inode) {
        say(ctx, "Directory entry %s changed during the move\n", m.source.name.c_str());
        end_process(-1);
    }
    if (!source_dir) change_file_links(ctx, m.source.inode, -1);
    if (source_dir && across) {
        set_parent_entry(ctx, m.source.inode, m.target_directory);
        change_directory_links(ctx, m.source.directory, false);
    }
    if (m.replaced != 0) {
        if (release) {
            release_file(ctx, *release);
            // A replaced directory's ".." no longer counts in its parent.
            if (release->directory && !across) change_directory_links(ctx, m.target_directory, false);
        } else {
            change_file_links(ctx, m.replaced, -1);
        }
    }
    if (!change_journaled(ctx)) ctx.volume.super.s_state = 0;
    if (write_super(ctx) == -1) {
        say(ctx, "Error Writing Superblock\n");
        end_process(-1);
    }
    flush_or_end(ctx);
    lock_volume(ctx, 0);
    end_held_change(ctx);
}

}  // namespace

int move_paths(run_context& ctx) {
    run_settings& s = ctx.settings;
    const std::vector<std::string> args = s.linux_paths;
    if (args.size() < 2) {
        say(ctx, "xtmv: missing destination after '%s'\n", args.empty() ? "" : args[0].c_str());
        return -1;
    }
    const std::string target = args.back();
    const std::vector<std::string> sources(args.begin(), args.end() - 1);
    int status = 0;

    // The sources first, every match of a pattern: with more than one the
    // target must be a directory.
    std::vector<named_entry> entries;
    std::set<std::pair<uint32_t, std::string>> seen;
    for (const std::string& source : sources) {
        try {
            std::vector<named_entry> found;
            const naming result = entries_named(ctx, source, found);
            if (result == naming::root || result == naming::dot || result == naming::dot_dot)
                say(ctx, "xtmv: cannot move '%s': %s\n", source.c_str(),
                    result == naming::root ? "Device or resource busy" : "Invalid argument");
            else if (result != naming::found && result != naming::failed)
                say(ctx, "xtmv: cannot stat '%s': %s\n", source.c_str(), naming_reason(result));
            if (result != naming::found) {
                status = -1;
                continue;
            }
            for (const named_entry& e : found)
                if (seen.insert({e.directory, e.name}).second) entries.push_back(e);
        } catch (const process_exit&) {
            status = -1;
        }
        begin_next_change(ctx, false);
    }
    if (entries.empty()) return -1;

    std::vector<planned_move> moves;
    try {
        const std::optional<target_place> place =
            find_target(ctx, target, entries.front().path, sources.size() > 1 || entries.size() > 1);
        if (!place) return -1;
        std::set<std::pair<uint32_t, std::string>> targets;
        for (const named_entry& e : entries) {
            planned_move m;
            m.source = e;
            m.target_directory = place->directory;
            m.target_name = place->into_directory ? e.name : place->name;
            m.target_path = place->into_directory ? (place->path == "/" ? "/" : place->path + "/") + e.name
                                                  : place->path;
            // Two sources of one name would both land on it.
            if (!targets.insert({m.target_directory, m.target_name}).second) {
                say(ctx, "xtmv: will not overwrite just-moved '%s' with '%s'\n", m.target_path.c_str(),
                    e.path.c_str());
                status = -1;
                continue;
            }
            if (check_move(ctx, m))
                moves.push_back(std::move(m));
            else
                status = -1;
        }
    } catch (const process_exit&) {
        return -1;
    }
    if (moves.empty()) return -1;
    std::vector<std::string> shown;
    for (const planned_move& m : moves) shown.push_back(m.source.path + " -> " + m.target_path);
    confirm_change(ctx, "Move", "path", "paths", shown);

    const int done = run_changes(ctx, moves.size(), [&](size_t k) {
        move_one(ctx, moves[k]);
        return 0;
    });
    return status != 0 ? -1 : done;
}

}  // namespace xtls
