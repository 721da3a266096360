/*
 * Walks a path through the directories from the root inode and records how far it exists, so that
 * a caller can tell a missing name from a failure. path_names cuts the text into names, and
 * walk_names looks them up in turn, moving on to the inode found. A symbolic link to be followed
 * is replaced in the list of names by its target, and the walk begins again at the root.
 */
#include "dir/walk_names.h"

#include "dir/link_target.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "ext2/inode_table.h"
#include "run_context.h"

namespace xtls {

std::vector<std::string> path_names(const std::string& path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < path.size()) {
        const size_t start = path.find_first_not_of('/', at);
        if (start == std::string::npos) break;
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        names.push_back(path.substr(start, end - start));
        at = end;
    }
    return names;
}

std::string join_names(const std::vector<std::string>& names, size_t count) {
    std::string path;
    for (size_t k = 0; k < count && k < names.size(); ++k) path += "/" + names[k];
    return path.empty() ? std::string("/") : path;
}

walked_path walk_names(run_context& ctx, const std::string& path, bool follow_last) {
    walked_path walk;
    walk.names = path_names(path);
    int links_followed = 0;
    for (;;) {  // once, and again after each link followed
        // The rewritten names count from the root, so progress made before the restart is dropped;
        // links_followed sits outside the loop and keeps counting.
        walk.found = 0;
        walk.directory = EXT2_ROOT_INODE;
        walk.last = EXT2_ROOT_INODE;
        bool restart = false;
        while (walk.found < walk.names.size() && !restart) {
            const ext2_inode* loaded = load_inode(ctx, walk.last);
            if (loaded == nullptr) {
                walk.failed = true;
                return walk;
            }
            if (inode_type(*loaded) != S_DIR) {
                walk.not_directory = true;
                return walk;
            }
            const ext2_inode directory = *loaded;
            std::string found_name;
            const uint32_t n = lookup_name(ctx, directory, walk.names[walk.found], found_name);
            // A missing name sets neither flag: found, last and directory stay at the last name
            // that exists.
            if (n == 0) return walk;
            loaded = load_inode(ctx, n);
            if (loaded == nullptr) {
                walk.failed = true;
                return walk;
            }
            const bool at_end = walk.found + 1 == walk.names.size();
            if (inode_type(*loaded) == S_LNK && (!at_end || follow_last)) {
                const std::optional<std::string> target = read_link_target(ctx, *loaded);
                if (!target) {
                    say(ctx, "Symbolic link '%s' is damaged, cannot be processed.\n", walk.names[walk.found].c_str());
                    walk.failed = true;
                    return walk;
                }
                // Counted before the test, so the 40th link still passes and the 41st fails.
                if (++links_followed > MAX_LINKS_FOLLOWED) {
                    say(ctx, "Too many levels of symbolic links\n");
                    walk.failed = true;
                    return walk;
                }
                // The link's own path is replaced; the names behind it stay.
                const std::string link_path = join_names(walk.names, walk.found + 1);
                std::string rest;
                for (size_t k = walk.found + 1; k < walk.names.size(); ++k) rest += "/" + walk.names[k];
                // With names a, l, c and l pointing to "../x", "/a/l" becomes "/x" and the rest is
                // "/c": the new names are x and c.
                walk.names = path_names(rewrite_link_path(link_path, *target) + rest);
                restart = true;
                continue;
            }
            // directory must take the old last before last moves on. A final link that is not
            // followed counts as found here too.
            walk.directory = walk.last;
            walk.last = n;
            ++walk.found;
        }
        if (!restart) return walk;
    }
}

}  // namespace xtls
