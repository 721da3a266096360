#include "dir/resolve_path.h"

#include <vector>

#include "dir/link_target.h"
#include "dir/search_dir.h"
#include "ext2/inode_table.h"
#include "frontend/run_settings.h"
#include "run_context.h"

namespace xtls {

namespace {

// The longest path text taken (Linux's PATH_MAX less its terminator).
constexpr size_t MAX_PATH_TEXT = LINUX_PATH_MAX;

// A component of the path text and where it ends in that text.
struct component {
    std::string name;
    size_t end;
};

// The non-empty pieces between "/" characters.
std::vector<component> split_components(const std::string& path) {
    std::vector<component> parts;
    size_t at = 0;
    while (at < path.size()) {
        const size_t start = path.find_first_not_of('/', at);
        if (start == std::string::npos) break;
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back({path.substr(start, end - start), end});
        at = end;
    }
    return parts;
}

// Puts "/" in front of a relative path text. (Built as a new text: an
// insert at the front trips a false -Wrestrict report of GCC 12 at -O3.)
void make_absolute(std::string& text) {
    if (text.empty() || text[0] != '/') text = std::string("/").append(text);
}

void cut_behind_last_slash(std::string& text) {
    const size_t slash = text.rfind('/');
    if (slash != std::string::npos) text.erase(slash + 1);
}

bool mode_is(const run_context& ctx, int16_t mode, int16_t action) {
    return ctx.settings.operating_mode == mode && ctx.settings.write_action == action;
}

// A case-folded directory finds a name whatever its case, by a comparison
// of Unicode-folded names that xtls does not make: an exact-case lookup
// could miss the entry Linux would find, so it is refused. A wildcard reads
// the entries as they are stored (as the listing does), and "." and ".."
// fold to themselves.
void refuse_folded_lookup(run_context& ctx, const ext2_inode& directory, const std::string& directory_path,
                          const std::string& name) {
    if ((directory.i_flags & EXT4_CASEFOLD_FL) == 0 || pattern_has_wildcard(name) || name == "." || name == "..")
        return;
    say(ctx, "Directory '%s' is case-folded, its names cannot be looked up\n", directory_path.c_str());
    end_process(-1);
}

}  // namespace

std::string rewrite_link_path(const std::string& link_path, const std::string& target) {
    if (target.starts_with("/")) return target;
    std::string text = link_path;
    if (target.starts_with("../")) {
        const size_t slash = text.rfind('/');
        if (slash != std::string::npos) text.erase(slash);
        cut_behind_last_slash(text);
        return text + target.substr(3);
    }
    cut_behind_last_slash(text);
    if (target.starts_with("./")) return text + target.substr(2);
    return text + target;
}

uint32_t resolve_path(run_context& ctx, std::string& path, std::string& found_name) {
    const bool write = ctx.settings.operating_mode == MODE_WRITE;
    const bool copying = mode_is(ctx, MODE_WRITE, WRITE_COPY);
    // The delete command removes a link itself, the copy command counts an
    // existing link as an existing destination, and the listing shows the
    // link's own line (as ls -l does): none of them follows a link that is
    // the last component. A tree copied out keeps a link it names as a link,
    // as cp -a and tar do.
    const bool tree_out = ctx.settings.operating_mode == MODE_READ && ctx.settings.recursive;
    const bool keep_final_link = (write && (ctx.settings.write_action == WRITE_DELETE || copying)) ||
                                 ctx.settings.operating_mode == MODE_LIST || tree_out;
    int links_followed = 0;

    for (;;) {  // once, and again after each link followed
        make_absolute(path);
        ctx.path_ends_in_name = path.back() != '/' ? 1 : 0;
        const std::vector<component> components = split_components(path);
        uint32_t current = EXT2_ROOT_INODE;
        uint32_t parent = EXT2_ROOT_INODE;
        size_t next = 0;
        bool restart = false;

        while (!restart) {
            const ext2_inode* loaded = load_inode(ctx, current);
            if (!loaded) {
                // The copy command takes a 0 for "no such name" and goes on
                // to write: an inode that cannot be read must not pass for a
                // missing destination.
                if (copying) end_process(-1);
                return 0;
            }
            const ext2_inode node = *loaded;
            const bool at_end = next == components.size();
            // A wildcard's first match is one entry of the search left open
            // for the command, which follows or passes over each match
            // itself: following it here would start a new search and lose
            // the other matches. (A path that ends in "/" names a directory
            // to work in, so a link there is followed.)
            const bool wildcard_match = !components.empty() && pattern_has_wildcard(components.back().name);
            const bool keep_link = at_end && ctx.path_ends_in_name && (keep_final_link || wildcard_match);

            if (inode_type(node) == S_LNK && !keep_link) {
                if (links_followed == MAX_LINKS_FOLLOWED) {
                    say(ctx, "Too many levels of symbolic links\n");
                    end_process(-1);
                }
                ++links_followed;
                const std::optional<std::string> target = read_link_target(ctx, node);
                if (!target) {
                    say(ctx, "Symbolic link '%s' is damaged, cannot be processed.\n", found_name.c_str());
                    end_process(-1);
                }
                say(ctx, "SYMLINK found -> %s\n", target->c_str());
                // The link's own path is replaced; the components behind it stay.
                const size_t link_end = next > 0 ? components[next - 1].end : 1;
                std::string rewritten = rewrite_link_path(path.substr(0, link_end), *target) + path.substr(link_end);
                make_absolute(rewritten);
                if (rewritten.size() > MAX_PATH_TEXT) {
                    say(ctx, "Symbolic link '%s' makes the path longer than %zu characters.\n",
                        found_name.c_str(), MAX_PATH_TEXT);
                    return 0;
                }
                path = rewritten;
                restart = true;
                continue;
            }

            if (at_end) {
                const int16_t mode = ctx.settings.operating_mode;
                if (mode == MODE_LIST || mode_is(ctx, MODE_WRITE, WRITE_DELETE)) {
                    if (ctx.path_ends_in_name) return parent;
                    // The path names a directory to work in: it must be one.
                    if (inode_type(node) != S_DIR) {
                        say(ctx, "%s is not a directory\n", path.c_str());
                        return 0;
                    }
                    return current;
                }
                // Every match of a wildcard is checked by the read command
                // itself, which passes over the ones it cannot read.
                if (mode == MODE_READ && !tree_out && !wildcard_match) {
                    const uint16_t type = inode_type(node);
                    if (type == S_DIR) {
                        say(ctx, "%s is a directory, cannot be read or deleted\n", path.c_str());
                        end_process(-1);
                    }
                    if (type == S_BLK || type == S_CHR) {
                        say(ctx, "%s is a block or character device, cannot be read or deleted\n", path.c_str());
                        end_process(-1);
                    }
                }
                return current;
            }

            const std::string& name = components[next].name;
            // Only a directory has entries to search; anything else ends the
            // path as a missing name would.
            uint32_t found = 0;
            if (inode_type(node) == S_DIR) {
                refuse_folded_lookup(ctx, node, path.substr(0, next > 0 ? components[next - 1].end : 1), name);
                parent = current;
                found = search_dir(ctx, &node, name.c_str(), found_name, SEARCH_FIRST);
            }
            if (found == 0) {
                if (!copying) say(ctx, "Can't find '%s'.\n", name.c_str());
                return 0;
            }
            current = found;
            ++next;
        }
    }
}

}  // namespace xtls
