// The objects of a tree to copy in, one after another, each directory
// before what it holds: from a host directory (read through the platform)
// or from a tar archive (a file, or a pipe read to its end first). Both read
// the same way, so that the copy plans the whole tree in a first pass and
// copies it in a second one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/pax_writer.h"
#include "archive/tar_reader.h"

namespace xtls {

struct run_context;

// A member's path as it is copied in: relative, "." the tree's top, no
// "." or empty components, a leading "/" or "./" taken off. Nothing for a
// path that would leave the tree ("..") or names nothing.
std::optional<std::string> tree_member_path(const std::string& path);

class tree_source {
public:
    virtual ~tree_source() = default;
    // The next object (paths as tree_member_path gives them; a hard link's
    // target too), or false at the end or when the source failed (why()
    // then says what, and failed() is true).
    virtual bool next(archive_member& member) = 0;
    // The current regular file's data up to the size next gave (what it
    // grew by since is not read), each stretch at its offset (holes passed
    // over). False when reading failed (why()).
    virtual bool read_data(const tar_reader::sink& take) = 0;
    // Back to the first object, for the second pass.
    virtual bool rewind() = 0;
    const std::string& why() const { return why_; }
    bool failed() const { return !why_.empty(); }

protected:
    std::string why_;
};

// A host directory (or a single object), its symbolic links kept as links.
// Objects sharing a device and inode after the first become hard links to
// it; ACLs are given in text form, the other attributes by whole name.
std::unique_ptr<tree_source> open_host_tree(run_context& ctx, const std::string& root);
// A tar archive by name; a pipe or device is read to its end first by the
// platform, so that it can be read twice.
std::unique_ptr<tree_source> open_archive_tree(run_context& ctx, const std::string& path);

}  // namespace xtls
