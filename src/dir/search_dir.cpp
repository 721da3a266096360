#include "dir/search_dir.h"

#include <new>
#include <optional>
#include <span>

#include "dir/dir_block.h"
#include "dir/dx_index.h"
#include "dir/modify_dir.h"
#include "dir/read_directory.h"
#include "disk/sector_access.h"
#include "ext2/block_map.h"
#include "ext2/file_map.h"
#include "ext2/features.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

void release_search(search_state& search) {
    search.active = false;
    search.directory = std::vector<uint8_t>();
    search.position = 0;
    search.pattern.clear();
    search.picks.reset();
}

// Reads the whole directory into the search buffer; a directory that
// cannot be read leaves no search open.
void start_search(run_context& ctx, const ext2_inode& directory, const char* pattern) {
    release_search(ctx.search);
    ctx.search.directory = read_directory(ctx, directory, search_read_messages());
    ctx.search.pattern = pattern;
    ctx.search.picks.emplace(ctx.search.pattern);
    ctx.search.position = 0;
    ctx.search.active = true;
}

// Walks on from the search position to the next entry in use whose name the
// pattern takes.
uint32_t continue_search(run_context& ctx, std::string& found_name) {
    search_state& search = ctx.search;
    const dir_layout layout = dir_layout_of(ctx.volume);
    dir_cursor cursor{search.position, std::nullopt};
    while (auto entry = next_dir_entry(layout, search.directory, cursor)) {
        if (!entry->in_use()) continue;
        if (search.picks->picks(entry->name)) {
            search.position = cursor.position;
            found_name.assign(entry->name);
            return entry->inode;
        }
    }
    search.position = cursor.position;
    return 0;
}

// The entry named exactly `name` (the same entry a pattern without
// wildcards takes) in one block of directory data.
std::optional<dir_entry_view> find_in_block(const dir_layout& layout, std::span<const uint8_t> block,
                                            std::string_view name) {
    std::optional<dir_entry_view> found;
    walk_dir_entries(layout, block, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name == name) found = e;
        return !found;
    });
    return found;
}

// A lookup that reads block by block and stops at the match.
uint32_t linear_lookup(run_context& ctx, const ext2_inode& directory, std::string_view name,
                       std::string& found_name) {
    const dir_layout layout = dir_layout_of(ctx.volume);
    uint32_t result = 0;
    scan_directory(ctx, directory, search_read_messages(), [&](std::span<const uint8_t> block, uint32_t) {
        if (auto e = find_in_block(layout, block, name)) {
            found_name.assign(e->name);
            result = e->inode;
            return false;
        }
        return true;
    });
    return result;
}

// A lookup through the directory's hash index: the root, the nodes on the
// way and the leaf the name's hash picks (and the leaves that continue that
// hash). Nothing when the index is damaged: the caller then searches
// linearly, so that a directory whose index went
// bad stays as readable as one that never had one.
std::optional<uint32_t> indexed_lookup(run_context& ctx, const ext2_inode& directory, std::string_view name,
                                       std::string& found_name) {
    const dx_params params = dx_params_of(ctx, directory);
    const uint32_t bs = params.block_size;
    const dx_block_reader read = [&](uint32_t logical, std::vector<uint8_t>& out) {
        const std::optional<uint32_t> block = lookup_file_block(ctx, directory, logical);
        if (!block || *block == 0 || logical >= params.dir_blocks) return false;
        out.resize(bs);
        if (readdisk(ctx, out.data(), static_cast<byte_location>(*block) * bs, bs) != bs) {
            say_text(ctx, search_read_messages().read);
            end_process(-1);
        }
        check_dir_block(ctx, directory, logical, out.data());
        return true;
    };
    dx_path path;
    dx_damage damage = dx_probe(params, name, read, path);
    if (damage != dx_damage::none) return std::nullopt;
    const dir_layout layout = dir_layout_of(ctx.volume);
    std::vector<uint8_t> leaf;
    do {
        if (!read(path.leaf(), leaf)) return std::nullopt;
        if (auto e = find_in_block(layout, leaf, name)) {
            found_name.assign(e->name);
            return e->inode;
        }
    } while (dx_next_leaf(params, read, path, damage));
    if (damage != dx_damage::none) return std::nullopt;
    return 0u;
}

bool uses_index(const run_context& ctx, const ext2_inode& directory) {
    return (ctx.volume.super.s_feature_compat & COMPAT_DIR_INDEX) != 0 && (directory.i_flags & EXT2_INDEX_FL) != 0 &&
           file_map_kind(ctx, directory) != map_kind::inline_data && has_block_map(ctx, directory) &&
           inode_size(ctx, directory) >= 2u * ctx.volume.block_size;
}

}  // namespace

// "." and ".." live in the first block, outside the index.
uint32_t lookup_name(run_context& ctx, const ext2_inode& directory, const std::string& name,
                     std::string& found_name) {
    const bool dot_entry = name == "." || name == "..";
    if (!dot_entry && uses_index(ctx, directory)) {
        if (std::optional<uint32_t> found = indexed_lookup(ctx, directory, name, found_name)) return *found;
    }
    return linear_lookup(ctx, directory, name, found_name);
}

uint32_t search_dir(run_context& ctx, const ext2_inode* directory, const char* pattern,
                    std::string& found_name, uint8_t operation) {
    switch (operation) {
        case SEARCH_FIRST:
            if (!directory || !pattern) {
                release_search(ctx.search);
                return 0;
            }
            if (!pattern_has_wildcard(pattern)) {
                // One name: no further match can follow, so the search is
                // left open but empty.
                release_search(ctx.search);
                const ext2_inode dir = *directory;
                const uint32_t found = lookup_name(ctx, dir, pattern_literal(pattern), found_name);
                ctx.search.active = true;
                return found;
            }
            start_search(ctx, *directory, pattern);
            return continue_search(ctx, found_name);
        case SEARCH_RELEASE:
            release_search(ctx.search);
            return 0;
        default:
            if (!ctx.search.active) return 0;
            return continue_search(ctx, found_name);
    }
}

}  // namespace xtls
