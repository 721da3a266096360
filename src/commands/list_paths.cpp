// The listing command: every path given, as ls -l lists its operands. A
// directory named by its path lists its entries; a name or a pattern lists
// the entries it picks; with -d a directory lists its own line. The lines
// of names and patterns come first, then each directory, behind a blank
// line and, when several paths were given, a "path:" heading. A path that
// fails has said why; the others are still listed and the run ends with
// status -1.
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "dir/list_dir.h"
#include "dir/match_name.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "ext2/inode_table.h"
#include "run_context.h"

namespace xtls {

namespace {

struct listing {
    std::string given;    // the path as given (joined with the base directory)
    std::string path;     // as resolved: links met on the way replaced
    uint32_t inode = 0;   // the directory listed, or the inode shown alone
    enum kind_t : uint8_t {
        picked,    // the entries that the path's last component picks
        entries,   // every entry of the directory
        self,      // one line: a directory named with "/" under -d
    } kind = entries;
};

const ext2_inode& load_or_end(run_context& ctx, uint32_t n) {
    const ext2_inode* inode = load_inode(ctx, n);
    if (inode == nullptr) {
        say(ctx, "Inode Error\n");
        end_process(-1);
    }
    return *inode;
}

// What one path lists. Nothing after a message when it leads nowhere.
std::optional<listing> resolve_listing(run_context& ctx, const std::string& given) {
    run_settings& s = ctx.settings;
    listing l{given, given};
    const uint32_t found = resolve_path(ctx, l.path, s.matched_name);
    search_dir(ctx, nullptr, nullptr, s.matched_name, SEARCH_RELEASE);
    if (found == 0) {
        say(ctx, "Linux Path Invalid\n");
        return std::nullopt;
    }
    l.inode = found;
    if (!ctx.path_ends_in_name) {
        l.kind = s.list_entries ? listing::self : listing::entries;
        return l;
    }
    // Resolution gave the directory that holds the last component.
    l.kind = listing::picked;
    if (s.list_entries || pattern_has_wildcard(last_component(l.path))) return l;
    // One name: a directory lists its entries, as ls does.
    const ext2_inode directory = load_or_end(ctx, found);
    std::string name;
    const uint32_t named = lookup_name(ctx, directory, s.matched_name, name);
    if (named != 0 && inode_type(load_or_end(ctx, named)) == S_DIR) {
        l.inode = named;
        l.kind = listing::entries;
    }
    return l;
}

void print_listing(run_context& ctx, const listing& l) {
    const ext2_inode inode = load_or_end(ctx, l.inode);
    if (l.kind == listing::self) {
        std::string line;
        const std::string name = last_component(l.path);
        list_line(ctx, inode, name.empty() ? "/" : name, line);
        return;
    }
    ctx.path_ends_in_name = l.kind == listing::picked ? 1 : 0;
    list_dir(ctx, inode, l.path);
}

}  // namespace

int list_paths(run_context& ctx) {
    run_settings& s = ctx.settings;
    const std::vector<std::string> paths =
        s.linux_paths.empty() ? std::vector<std::string>{s.source_name} : s.linux_paths;
    int status = 0;
    // Each step of one path, resolving or listing, may end that path only.
    const auto each = [&](auto&& step) {
        try {
            if (!step()) status = -1;
        } catch (const process_exit& e) {
            if (e.status != 0) status = -1;
        }
        ctx.search = search_state{};
    };
    std::vector<listing> found;
    for (const std::string& path : paths) {
        s.path_copy = path;
        each([&] {
            std::optional<listing> l = resolve_listing(ctx, path);
            if (l) found.push_back(*l);
            return l.has_value();
        });
    }
    bool listed = false;
    for (const listing& l : found) {
        if (l.kind == listing::entries) continue;
        s.path_copy = l.given;
        each([&] { return print_listing(ctx, l), true; });
        listed = true;
    }
    for (const listing& l : found) {
        if (l.kind != listing::entries) continue;
        if (listed) say(ctx, "\n");
        if (paths.size() > 1) say(ctx, "%s:\n", l.given.c_str());
        s.path_copy = l.given;
        each([&] { return print_listing(ctx, l), true; });
        listed = true;
    }
    return status;
}

}  // namespace xtls
