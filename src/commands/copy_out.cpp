// The read command: copies Linux files out to DOS files or to standard
// output, one file or every match of a wildcard last component.
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/progress.h"
#include "dir/link_target.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "disk/dos_box.h"
#include "ext2/block_map.h"
#include "ext2/inode_table.h"
#include "run_context.h"

namespace xtls {

namespace {

struct match {
    uint32_t inode;
    std::string name;
};

// The entries to copy: the one path resolution found first, then every
// further match of the search it left open. They are taken all at once and
// the search released, because following a symbolic link among them starts
// a new search.
struct matches {
    std::vector<match> entries;
    // The last component was a wildcard: every entry, the first included,
    // is a search match that path resolution has not checked or followed.
    bool wildcard = false;
};

matches collect_matches(run_context& ctx, uint32_t first) {
    matches found{{{first, ctx.settings.matched_name}}, pattern_has_wildcard(ctx.search.pattern)};
    std::string& name = ctx.settings.matched_name;
    while (const uint32_t n = search_dir(ctx, nullptr, nullptr, name, SEARCH_NEXT)) {
        // A directory's own entries are never copied as further matches.
        if (name == "." || name == "..") continue;
        found.entries.push_back({n, name});
    }
    search_dir(ctx, nullptr, nullptr, name, SEARCH_RELEASE);
    return found;
}

// The directory part of a Linux path, ending in "/".
std::string directory_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

// A name that cannot stand for a file of its own: it would name another
// place, or a directory, on either side.
bool unusable_name(const std::string& name) {
    return name == "." || name == ".." || name.find('/') != std::string::npos;
}

ext2_inode* load_or_end(run_context& ctx, uint32_t n) {
    ext2_inode* inode = load_inode(ctx, n);
    if (!inode) {
        say(ctx, "Inode Error\n");
        end_process(-1);
    }
    return inode;
}

// Resolves a symbolic link found as a wildcard match (entry_path: the
// link's own path) to the inode it leads to, whatever its type: the type
// checks are the caller's, so that a link to a directory is passed over
// instead of ending the run. The link's target takes the place of its name;
// the entry's name is never searched again, as it may itself hold wildcard
// characters. Returns the record of the inode it leads to.
const ext2_inode* follow_link(run_context& ctx, std::string entry_path, const ext2_inode& first_link) {
    run_settings& s = ctx.settings;
    const int16_t mode = s.operating_mode;
    const int16_t action = s.write_action;
    ext2_inode link = first_link;
    for (int followed = 0;; ++followed) {
        if (followed == MAX_LINKS_FOLLOWED) {
            say(ctx, "Too many levels of symbolic links\n");
            end_process(-1);
        }
        const std::optional<std::string> target = read_link_target(ctx, link);
        if (!target) {
            const std::string name = entry_path.substr(entry_path.rfind('/') + 1);
            say(ctx, "Symbolic link '%s' is damaged, cannot be processed.\n", name.c_str());
            end_process(-1);
        }
        say(ctx, "SYMLINK found -> %s\n", target->c_str());
        std::string path = rewrite_link_path(entry_path, *target);
        std::string found;
        // Resolved as the change command does: links followed, no type checks.
        s.operating_mode = MODE_WRITE;
        s.write_action = WRITE_CHANGE;
        const uint32_t n = resolve_path(ctx, path, found);
        s.operating_mode = mode;
        s.write_action = action;
        search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE);
        if (n == 0) {
            say(ctx, "Linux Path Invalid\n");
            end_process(-1);
        }
        const ext2_inode* inode = load_or_end(ctx, n);
        // Still a link only when the target ends in a wildcard whose first
        // match is one: that match is followed in turn.
        if (inode_type(*inode) != S_LNK) return inode;
        link = *inode;
        entry_path = directory_part(path) + found;
    }
}

// A wildcard match gets the checks that path resolution gives a named file:
// links are followed, directories and devices are passed over with their
// message. Returns the inode to copy, or nullptr to pass the entry over.
const ext2_inode* take_match(run_context& ctx, const match& m) {
    const std::string entry_path = directory_part(ctx.settings.path_copy) + m.name;
    const ext2_inode* inode = load_or_end(ctx, m.inode);
    if (inode_type(*inode) == S_LNK) inode = follow_link(ctx, entry_path, *inode);
    const uint16_t type = inode_type(*inode);
    if (type == S_DIR) {
        say(ctx, "%s is a directory, cannot be read or deleted\n", entry_path.c_str());
        return nullptr;
    }
    if (type == S_BLK || type == S_CHR) {
        say(ctx, "%s is a block or character device, cannot be read or deleted\n",
            entry_path.c_str());
        return nullptr;
    }
    return inode;
}

[[noreturn]] void end_copy(run_context& ctx, int handle, int status) {
    if (handle > 2) ctx.plat.close_file(handle);
    end_process(status);
}

// The output for the current file: standard output, or the DOS file named by
// target_name, created or truncated after the overwrite question.
int open_output(run_context& ctx) {
    const run_settings& s = ctx.settings;
    if (s.target_name == "STDOUT") return DOS_STDOUT;
    if (!s.quiet && ctx.plat.file_exists(s.target_name)) {
        say(ctx, "File '%s' exists, overwrite? [Y/N]  ", s.target_name.c_str());
        const int answer = ctx.plat.read_answer();
        if (answer != 'y' && answer != 'Y') {
            say(ctx, "Could not copy file '%s' to '%s'\n", s.path_copy.c_str(),
                s.target_name.c_str());
            end_process(-1);
        }
    }
    const int handle = create_dos_file(ctx, s.target_name);
    if (handle == -1) {
        say(ctx, "Problem opening second argument file (DOS file) %s %s\n", s.path_copy.c_str(),
            s.target_name.c_str());
        end_process(-1);
    }
    return handle;
}

// The output took `written` bytes of `length` (none when it failed
// outright): the run ends with the disk-full message.
[[noreturn]] void end_short_write(run_context& ctx, int handle, long written, uint64_t length) {
    const uint32_t count = written < 0 ? 0 : static_cast<uint32_t>(written);
    say(ctx,
        "Error Writing DOS File %s  written %lu Byte  should write %lu Byte - Probably "
        "disk full\n",
        ctx.settings.target_name.c_str(), static_cast<unsigned long>(count),
        static_cast<unsigned long>(static_cast<uint32_t>(length)));
    end_copy(ctx, handle, -1);
}

// Writes one piece to the output with one write.
void write_piece(run_context& ctx, int handle, const uint8_t* data, uint64_t length) {
    const long written = ctx.plat.write_file(handle, data, static_cast<size_t>(length));
    if (written != static_cast<long>(length)) end_short_write(ctx, handle, written, length);
}

// A hole of the Linux file becomes a hole of the DOS file: its bytes are
// passed over, not written. Where the output cannot be passed over (a pipe,
// a device) they are written as zeros, from the buffer.
void pass_hole(run_context& ctx, int handle, uint64_t length, std::vector<uint8_t>& buffer) {
    if (ctx.plat.skip_in_file(handle, length)) return;
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    for (uint64_t left = length; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, buffer.size());
        write_piece(ctx, handle, buffer.data(), n);
        left -= n;
    }
}

// Streams one file to the output in pieces of up to 48 blocks, each piece
// handed over with one write straight from the buffer read_inode filled.
// A DOS file keeps the holes of the Linux file (holes and unwritten
// extents), its size set at the end; standard output gets their zeros.
void copy_file(run_context& ctx, const ext2_inode& record, std::vector<uint8_t>& copy_buffer) {
    const int handle = open_output(ctx);
    const bool keep_holes = handle != DOS_STDOUT;
    const int mode = keep_holes ? READ_DATA : READ_KEEP;
    const uint64_t size = inode_size(ctx, record);
    copy_progress progress(ctx, size, handle == DOS_STDOUT);
    const uint32_t length = static_cast<uint32_t>(copy_buffer.size());
    int64_t piece = read_inode(ctx, &record, copy_buffer.data(), length, mode);
    if (piece == -1) {
        say(ctx, "Error Reading Inode\n");
        end_copy(ctx, handle, -1);
    }
    bool ends_in_hole = false;
    for (;;) {
        // Standard output gets every piece, an empty file's too.
        if (piece > 0 || !keep_holes) {
            write_piece(ctx, handle, copy_buffer.data(), static_cast<uint64_t>(piece));
            ends_in_hole = false;
        }
        progress.advance(static_cast<uint64_t>(piece));
        const uint64_t hole = keep_holes ? skip_stream_hole(ctx) : 0;
        if (hole > 0) {
            pass_hole(ctx, handle, hole, copy_buffer);
            progress.advance(hole);
            ends_in_hole = true;
        }
        piece = read_inode(ctx, nullptr, copy_buffer.data(), length, mode);
        if (piece == -1) {
            say(ctx, "Error Reading 2\n");
            end_copy(ctx, handle, -1);
        }
        if (piece == 0 && hole == 0) break;
    }
    // A hole at the end is passed over: the size makes it part of the file.
    if (ends_in_hole && !ctx.plat.set_file_size(handle, size)) end_short_write(ctx, handle, 0, size);
    if (handle > 2) ctx.plat.close_file(handle);
    read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE);
}

}  // namespace

int copy_out(run_context& ctx, uint32_t inode_number) {
    if (ctx.settings.recursive) return copy_tree_out(ctx, inode_number);
    std::vector<uint8_t> copy_buffer;
    try {
        copy_buffer.resize(static_cast<size_t>(RUN_BLOCKS) * ctx.volume.block_size);
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory allocation error in xtcat\n");
        end_process(-1);
    }
    run_settings& s = ctx.settings;
    const matches found = collect_matches(ctx, inode_number);
    size_t copied = 0;
    for (size_t i = 0; i < found.entries.size(); ++i) {
        const match& m = found.entries[i];
        s.matched_name = m.name;
        // Every match of a wildcard, the first one too, is checked here;
        // a file the path named was checked by path resolution.
        const bool search_match = found.wildcard || i > 0;
        // Damaged or hostile entry names never become file names or paths.
        if ((s.same_name || search_match) && unusable_name(m.name)) {
            say(ctx, "Cannot use the Linux name '%s' as a file name, not copied\n", m.name.c_str());
            continue;
        }
        // A file copied under its Linux name needs a name the host can hold.
        if (s.same_name) {
            if (const std::string rule = ctx.plat.unholdable_name(m.name); !rule.empty()) {
                say(ctx, "Cannot copy '%s' under that name: %s, not copied\n", m.name.c_str(), rule.c_str());
                continue;
            }
        }
        const ext2_inode* inode = search_match ? take_match(ctx, m) : load_or_end(ctx, m.inode);
        if (!inode) continue;
        const ext2_inode record = *inode;
        if (s.same_name) s.target_name = m.name;
        copy_file(ctx, record, copy_buffer);
        ++copied;
    }
    // Matches passed over beside copied files are no failure; a run in
    // which every match was passed over copied nothing and says so.
    return copied > 0 ? 0 : -1;
}

}  // namespace xtls
