/*
 * Hands out the objects of a tree one by one, from a depth-first walk of a host directory or from
 * a tar archive, behind the same three calls. read_data belongs to the member that next gave last,
 * because each source keeps the state of its current member only. Failures are written to why_,
 * which is how a false from next is told apart from the plain end of the tree. rewind clears that
 * text along with the position and starts the sequence again.
 */
#include "commands/tree_source.h"

#include <algorithm>

#include "ext2/acl.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr size_t READ_PIECE = 256 * 1024;
constexpr uint64_t HOLE_ALIGN = 4096;

char member_type_of(host_node node) {
    switch (node) {
        case host_node::directory: return TAR_DIRECTORY;
        case host_node::symlink: return TAR_SYMLINK;
        case host_node::char_device: return TAR_CHAR_DEVICE;
        case host_node::block_device: return TAR_BLOCK_DEVICE;
        case host_node::fifo: return TAR_FIFO;
        case host_node::socket: return MEMBER_SOCKET;
        // Regular files come here; next turns host_node::none away before it asks for a type.
        default: return TAR_REGULAR;
    }
}

// Keeps an explicit stack of directory levels instead of recursing, so that next can return after
// each object and resume later. A directory is returned first and its names are pushed; the
// following calls drain the top level before going back to its parent. A top holding the directory
// a (with x in it) and the file b gives ".", "a", "a/x", "b".
class host_tree final : public tree_source {
public:
    host_tree(run_context& ctx, std::string root) : ctx_(ctx), root_(std::move(root)) {}

    bool next(archive_member& member) override {
        platform& plat = ctx_.plat;
        std::string rel, host;
        if (!started_) {
            started_ = true;
            rel = ".";
            host = root_;
        } else {
            // Levels with no names left are popped until one has a name to give. A root that is no
            // directory pushes no level, so the second call ends here at once.
            for (;;) {
                if (stack_.empty()) return false;
                level& top = stack_.back();
                if (top.next < top.names.size()) {
                    const std::string& name = top.names[top.next++];
                    // Children of the top get no "./" in front, which is the form tree_member_path
                    // gives for archives.
                    rel = top.rel == "." ? name : top.rel + "/" + name;
                    host = top.host + "/" + name;
                    break;
                }
                stack_.pop_back();
            }
        }
        host_object object;
        std::string reason = plat.tree_stat(host, object);
        if (reason.empty() && object.node == host_node::none) reason = "No such file or directory";
        if (!reason.empty()) return fail(host, reason);
        // The caller may pass the same member again, so nothing of the previous object may stay in
        // it.
        member = archive_member{};
        member.path = rel;
        member.type = member_type_of(object.node);
        member.mode = object.mode;
        member.uid = object.uid;
        member.gid = object.gid;
        member.mtime = object.mtime;
        member.atime = object.atime;
        member.has_atime = true;
        member.major = object.major;
        member.minor = object.minor;
        if (object.node == host_node::regular) member.size = object.size;
        // read_data takes no path; it works from these three values.
        current_ = host;
        current_size_ = member.size;
        current_sparse_ = object.sparse;
        // Directories are left out, as their link count also grows with their subdirectories. With
        // "a" and "b" sharing one inode, "a" is returned in full and "b" as a hard link to "a",
        // without attributes, which belong to the shared inode.
        if (object.node != host_node::directory && object.links > 1) {
            const auto [first, inserted] = links_.try_emplace({object.device, object.inode}, rel);
            if (!inserted) {
                member.type = TAR_HARD_LINK;
                member.link_target = first->second;
                member.size = 0;
                return true;
            }
        }
        if (object.node == host_node::symlink) {
            if (const std::string why = plat.tree_read_link(host, member.link_target); !why.empty()) return fail(host, why);
        }
        std::vector<host_attribute> attributes;
        if (const std::string why = plat.tree_read_attributes(host, attributes); !why.empty()) return fail(host, why);
        // ACLs become text, and one that cannot be decoded ends the walk instead of being dropped
        // silently. Other attributes are kept only from the three namespaces tested below; the
        // rest are skipped.
        for (host_attribute& a : attributes) {
            const bool access = a.name == "system.posix_acl_access";
            if (access || a.name == "system.posix_acl_default") {
                const std::optional<std::vector<acl_entry>> acl = acl_from_host(a.value);
                if (!acl) return fail(host, "its ACL cannot be read");
                (access ? member.acl_access : member.acl_default) = acl_to_text(*acl);
            } else if (a.name.starts_with("user.") || a.name.starts_with("trusted.") || a.name.starts_with("security.")) {
                member.xattrs.push_back(std::move(a));
            }
        }
        if (object.node == host_node::directory) {
            level l{rel, host, {}, 0};
            if (const std::string why = plat.tree_list(host, l.names); !why.empty()) return fail(host, why);
            // The same order on both passes, whatever order the host lists in.
            std::sort(l.names.begin(), l.names.end());
            stack_.push_back(std::move(l));
        }
        return true;
    }

    // A false from take stops the reading but leaves why_ as it was, while a failed open or read
    // sets it, so failed() tells the two apart.
    bool read_data(const tar_reader::sink& take) override {
        platform& plat = ctx_.plat;
        const int handle = plat.tree_open_file(current_);
        if (handle < 0) {
            fail(current_, "it cannot be opened");
            return false;
        }
        if (buffer_.empty()) buffer_.resize(READ_PIECE);
        // Read up to the size the walk saw (what grew since is not copied),
        // holes looked for only in a file that may have them.
        uint64_t position = 0;
        bool ok = true;
        while (position < current_size_) {
            if (current_sparse_) {
                position = plat.skip_hole(handle, position, HOLE_ALIGN);
                // The file ends in a hole: take is not called for it, and the size in the member
                // is what accounts for it.
                if (position >= current_size_) break;
            }
            // Limiting the request to the rest keeps growth out: with full reads, 600 KiB arrive
            // as 256, 256 and 88 KiB.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), current_size_ - position));
            const long n = plat.read_file(handle, buffer_.data(), want);
            if (n < 0) {
                // fail returns false. Leaving by break, not return, lets the handle be closed
                // below.
                ok = fail(current_, "it cannot be read");
                break;
            }
            // The file ended before the size the walk saw; this still counts as success, with less
            // data passed to take.
            if (n == 0) break;
            if (!take(position, buffer_.data(), static_cast<size_t>(n))) {
                ok = false;
                break;
            }
            position += static_cast<uint64_t>(n);
        }
        plat.close_file(handle);
        return ok;
    }

    bool rewind() override {
        started_ = false;
        stack_.clear();
        // If the links stayed, the first path of a linked object would find itself in the second
        // pass and be returned as a hard link to itself.
        links_.clear();
        why_.clear();
        return true;
    }

private:
    struct level {
        std::string rel, host;
        std::vector<std::string> names;
        size_t next = 0;
    };
    // The constant false lets callers record the reason and return in one statement.
    bool fail(const std::string& host, const std::string& reason) {
        why_ = "'" + host + "': " + reason;
        return false;
    }

    run_context& ctx_;
    std::string root_;
    bool started_ = false;
    std::vector<level> stack_;
    std::string current_;
    uint64_t current_size_ = 0;
    bool current_sparse_ = false;
    // One buffer for every file's data.
    std::vector<uint8_t> buffer_;
    // Hard links: the first path of each object seen with more than one link.
    std::map<std::pair<uint64_t, uint64_t>, std::string> links_;
};

// Wraps a tar_reader whose callback reads through this object's handle_. The callback holds this,
// so the object must stay at its address while the reader lives.
class archive_tree final : public tree_source {
public:
    archive_tree(run_context& ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}
    ~archive_tree() override { close(); }
    archive_tree(const archive_tree&) = delete;
    archive_tree& operator=(const archive_tree&) = delete;

    bool open() {
        // Closing first lets rewind use open as well. If opening fails, reader_ stays empty and
        // next returns false with the reason already in why_.
        close();
        handle_ = ctx_.plat.open_for_reading(path_);
        if (handle_ < 0) {
            why_ = "'" + path_ + "': it cannot be opened";
            return false;
        }
        reader_ = std::make_unique<tar_reader>(
            [this](uint8_t* buffer, size_t length) { return ctx_.plat.read_file(handle_, buffer, length); });
        return true;
    }

    bool next(archive_member& member) override {
        if (!reader_) return false;
        switch (reader_->next(member)) {
            case tar_reader::status::end:
                return false;
            case tar_reader::status::damaged:
                why_ = "'" + path_ + "': " + reader_->why();
                return false;
            case tar_reader::status::member:
                break;
        }
        const std::optional<std::string> path = tree_member_path(member.path);
        std::optional<std::string> target = member.link_target;
        // A hard link's target names another member, so it is normalized the same way to match
        // that member's path. A symbolic link's target is kept as written.
        if (member.type == TAR_HARD_LINK) target = tree_member_path(member.link_target);
        if (!path || !target) {
            // If path has a value, the target was the one refused, so the message names that one.
            why_ = "'" + path_ + "': the member '" + (path ? member.link_target : member.path) +
                   "' would be put outside the tree";
            return false;
        }
        member.path = *path;
        member.link_target = *target;
        return true;
    }

    bool read_data(const tar_reader::sink& take) override {
        if (reader_->read_data(take)) return true;
        // An empty reason from the reader leaves why_ untouched. next must have succeeded before
        // this call, since reader_ is used unchecked.
        if (!reader_->why().empty()) why_ = "'" + path_ + "': " + reader_->why();
        return false;
    }

    bool rewind() override {
        why_.clear();
        return open();
    }

private:
    void close() {
        if (handle_ >= 0) ctx_.plat.close_file(handle_);
        handle_ = -1;
        reader_.reset();
    }

    run_context& ctx_;
    std::string path_;
    int handle_ = -1;
    std::unique_ptr<tar_reader> reader_;
};

}  // namespace

// Rebuilds the path from its components: "/x/./y//z/" becomes "x/y/z". Any ".." is refused, even
// in "a/../b", which would stay inside. When no component remains, as for "/" or "./", the result
// is ".".
std::optional<std::string> tree_member_path(const std::string& path) {
    std::string out;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out.empty() ? std::string(".") : out;
}

std::unique_ptr<tree_source> open_host_tree(run_context& ctx, const std::string& root) {
    return std::make_unique<host_tree>(ctx, root);
}

std::unique_ptr<tree_source> open_archive_tree(run_context& ctx, const std::string& path) {
    auto source = std::make_unique<archive_tree>(ctx, path);
    // The result is not needed here: after a failed open the first next returns false and failed()
    // is true.
    source->open();
    return source;
}

}  // namespace xtls
