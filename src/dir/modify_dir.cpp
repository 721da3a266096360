/*
 * Adds and removes directory entries through a dir_change, which ties the directory's inode to its
 * bytes in memory. open_change starts it, load_block and load_all fill it, and the inline, indexed
 * or linear code then makes the edit. While loaded has elements, only the blocks flagged in it are
 * present in data; once loaded is empty, data is complete. Names are looked up before an edit, so
 * a duplicate is refused first. add_entries lets the entries that fit share one dir_change and
 * sends the others through modify_dir, which opens the directory afresh.
 */
#include "dir/modify_dir.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dir/dir_change.h"
#include "dir/read_directory.h"
#include "disk/sector_access.h"
#include "ext2/block_map.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

// An indexed directory of two or more whole blocks is opened without reading its blocks: 3072
// bytes in blocks of 1024 give 3 flags, all false, and lookups then load what they need. Any other
// directory is read and checked whole, which leaves loaded empty. Inline directories must take the
// second way, because their block exists only as read_directory builds it.
dir_change open_change(run_context& ctx, const ext2_inode& directory) {
    dir_change change{ctx, directory, directory.number, {}, dir_layout_of(ctx.volume), {}};
    const uint32_t bs = ctx.volume.block_size;
    const uint64_t size = inode_size(ctx, directory);
    if (!inline_dir::is_inline(ctx, directory) && indexed_dir::has_index(ctx, directory) && size % bs == 0 &&
        size / bs >= 2 && size <= UINT32_MAX) {
        // A size beyond the volume is left to the whole read's checks.
        if (size <= static_cast<uint64_t>(ctx.volume.super.s_blocks_count) * bs) {
            change.data.resize(static_cast<size_t>(size));
            change.loaded.assign(static_cast<size_t>(size / bs), false);
            return change;
        }
    }
    const std::vector<uint8_t> whole = read_directory(ctx, directory, search_read_messages());
    change.data.assign(whole.begin(), whole.end());
    return change;
}

// Does nothing when the block is present already, or when loaded is empty because the whole
// directory was read. A failed lookup, a block number past the volume, a short read or a bad
// checksum ends the process, so a caller that gets control back can use the block.
void load_block(dir_change& change, uint32_t logical) {
    if (logical >= change.loaded.size() || change.loaded[logical]) return;
    run_context& ctx = change.ctx;
    const uint32_t bs = ctx.volume.block_size;
    const std::optional<uint32_t> block = lookup_file_block(ctx, change.directory, logical);
    if (!block) {
        say_text(ctx, search_read_messages().read);
        end_process(-1);
    }
    uint8_t* at = change.data.data() + static_cast<size_t>(logical) * bs;
    if (*block != 0) {
        if (*block >= ctx.volume.super.s_blocks_count ||
            readdisk(ctx, at, static_cast<byte_location>(*block) * bs, bs) != bs) {
            say_text(ctx, search_read_messages().read);
            end_process(-1);
        }
        check_dir_block(ctx, change.directory, logical, at);
    } else {
        // Block number 0 is a hole: there is nothing on disk to read, so its place in memory is
        // set to zeros.
        std::fill(at, at + bs, uint8_t{0});
    }
    // The flag is set last, once the contents have been read and checked.
    change.loaded[logical] = true;
}

// Reads the directory from disk again and replaces data, so it must run before an edit is made in
// memory: an unwritten change would be lost. Clearing loaded is what tells the other functions
// that every block is now present.
void load_all(dir_change& change) {
    if (change.loaded.empty()) return;
    const std::vector<uint8_t> whole = read_directory(change.ctx, change.directory, search_read_messages());
    change.data.assign(whole.begin(), whole.end());
    change.loaded.clear();
}

namespace {

constexpr uint32_t MAX_NAME_LEN = 255;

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

// Accepts 1 to 255 bytes without "/" or NUL. A std::string can carry a NUL inside, and the message
// would then show the name only up to it.
void check_name(run_context& ctx, const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_LEN || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        say(ctx, "Invalid name for a directory entry: '%s'\n", name.c_str());
        end_process(-1);
    }
}

bool name_taken(const dir_layout& layout, std::span<const uint8_t> data, const std::string& name) {
    bool taken = false;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        // taken is assigned anew at each entry, so the visitor returns false on a match to keep a
        // later entry from overwriting it. A name in the view that is shorter than the entry's
        // name_len does not count as a match.
        taken = e.in_use() && e.name.size() == e.name_len && e.name == name;
        return !taken;
    });
    return taken;
}

uint32_t add_entry(dir_change& change, const dir_entry_record& entry) {
    run_context& ctx = change.ctx;
    check_name(ctx, entry.name);
    // Two entries of one name would leave one of them unreachable.
    bool sound = true;
    // With blocks still unread the name is looked up through the index. If that proves unsound,
    // load_all empties loaded, and the condition below then falls to a scan of all entries, so a
    // damaged index cannot hide a duplicate.
    const bool taken = !change.loaded.empty() ? indexed_dir::find_indexed(change, entry.name, sound).has_value() : false;
    if (!sound) load_all(change);
    if (taken || (change.loaded.empty() && name_taken(change.layout, change.data, entry.name))) {
        say(ctx, "Directory entry '%s' exists already\n", entry.name.c_str());
        end_process(-1);
    }
    if (inline_dir::is_inline(ctx, change.directory)) {
        inline_dir::insert(change, entry);
        return 0;
    }
    // The index is tried first. When its insert gives false, the entry goes in linearly, unless
    // this directory cannot do without its index; then the add is refused.
    if (indexed_dir::has_index(ctx, change.directory)) {
        if (indexed_dir::insert(change, entry)) return 0;
        if (indexed_dir::cannot_be_given_up(ctx, change.directory)) refuse_add(ctx, indexed_dir::DAMAGED);
    }
    // The linear insert works on the complete directory. After a whole read this call does
    // nothing.
    load_all(change);
    linear_dir::insert(change, entry);
    return 0;
}

// An entry put into the directory in memory where it fits as the
// directory stands: the logical block changed. Nothing, with nothing
// changed, when the directory must grow for it or its index is damaged
// (modify_dir then adds it).
std::optional<uint32_t> place_in_room(dir_change& change, const dir_entry_record& entry, bool indexed) {
    run_context& ctx = change.ctx;
    check_name(ctx, entry.name);
    bool taken = false;
    if (indexed) {
        bool sound = true;
        taken = indexed_dir::find_indexed(change, entry.name, sound).has_value();
        if (!sound) return std::nullopt;
    } else {
        // Without an index open_change has read every block, so this scan misses none. It also
        // sees the entries that earlier calls placed in the same dir_change, which catches a name
        // given twice in one batch.
        taken = name_taken(change.layout, change.data, entry.name);
    }
    if (taken) {
        say(ctx, "Directory entry '%s' exists already\n", entry.name.c_str());
        end_process(-1);
    }
    return indexed ? indexed_dir::place_fitting(change, entry) : linear_dir::place_fitting(change, entry);
}

uint32_t remove_entry(dir_change& change, const std::string& name) {
    run_context& ctx = change.ctx;
    std::optional<dir_entry_view> found;
    bool sound = true;
    if (!change.loaded.empty()) found = indexed_dir::find_indexed(change, name, sound);
    if (!sound) load_all(change);
    // Reached with loaded empty either from the start or after load_all. The search is made again
    // in the second case because load_all has replaced the bytes the index lookup worked on.
    if (change.loaded.empty()) found = find_entry(change.layout, change.data, name);
    if (!found) return 0;
    const dir_entry_view& e = *found;

    // The type comes from the entry's inode on disk, not from the type byte in the entry, which
    // depends on the filetype feature.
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

// Takes the same order as add_entry: inline, then indexed, then linear, with a damaged index that
// must stay reported as cannot_grow. It does not look for an entry of the same name; that is found
// only by the add. directory.number must be set already, since block checksums are checked against
// it.
dir_add_plan plan_dir_add(run_context& ctx, const ext2_inode& directory, std::string_view name,
                          uint32_t taken_through) {
    dir_change change = open_change(ctx, directory);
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
    load_all(change);
    return linear_dir::plan_add(change, name, taken_through);
}

// DIR_ADD takes the name from entry and ignores name; DIR_REMOVE uses name and ignores entry.
uint32_t modify_dir(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const std::string& name, const dir_entry_record& entry, uint16_t operation) {
    // A private copy: the caller's record may be the shared inode buffer.
    ext2_inode dir = directory;
    dir.number = directory_number;  // its blocks are signed for it
    dir_change change = open_change(ctx, dir);
    switch (operation) {
        case DIR_ADD:
            return add_entry(change, entry);
        case DIR_REMOVE:
            return remove_entry(change, name);
        default:
            return 0;
    }
}

void add_entries(run_context& ctx, uint32_t directory_number, std::span<const dir_entry_record> entries) {
    const uint32_t bs = ctx.volume.block_size;
    // Loads the inode again for each use, because a store in an earlier round can have changed its
    // size, map or flags.
    const auto current = [&] {
        const ext2_inode* loaded = load_inode(ctx, directory_number);
        if (loaded == nullptr) end_process(-1);
        ext2_inode directory = *loaded;
        directory.number = directory_number;
        return directory;
    };
    // Suppose A and C fit but B needs a new block. The first round places A, stops at B and writes
    // A's block; B then goes through modify_dir alone, and the second round opens the grown
    // directory and places C.
    size_t next = 0;
    while (next < entries.size()) {
        const ext2_inode directory = current();
        if (!inline_dir::is_inline(ctx, directory)) {
            dir_change change = open_change(ctx, directory);
            const bool indexed = indexed_dir::has_index(ctx, directory);
            std::vector<uint32_t> changed;
            for (; next < entries.size(); ++next) {
                const std::optional<uint32_t> block = place_in_room(change, entries[next], indexed);
                if (!block) break;
                // Several entries can land in one block, which is listed once and so written once.
                if (std::find(changed.begin(), changed.end(), *block) == changed.end()) changed.push_back(*block);
            }
            if (!changed.empty()) {
                // The inode goes first, as for a single entry.
                store_directory(ctx, directory_number, changed_directory(ctx, change.directory, indexed));
                // The blocks must be written before modify_dir runs below, as it reads the
                // directory from disk and would not see entries held only in this change. k * bs
                // stays within 32 bits for a block of the directory, since sizes above UINT32_MAX
                // are not opened.
                std::sort(changed.begin(), changed.end());
                for (const uint32_t k : changed) write_directory_block(ctx, change.directory, change.data, k * bs);
            }
            // Without this exit entries[next] below would lie past the end.
            if (next == entries.size()) break;
        }
        // This one needs more than the room there is: added alone, and the
        // directory read again for the rest.
        modify_dir(ctx, current(), directory_number, "", entries[next], DIR_ADD);
        ++next;
    }
}

}  // namespace xtls
