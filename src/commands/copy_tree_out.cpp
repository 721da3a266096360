// xtcat -r: a whole tree copied out, to a host directory or as a pax
// archive on standard output, with nothing of it lost: directories, files
// with their holes, symbolic links, hard links kept as links, devices, FIFOs
// and sockets, owners, modes, times to the nanosecond, extended attributes
// and ACLs.
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/pax_writer.h"
#include "commands/commands.h"
#include "commands/progress.h"
#include "dir/dir_block.h"
#include "dir/link_target.h"
#include "dir/match_name.h"
#include "dir/read_directory.h"
#include "dir/search_dir.h"
#include "ext2/acl.h"
#include "ext2/block_map.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/xattr.h"
#include "run_context.h"

namespace xtls {

namespace {

// Archive bytes are handed to standard output in pieces of this size.
constexpr size_t ARCHIVE_PIECE = 1u << 20;

// The extra time fields: two more bits of seconds (the epoch) and the
// nanoseconds, behind i_extra_isize.
constexpr uint32_t I_MTIME_EXTRA = 136;
constexpr uint32_t I_ATIME_EXTRA = 140;

host_time inode_time(const ext2_inode& inode, uint32_t seconds, uint32_t extra_offset) {
    const uint32_t extra = inode_extra_le32(inode, extra_offset);
    return {static_cast<int64_t>(static_cast<int32_t>(seconds)) + (static_cast<int64_t>(extra & 3) << 32), extra >> 2};
}

// A device's numbers: the old 16-bit form in i_block[0], else the new
// 32-bit one in i_block[1] (minor's low byte, major, minor's high bits).
void device_numbers(const ext2_inode& inode, uint32_t& major, uint32_t& minor) {
    if (inode.i_block[0] != 0) {
        major = (inode.i_block[0] >> 8) & 0xFF;
        minor = inode.i_block[0] & 0xFF;
        return;
    }
    const uint32_t d = inode.i_block[1];
    major = (d & 0xFFF00) >> 8;
    minor = (d & 0xFF) | ((d >> 12) & 0xFFF00);
}

host_node node_of(uint16_t type) {
    switch (type) {
        case S_REG: return host_node::regular;
        case S_DIR: return host_node::directory;
        case S_LNK: return host_node::symlink;
        case S_CHR: return host_node::char_device;
        case S_BLK: return host_node::block_device;
        case S_FIFO: return host_node::fifo;
        case S_SOCK: return host_node::socket;
        default: return host_node::none;
    }
}

char tar_type_of(uint16_t type) {
    switch (type) {
        case S_DIR: return TAR_DIRECTORY;
        case S_LNK: return TAR_SYMLINK;
        case S_CHR: return TAR_CHAR_DEVICE;
        case S_BLK: return TAR_BLOCK_DEVICE;
        case S_FIFO: return TAR_FIFO;
        default: return TAR_REGULAR;
    }
}

// An object's attributes as the host and archives take them: the plain
// ones by whole name, the two ACLs apart.
struct object_attributes {
    std::vector<host_attribute> plain;
    std::vector<acl_entry> access, defaults;
    bool has_access = false, has_defaults = false;
};

struct entry {
    uint32_t inode;
    std::string name;
};

class tree_copy {
public:
    tree_copy(run_context& ctx, bool to_archive) : ctx_(ctx), to_archive_(to_archive) {
        try {
            buffer_.resize(static_cast<size_t>(RUN_BLOCKS) * ctx.volume.block_size);
        } catch (const std::bad_alloc&) {
            say(ctx, "Memory allocation error in xtcat\n");
            end_process(-1);
        }
    }

    // The object `number`: Linux path `linux_path`, copied to `destination`
    // (a host path, or the member's name in the archive). In a directory
    // this run made (`fresh`) nothing can be in the way.
    void copy(uint32_t number, const std::string& linux_path, const std::string& destination, bool fresh = false);
    void finish_archive();
    // On a terminal: the tree counted first (objects, and the bytes of its
    // files, each hard-linked one once), so that progress shows totals.
    void start_progress(const std::vector<uint32_t>& tops);
    bool failed() const { return failures_ > 0; }
    void note_failure() { ++failures_; }

private:
    ext2_inode load(uint32_t number, const std::string& linux_path, bool& ok);
    object_attributes attributes_of(const ext2_inode& inode, const std::string& linux_path);
    void copy_directory(const ext2_inode& inode, const std::string& linux_path, const std::string& destination,
                        const object_attributes& attributes, bool fresh);
    void copy_contents(const ext2_inode& inode, const std::string& destination, int handle, archive_member* member);
    std::vector<data_run> data_runs(const ext2_inode& inode, uint64_t size);
    // Host side.
    bool make_room(const std::string& destination, bool directory, bool fresh);
    void apply_metadata(const ext2_inode& inode, const std::string& destination, const object_attributes& attributes);
    void cannot(const std::string& what, const std::string& destination, const std::string& reason);
    // Archive side.
    archive_member member_of(const ext2_inode& inode, const std::string& name, const object_attributes& attributes);
    void emit(const uint8_t* data, size_t length);
    void emit_zeros(size_t length);

    run_context& ctx_;
    bool to_archive_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> out_;
    // Hard links: an inode with more than one link, by number: where its
    // first copy went.
    std::unordered_map<uint32_t, std::string> first_copy_;
    // The directories from the top down to the one being copied: a
    // directory met again inside itself is a loop of a damaged volume.
    std::vector<uint32_t> open_directories_;
    int failures_ = 0;
    std::unique_ptr<copy_progress> progress_;
};

void tree_copy::start_progress(const std::vector<uint32_t>& tops) {
    if (ctx_.settings.quiet != 0 || !ctx_.plat.progress_possible(to_archive_)) return;
    uint64_t objects = 0, bytes = 0;
    std::unordered_map<uint32_t, bool> counted;
    std::vector<uint32_t> directories;
    const auto count = [&](uint32_t n) {
        const ext2_inode* loaded = load_inode(ctx_, n);
        if (!loaded) return;
        ++objects;
        const uint16_t type = inode_type(*loaded);
        if (type == S_DIR) {
            if (directories.size() < (1u << 20)) directories.push_back(n);
        } else if (type == S_REG && (loaded->i_links_count < 2 || counted.emplace(n, true).second)) {
            bytes += inode_size(ctx_, *loaded);
        }
    };
    for (const uint32_t top : tops) count(top);
    // Each directory once, whatever a damaged volume's entries claim.
    std::unordered_map<uint32_t, bool> seen;
    while (!directories.empty()) {
        const uint32_t n = directories.back();
        directories.pop_back();
        if (!seen.emplace(n, true).second) continue;
        const ext2_inode* loaded = load_inode(ctx_, n);
        if (!loaded) continue;
        const ext2_inode directory = *loaded;
        const std::vector<uint8_t> data = read_directory(ctx_, directory, search_read_messages());
        std::vector<uint32_t> children;
        walk_dir_entries(dir_layout_of(ctx_.volume), data, [&](const dir_entry_view& e) {
            if (e.in_use() && e.name != "." && e.name != "..") children.push_back(e.inode);
            return true;
        });
        for (const uint32_t c : children) count(c);
    }
    progress_ = std::make_unique<copy_progress>(ctx_, bytes, objects, to_archive_);
}

void tree_copy::cannot(const std::string& what, const std::string& destination, const std::string& reason) {
    say(ctx_, "Cannot %s '%s': %s\n", what.c_str(), destination.c_str(), reason.c_str());
    ++failures_;
}

ext2_inode tree_copy::load(uint32_t number, const std::string& linux_path, bool& ok) {
    const ext2_inode* loaded = load_inode(ctx_, number);
    ok = loaded != nullptr;
    if (!ok) {
        say(ctx_, "%s: Inode Error\n", linux_path.c_str());
        ++failures_;
        return {};
    }
    return *loaded;
}

object_attributes tree_copy::attributes_of(const ext2_inode& inode, const std::string& linux_path) {
    object_attributes out;
    std::vector<xattr> stored;
    if (!read_xattrs(ctx_, inode, stored)) {
        say(ctx_, "%s: extended attributes not copied\n", linux_path.c_str());
        ++failures_;
        return out;
    }
    for (const xattr& a : stored) {
        if (a.index == XATTR_INDEX_POSIX_ACL_ACCESS || a.index == XATTR_INDEX_POSIX_ACL_DEFAULT) {
            const std::optional<std::vector<acl_entry>> acl = acl_from_disk(a.value);
            if (!acl) {
                say(ctx_, "%s: its ACL is damaged, not copied\n", linux_path.c_str());
                ++failures_;
                continue;
            }
            const bool access = a.index == XATTR_INDEX_POSIX_ACL_ACCESS;
            (access ? out.access : out.defaults) = *acl;
            (access ? out.has_access : out.has_defaults) = true;
            continue;
        }
        // user., trusted. and security. names travel; system. ones belong
        // to the volume that made them.
        if (a.index != XATTR_INDEX_USER && a.index != XATTR_INDEX_TRUSTED && a.index != XATTR_INDEX_SECURITY) continue;
        out.plain.push_back({*xattr_full_name(a), a.value});
    }
    return out;
}

// Where the file holds data, in bytes: its mapped blocks, the last cut at
// the size. Inline files hold data throughout.
std::vector<data_run> tree_copy::data_runs(const ext2_inode& inode, uint64_t size) {
    const map_kind kind = file_map_kind(ctx_, inode);
    if (kind != map_kind::indirect && kind != map_kind::extents) {
        if (size == 0) return {};
        return {{0, size}};
    }
    const uint64_t bs = ctx_.volume.block_size;
    std::vector<data_run> runs;
    uint64_t logical = 0;
    for (std::optional<uint32_t> block = block_list(ctx_, &inode); block; block = block_list(ctx_, nullptr), ++logical) {
        if (*block == 0) continue;
        const uint64_t start = logical * bs;
        if (start >= size) break;
        const uint64_t length = std::min(bs, size - start);
        if (!runs.empty() && runs.back().offset + runs.back().length == start) {
            runs.back().length += length;
        } else {
            runs.push_back({start, length});
        }
    }
    return runs;
}

// The file's bytes in its data runs: to the host file open on handle at
// their places, or into the archive one after another.
void tree_copy::copy_contents(const ext2_inode& inode, const std::string& destination, int handle,
                              archive_member* member) {
    const std::vector<data_run> runs = member ? member->runs : data_runs(inode, inode_size(ctx_, inode));
    const uint32_t length = static_cast<uint32_t>(buffer_.size());
    uint64_t position = 0;
    size_t next_run = 0;
    uint64_t emitted = 0;
    bool reading_failed = false;
    for (int64_t piece = read_inode(ctx_, &inode, buffer_.data(), length, READ_KEEP); piece != 0;
         piece = read_inode(ctx_, nullptr, buffer_.data(), length, READ_KEEP)) {
        if (piece < 0) {
            reading_failed = true;
            break;
        }
        const uint64_t end = position + static_cast<uint64_t>(piece);
        if (progress_) progress_->advance(static_cast<uint64_t>(piece));
        while (next_run < runs.size() && runs[next_run].offset < end) {
            const data_run& r = runs[next_run];
            const uint64_t from = std::max(r.offset, position);
            const uint64_t to = std::min(r.offset + r.length, end);
            if (from < to) {
                const uint8_t* data = buffer_.data() + (from - position);
                if (member) {
                    emit(data, static_cast<size_t>(to - from));
                    emitted += to - from;
                } else if (const std::string why = ctx_.plat.tree_write_at(handle, from, data, static_cast<size_t>(to - from));
                           !why.empty()) {
                    cannot("write", destination, why);
                    read_inode(ctx_, nullptr, nullptr, 0, READ_RELEASE);
                    return;
                }
            }
            if (r.offset + r.length > end) break;  // the run goes on in the next piece
            ++next_run;
        }
        position = end;
    }
    read_inode(ctx_, nullptr, nullptr, 0, READ_RELEASE);
    if (reading_failed) {
        say(ctx_, "Error Reading Inode\n");
        ++failures_;
    }
    if (member) {
        // An archive member's size is promised in its header: a short read
        // is made up with zeros so that the archive stays whole.
        const uint64_t promised = pax_data_size(*member);
        if (emitted < promised) emit_zeros(static_cast<size_t>(promised - emitted));
        emit_zeros(tar_padding(promised));
    }
}

bool tree_copy::make_room(const std::string& destination, bool directory, bool fresh) {
    if (fresh) return true;
    host_object existing;
    if (const std::string why = ctx_.plat.tree_stat(destination, existing); !why.empty()) {
        cannot("make", destination, why);
        return false;
    }
    if (existing.node == host_node::none) return true;
    if (existing.node == host_node::directory) {
        if (directory) return true;  // merged into
        cannot("make", destination, "a directory is in the way");
        return false;
    }
    // Anything else in the way is replaced, as tar replaces it.
    if (const std::string why = ctx_.plat.tree_remove(destination); !why.empty()) {
        cannot("make", destination, why);
        return false;
    }
    return true;
}

// Owner, mode, attributes and ACLs, times last: a change of owner may
// clear set-user-ID, and every other change moves the times.
void tree_copy::apply_metadata(const ext2_inode& inode, const std::string& destination,
                               const object_attributes& attributes) {
    platform& plat = ctx_.plat;
    const bool link = inode_type(inode) == S_LNK;
    if (plat.tree_owners_settable()) {
        if (const std::string why = plat.tree_set_owner(destination, inode_uid(inode), inode_gid(inode)); !why.empty())
            cannot("set the owner of", destination, why);
    }
    if (!link) {
        if (const std::string why = plat.tree_set_mode(destination, inode.i_mode & 07777); !why.empty())
            cannot("set the mode of", destination, why);
    }
    for (const host_attribute& a : attributes.plain) {
        if (const std::string why = plat.tree_set_attribute(destination, a); !why.empty())
            cannot("set the attribute " + a.name + " of", destination, why);
    }
    if (attributes.has_access) {
        if (const std::string why = plat.tree_set_attribute(destination, {"system.posix_acl_access", acl_to_host(attributes.access)});
            !why.empty())
            cannot("set the ACL of", destination, why);
    }
    if (attributes.has_defaults) {
        if (const std::string why =
                plat.tree_set_attribute(destination, {"system.posix_acl_default", acl_to_host(attributes.defaults)});
            !why.empty())
            cannot("set the default ACL of", destination, why);
    }
    const host_time atime = inode_time(inode, inode.i_atime, I_ATIME_EXTRA);
    const host_time mtime = inode_time(inode, inode.i_mtime, I_MTIME_EXTRA);
    if (const std::string why = plat.tree_set_times(destination, atime, mtime); !why.empty())
        cannot("set the times of", destination, why);
}

archive_member tree_copy::member_of(const ext2_inode& inode, const std::string& name,
                                    const object_attributes& attributes) {
    archive_member m;
    m.path = name;
    m.type = tar_type_of(inode_type(inode));
    m.mode = inode.i_mode & 07777;
    m.uid = inode_uid(inode);
    m.gid = inode_gid(inode);
    m.mtime = inode_time(inode, inode.i_mtime, I_MTIME_EXTRA);
    m.atime = inode_time(inode, inode.i_atime, I_ATIME_EXTRA);
    m.ctime = inode_time(inode, inode.i_ctime, I_CTIME_EXTRA);
    m.has_atime = m.has_ctime = true;
    m.xattrs = attributes.plain;
    if (attributes.has_access) m.acl_access = acl_to_text(attributes.access);
    if (attributes.has_defaults) m.acl_default = acl_to_text(attributes.defaults);
    return m;
}

void tree_copy::emit(const uint8_t* data, size_t length) {
    out_.insert(out_.end(), data, data + length);
    if (out_.size() < ARCHIVE_PIECE) return;
    const long written = ctx_.plat.write_file(DOS_STDOUT, out_.data(), out_.size());
    if (written != static_cast<long>(out_.size())) {
        say(ctx_, "Error writing the archive to standard output\n");
        end_process(-1);
    }
    out_.clear();
}

void tree_copy::emit_zeros(size_t length) {
    static const uint8_t zeros[TAR_RECORD] = {};
    while (length > 0) {
        const size_t n = std::min(length, sizeof zeros);
        emit(zeros, n);
        length -= n;
    }
}

void tree_copy::finish_archive() {
    emit_zeros(2 * TAR_RECORD);  // the end of the archive
    if (out_.empty()) return;
    const long written = ctx_.plat.write_file(DOS_STDOUT, out_.data(), out_.size());
    if (written != static_cast<long>(out_.size())) {
        say(ctx_, "Error writing the archive to standard output\n");
        end_process(-1);
    }
    out_.clear();
}

void tree_copy::copy_directory(const ext2_inode& inode, const std::string& linux_path, const std::string& destination,
                               const object_attributes& attributes, bool fresh) {
    for (const uint32_t open : open_directories_) {
        if (open == inode.number) {
            say(ctx_, "%s: directory inside itself (volume damaged), not copied\n", linux_path.c_str());
            ++failures_;
            return;
        }
    }
    if (to_archive_) {
        const std::vector<uint8_t> headers = pax_member_headers(member_of(inode, destination, attributes));
        emit(headers.data(), headers.size());
    } else {
        if (!make_room(destination, true, fresh)) return;
        host_object existing;
        if (!fresh) ctx_.plat.tree_stat(destination, existing);
        if (existing.node == host_node::none) {
            // Made open to its owner: its own mode could keep the contents out.
            if (const std::string why = ctx_.plat.tree_make(destination, host_node::directory, 0700, 0, 0); !why.empty()) {
                cannot("make", destination, why);
                return;
            }
        }
        // Made here, or merged into.
        fresh = existing.node == host_node::none;
    }
    // The entries are taken whole and the directory's data let go before
    // the first child is copied.
    std::vector<entry> entries;
    {
        const std::vector<uint8_t> data = read_directory(ctx_, inode, search_read_messages());
        walk_dir_entries(dir_layout_of(ctx_.volume), data, [&](const dir_entry_view& e) {
            if (e.in_use() && e.name != "." && e.name != "..") entries.push_back({e.inode, std::string(e.name)});
            return true;
        });
    }
    open_directories_.push_back(inode.number);
    const std::string separator = linux_path.ends_with("/") ? "" : "/";
    for (const entry& e : entries) {
        if (e.name.find('/') != std::string::npos) {
            say(ctx_, "%s%s%s: a name with '/' (volume damaged), not copied\n", linux_path.c_str(), separator.c_str(),
                e.name.c_str());
            ++failures_;
            continue;
        }
        copy(e.inode, linux_path + separator + e.name, destination == "." && to_archive_ ? "./" + e.name : destination + "/" + e.name,
             fresh && !to_archive_);
    }
    open_directories_.pop_back();
    // A directory's own times and mode are set after its contents, which
    // change them.
    if (!to_archive_) apply_metadata(inode, destination, attributes);
}

void tree_copy::copy(uint32_t number, const std::string& linux_path, const std::string& destination, bool fresh) {
    if (progress_) progress_->advance_file();
    bool ok = false;
    const ext2_inode inode = load(number, linux_path, ok);
    if (!ok) return;
    const uint16_t type = inode_type(inode);
    const host_node node = node_of(type);
    if (node == host_node::none) {
        say(ctx_, "%s: Unknown Inode Mode %X, not copied\n", linux_path.c_str(), static_cast<unsigned>(inode.i_mode));
        ++failures_;
        return;
    }
    if (type == S_SOCK && to_archive_) {
        // An archive has no place for a socket; tar passes them over too.
        say(ctx_, "%s: socket ignored\n", linux_path.c_str());
        return;
    }
    const object_attributes attributes = attributes_of(inode, linux_path);
    if (type == S_DIR) {
        copy_directory(inode, linux_path, destination, attributes, fresh);
        return;
    }
    // A second name of a file already copied becomes a hard link to it.
    if (inode.i_links_count > 1) {
        const auto [first, inserted] = first_copy_.try_emplace(number, destination);
        if (!inserted) {
            if (to_archive_) {
                archive_member m = member_of(inode, destination, {});
                m.type = TAR_HARD_LINK;
                m.link_target = first->second;
                const std::vector<uint8_t> headers = pax_member_headers(m);
                emit(headers.data(), headers.size());
            } else if (make_room(destination, false, fresh)) {
                if (const std::string why = ctx_.plat.tree_make_hard_link(first->second, destination); !why.empty())
                    cannot("link", destination, why);
            }
            return;
        }
    }
    if (type == S_REG && refuse_undecodable(ctx_, inode)) {
        ++failures_;
        return;
    }
    std::string target;
    if (type == S_LNK) {
        const std::optional<std::string> read = read_link_target(ctx_, inode);
        if (!read) {
            say(ctx_, "Symbolic link '%s' is damaged, cannot be processed.\n", linux_path.c_str());
            ++failures_;
            return;
        }
        target = *read;
    }
    uint32_t major = 0, minor = 0;
    if (type == S_CHR || type == S_BLK) device_numbers(inode, major, minor);

    if (to_archive_) {
        archive_member m = member_of(inode, destination, attributes);
        m.link_target = target;
        m.major = major;
        m.minor = minor;
        if (type == S_REG) {
            m.size = inode_size(ctx_, inode);
            m.runs = data_runs(inode, m.size);
            uint64_t held = 0;
            for (const data_run& r : m.runs) held += r.length;
            m.sparse = held < m.size;
            if (!m.sparse) m.runs = {{0, m.size}};
        }
        const std::vector<uint8_t> headers = pax_member_headers(m);
        emit(headers.data(), headers.size());
        if (type == S_REG) copy_contents(inode, destination, -1, &m);
        return;
    }

    if (!make_room(destination, false, fresh)) return;
    std::string why;
    if (type == S_REG) {
        const int handle = ctx_.plat.tree_create_file(destination, why);
        if (handle < 0) {
            cannot("make", destination, why);
            return;
        }
        copy_contents(inode, destination, handle, nullptr);
        why = ctx_.plat.tree_finish_file(handle, inode_size(ctx_, inode));
    } else if (type == S_LNK) {
        why = ctx_.plat.tree_make_symlink(target, destination);
    } else {
        why = ctx_.plat.tree_make(destination, node, inode.i_mode & 0777, major, minor);
    }
    if (!why.empty()) {
        cannot("make", destination, why);
        return;
    }
    apply_metadata(inode, destination, attributes);
}

// The last name of a path ("" for the root).
std::string last_name(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    const size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end + 1 - (slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace

int copy_tree_out(run_context& ctx, uint32_t inode_number) {
    run_settings& s = ctx.settings;
    // The trees to copy: the one the path names, or every match of a
    // wildcard last component (the first one too is the entry itself, not
    // what a link among the matches leads to: links are copied as links).
    struct top {
        uint32_t number;
        std::string name;
    };
    std::vector<top> tops{{inode_number, s.matched_name}};
    const bool wildcard = pattern_has_wildcard(ctx.search.pattern);
    if (wildcard) {
        std::string name = s.matched_name;
        while (const uint32_t n = search_dir(ctx, nullptr, nullptr, name, SEARCH_NEXT)) {
            if (name != "." && name != "..") tops.push_back({n, name});
        }
    }
    search_dir(ctx, nullptr, nullptr, s.matched_name, SEARCH_RELEASE);
    // "." is the current directory here, not "the Linux name" of a file copy.
    if (s.same_name) s.target_name.assign(1, '.');
    const bool to_archive = s.target_name == "STDOUT";
    if (to_archive && ctx.plat.stdout_is_terminal()) {
        say(ctx, "xtcat -r writes an archive: standard output must not be a terminal (redirect it or give a directory)\n");
        return -1;
    }
    host_object existing;
    if (!to_archive) ctx.plat.tree_stat(s.target_name, existing);
    const bool into_directory = existing.node == host_node::directory;
    if (!to_archive && tops.size() > 1 && !into_directory) {
        say(ctx, "xtcat -r: '%s' is not a directory; %zu matches are copied only into one\n", s.target_name.c_str(),
            tops.size());
        return -1;
    }
    // Where each top lands. As cp -a: into an existing directory under the
    // tree's own name, else made as the copy; in an archive under its name.
    const auto destination_of = [&](const std::string& name) {
        if (to_archive) return name.empty() ? std::string(".") : name;
        if (!into_directory || name.empty()) return s.target_name;
        return s.target_name + (s.target_name.ends_with("/") ? name : "/" + name);
    };
    tree_copy copy(ctx, to_archive);
    std::vector<uint32_t> numbers;
    for (const top& t : tops) numbers.push_back(t.number);
    copy.start_progress(numbers);
    if (!wildcard) {
        copy.copy(inode_number, s.path_copy, destination_of(last_name(s.path_copy)));
    } else {
        const size_t slash = s.path_copy.rfind('/');
        const std::string directory = slash == std::string::npos ? "/" : s.path_copy.substr(0, slash + 1);
        for (const top& t : tops) {
            if (t.name.find('/') != std::string::npos) {
                say(ctx, "%s%s: a name with '/' (volume damaged), not copied\n", directory.c_str(), t.name.c_str());
                copy.note_failure();
                continue;
            }
            copy.copy(t.number, directory + t.name, destination_of(t.name));
        }
    }
    if (to_archive) copy.finish_archive();
    return copy.failed() ? -1 : 0;
}

}  // namespace xtls
