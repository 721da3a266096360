// xtrm -r: removes whole trees, as rm -r does. Each path (a pattern in its
// last part picks every match) is walked whole before the first change;
// the one question names the paths. Then, children before their
// directory, every file is deleted as xtrm deletes it (delete_file) and
// every directory, once empty, removed as xtrmdir removes it; each is one
// change of its own, so a kill leaves a smaller tree, every file in it
// whole. A path that names a file deletes that file.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/dir_command_util.h"
#include "commands/held_change.h"
#include "dir/dir_block.h"
#include "dir/read_directory.h"
#include "dir/walk_names.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

// One removal of the tree: a file's entry or an emptied directory.
struct removal {
    uint32_t directory = 0;
    std::string name;
    uint32_t inode = 0;
    bool is_directory = false;
};

// Appends the removals of the tree below entry and of entry itself,
// children first. Directories are walked with a stack of their own, so a
// deep tree needs no deep recursion.
void collect_tree(run_context& ctx, const named_entry& top, bool top_is_directory, std::vector<removal>& out) {
    struct pending {
        removal self;
        bool expanded = false;
    };
    std::vector<pending> stack{{{top.directory, top.name, top.inode, top_is_directory}, !top_is_directory}};
    while (!stack.empty()) {
        if (stack.back().expanded) {
            out.push_back(stack.back().self);
            stack.pop_back();
            continue;
        }
        stack.back().expanded = true;
        const uint32_t number = stack.back().self.inode;
        const ext2_inode* loaded = load_inode(ctx, number);
        if (loaded == nullptr) end_process(-1);
        const ext2_inode directory = *loaded;
        const std::vector<uint8_t> data = read_directory(ctx, directory, search_read_messages());
        std::vector<removal> children;
        walk_dir_entries(dir_layout_of(ctx.volume), data, [&](const dir_entry_view& e) {
            if (e.in_use() && e.name != "." && e.name != "..")
                children.push_back({number, std::string(e.name), e.inode, false});
            return true;
        });
        for (removal& child : children) {
            loaded = load_inode(ctx, child.inode);
            if (loaded == nullptr) end_process(-1);
            child.is_directory = inode_type(*loaded) == S_DIR;
            if (child.is_directory)
                stack.push_back({child, false});
            else
                out.push_back(child);
        }
    }
}

}  // namespace

int delete_trees(run_context& ctx) {
    run_settings& s = ctx.settings;
    int status = 0;
    std::vector<removal> removals;
    std::vector<std::string> paths;
    std::set<std::pair<uint32_t, std::string>> seen;
    for (const std::string& path : std::vector<std::string>(s.linux_paths)) {
        try {
            std::vector<named_entry> found;
            const naming result = entries_named(ctx, path, found);
            if (result == naming::root || result == naming::dot || result == naming::dot_dot)
                say(ctx, "xtrm: refusing to remove '.' or '..' or '/': %s\n", path.c_str());
            else if (result != naming::found && result != naming::failed)
                say(ctx, "xtrm: cannot remove '%s': %s\n", path.c_str(), naming_reason(result));
            if (result != naming::found) {
                status = -1;
                continue;
            }
            for (const named_entry& e : found) {
                if (!seen.insert({e.directory, e.name}).second) continue;
                const ext2_inode* loaded = load_inode(ctx, e.inode);
                if (loaded == nullptr) end_process(-1);
                collect_tree(ctx, e, inode_type(*loaded) == S_DIR, removals);
                paths.push_back(e.path);
            }
        } catch (const process_exit&) {
            status = -1;
        }
        begin_next_change(ctx, false);
    }
    if (removals.empty()) return -1;
    confirm_change(ctx, "Delete", "tree", "trees", paths);

    const int done = run_changes(ctx, removals.size(), [&](size_t k) {
        const removal& r = removals[k];
        return r.is_directory ? remove_empty_directory(ctx, r.directory, r.name, r.inode)
                              : delete_file(ctx, r.directory, r.name);
    });
    return status != 0 ? -1 : done;
}

}  // namespace xtls
