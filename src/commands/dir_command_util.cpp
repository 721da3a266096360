/*
 * Turns a path given to a directory command into the entries it names, and makes the small checks
 * such a command needs around a change. The directory part of the path is walked first and the
 * last part is matched on its own, so its outcome tells a missing entry from a bad directory on
 * the way. The room checks compare counts and reserve nothing.
 */
#include "commands/dir_command_util.h"

#include "commands/held_change.h"
#include "dir/match_name.h"
#include "dir/search_dir.h"
#include "dir/walk_names.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

const char* refused_entry_name(const std::string& name) {
    if (name == "." || name == ".." || name.empty()) return "Invalid argument";
    if (name.size() > ENTRY_NAME_MAX) return "File name too long";
    if (name.find('/') != std::string::npos) return "Invalid argument";
    return nullptr;
}

bool volume_has_room(const run_context& ctx, uint64_t inodes, uint64_t blocks) {
    return inodes <= ctx.volume.super.s_free_inodes_count && blocks <= ctx.volume.super.s_free_blocks_count;
}

void flush_or_end(run_context& ctx) {
    if (flush_change(ctx)) return;
    say(ctx, "Disk problem: the changes could not be flushed to the disk\n");
    end_process(-1);
}

bool batch_has_room(const run_context& ctx, uint64_t blocks) { return transaction_room(ctx) >= blocks; }

std::string shown_path(const std::string& path) { return path.empty() ? std::string("/") : path; }

naming entries_named(run_context& ctx, const std::string& path, std::vector<named_entry>& out) {
    std::vector<std::string> names = path_names(path);
    // Also guards names.back() below, which is undefined on an empty vector.
    if (names.empty()) return naming::root;
    if (names.back() == ".") return naming::dot;
    if (names.back() == "..") return naming::dot_dot;
    // Copied out because pop_back destroys the string; from there on names holds the directory
    // part alone.
    const std::string last = names.back();
    names.pop_back();
    const walked_path walk = walk_names(ctx, join_names(names, names.size()), true);
    if (walk.failed) return naming::failed;
    if (walk.not_directory) return naming::not_directory;
    if (walk.found != walk.names.size()) return naming::missing;
    const ext2_inode* loaded = load_inode(ctx, walk.last);
    if (loaded == nullptr) return naming::failed;
    if (inode_type(*loaded) != S_DIR) return naming::not_directory;
    const ext2_inode directory = *loaded;
    // For an entry directly in the root names is empty by now, so entry x is shown as "/x".
    const std::string prefix = names.empty() ? std::string("/") : join_names(names, names.size()) + "/";
    std::string name;
    if (!pattern_has_wildcard(last)) {
        const uint32_t n = lookup_name(ctx, directory, pattern_literal(last), name);
        if (n == 0) return naming::missing;
        out.push_back({walk.last, name, n, prefix + name});
        return naming::found;
    }
    // Counted apart from out.size(): out is appended to and not cleared here, so it may already
    // hold entries of an earlier path.
    size_t matches = 0;
    // The first call gives the directory and pattern; the later ones pass null for both and
    // continue that search until it returns 0.
    for (uint32_t n = search_dir(ctx, &directory, last.c_str(), name, SEARCH_FIRST); n != 0;
         n = search_dir(ctx, nullptr, nullptr, name, SEARCH_NEXT)) {
        out.push_back({walk.last, name, n, prefix + name});
        ++matches;
    }
    search_dir(ctx, nullptr, nullptr, name, SEARCH_RELEASE);
    return matches > 0 ? naming::found : naming::missing;
}

const char* naming_reason(naming result) {
    return result == naming::not_directory ? "Not a directory" : "No such file or directory";
}

}  // namespace xtls
