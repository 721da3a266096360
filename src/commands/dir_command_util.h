// What the directory commands (xtmkdir, xtrmdir, xtmv, xtrm -r) share: the
// names they refuse, the room a change needs, and the batches of changes
// between two ordering points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xtls {

struct run_context;

// The longest name an entry holds.
constexpr size_t ENTRY_NAME_MAX = 255;

// Why a name cannot be given to a new entry: "." and "..", a name over
// 255 bytes, a name holding "/"; nullptr when it can.
const char* refused_entry_name(const std::string& name);

// Whether the volume has that many free inodes and blocks (the counts).
bool volume_has_room(const run_context& ctx, uint64_t inodes, uint64_t blocks);

// Ordering point of a directory command: what was written reaches the
// disk before what follows; a failed flush ends the run after a message.
void flush_or_end(run_context& ctx);

// Whether one more change of about `blocks` metadata blocks fits the open
// transaction (always, without a journal).
bool batch_has_room(const run_context& ctx, uint64_t blocks);

// A directory's path for messages: "/" and its names.
std::string shown_path(const std::string& path);

// An entry a path names: its directory, name and inode, and the path the
// messages and the question name it by.
struct named_entry {
    uint32_t directory = 0;
    std::string name;
    uint32_t inode = 0;
    std::string path;
};

enum class naming : uint8_t {
    found,          // one entry or more
    missing,        // no such entry (a pattern: no match), or its directory missing
    not_directory,  // a name on the way is no directory
    failed,         // a message said why
    root,           // the path is the root itself: no entry names it
    dot,            // the last name is "."
    dot_dot,        // the last name is ".."
};

// The entries a command that removes or moves entries takes from path, its
// last part a pattern or a plain name (never followed when it is a link);
// the root, "." and ".." are never taken (root, dot, dot_dot). The
// directory part is walked name by name, links followed.
naming entries_named(run_context& ctx, const std::string& path, std::vector<named_entry>& out);

// The words for missing and not_directory, as the host's commands say them.
const char* naming_reason(naming result);

}  // namespace xtls
