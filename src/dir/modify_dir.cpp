#include "dir/modify_dir.h"

#include <string>
#include <vector>

#include "dir/dir_change.h"
#include "dir/read_directory.h"
#include "disk/sector_access.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t MAX_NAME_LEN = 255;

// The directory's data, read whole.
std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory) {
    return read_directory(ctx, directory, search_read_messages());
}

// Reads the first bytes of an inode into a record of its own, leaving the
// shared inode buffer (which holds the directory) alone.
ext2_inode read_candidate(run_context& ctx, uint32_t inode) {
    uint8_t raw[INODE_RECORD_SIZE] = {};
    if (readdisk(ctx, raw, inode_location(ctx, inode), INODE_RECORD_SIZE) != INODE_RECORD_SIZE) {
        say(ctx, "Disk problem in modify_inode.\n");
        end_process(-1);
    }
    return decode_inode(raw);
}

void check_name(run_context& ctx, const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_LEN || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        say(ctx, "Invalid name for a directory entry: '%s'\n", name.c_str());
        end_process(-1);
    }
}

bool name_taken(const dir_layout& layout, const std::vector<uint8_t>& data, const std::string& name) {
    bool taken = false;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        taken = e.in_use() && e.name.size() == e.name_len && e.name == name;
        return !taken;
    });
    return taken;
}

uint32_t add_entry(dir_change& change, const dir_entry_record& entry) {
    run_context& ctx = change.ctx;
    check_name(ctx, entry.name);
    // Two entries of one name would leave one of them unreachable.
    if (name_taken(change.layout, change.data, entry.name)) {
        say(ctx, "Directory entry '%s' exists already\n", entry.name.c_str());
        end_process(-1);
    }
    if (inline_dir::is_inline(ctx, change.directory)) {
        inline_dir::insert(change, entry);
        return 0;
    }
    if (indexed_dir::has_index(ctx, change.directory)) {
        if (indexed_dir::insert(change, entry)) return 0;
        if (indexed_dir::cannot_be_given_up(ctx, change.directory)) refuse_add(ctx, indexed_dir::DAMAGED);
    }
    linear_dir::insert(change, entry);
    return 0;
}

uint32_t remove_entry(dir_change& change, const std::string& name) {
    run_context& ctx = change.ctx;
    const std::optional<dir_entry_view> found = find_entry(change.layout, change.data, name);
    if (!found) return 0;
    const dir_entry_view& e = *found;

    if (inode_type(read_candidate(ctx, e.inode)) == S_DIR) {
        say(ctx, "Cannot delete directory %s\n", std::string(e.name).c_str());
        end_process(-1);
    }
    if (inline_dir::is_inline(ctx, change.directory)) {
        inline_dir::remove(change, name);
        return e.inode;
    }
    // Taking an entry out of its leaf leaves a sound index sound; a damaged
    // one is given up.
    const bool keep_index = indexed_dir::keeps_index(change, name);
    if (!keep_index && indexed_dir::cannot_be_given_up(ctx, change.directory)) {
        say(ctx, "Cannot remove '%s' from the directory: %s\n", name.c_str(), indexed_dir::DAMAGED);
        end_process(-1);
    }
    linear_dir::remove(change, e, keep_index);
    return e.inode;
}

}  // namespace

dir_add_plan plan_dir_add(run_context& ctx, const ext2_inode& directory, std::string_view name,
                          uint32_t taken_through) {
    dir_change change{ctx, directory, directory.number, read_directory(ctx, directory), dir_layout_of(ctx.volume)};
    if (inline_dir::is_inline(ctx, directory)) return inline_dir::plan_add(change, name);
    if (indexed_dir::has_index(ctx, directory)) {
        if (std::optional<dir_add_plan> plan = indexed_dir::plan_add(change, name, taken_through)) return *plan;
        if (indexed_dir::cannot_be_given_up(ctx, directory)) {
            dir_add_plan plan;
            plan.room = dir_room::cannot_grow;
            plan.reason = indexed_dir::DAMAGED;
            return plan;
        }
    }
    return linear_dir::plan_add(change, name, taken_through);
}

uint32_t modify_dir(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const std::string& name, const dir_entry_record& entry, uint16_t operation) {
    // A private copy: the caller's record may be the shared inode buffer.
    ext2_inode dir = directory;
    dir.number = directory_number;  // its blocks are signed for it
    dir_change change{ctx, dir, directory_number, read_directory(ctx, dir), dir_layout_of(ctx.volume)};
    switch (operation) {
        case DIR_ADD:
            return add_entry(change, entry);
        case DIR_REMOVE:
            return remove_entry(change, name);
        default:
            return 0;
    }
}

}  // namespace xtls
