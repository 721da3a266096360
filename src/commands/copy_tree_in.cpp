// xtput -r: a whole tree copied in, from a host directory (as cp -a copies
// it) or from a tar archive (its members put inside the destination, as
// tar -x -C puts them), with nothing of it lost: directories, files with
// their holes, symbolic links, hard links, devices, FIFOs and sockets,
// owners, modes, times to the nanosecond, extended attributes and ACLs.
//
// The tree is read twice. The first pass plans: every name is checked
// against what is already on the volume (existing directories are merged
// into, anything else in the way refuses the copy, all such clashes found
// and the first few named) and the inodes and blocks the whole tree needs
// are counted; a tree that does not fit is refused. Nothing has changed
// then.
//
// The second pass copies in batches. A batch first writes its objects:
// their data, map or tree blocks and attribute blocks, their inodes, the
// bitmaps, the descriptors and the superblock; the drive is flushed; then
// the batch's entries go into their directories and the drive is flushed
// again (on a volume with a journal the batch is one transaction). A stop
// cut off anywhere leaves whole files and, at most, blocks and inodes that
// no entry names yet. A stop requested during the copy (or a source that
// cannot be read) has the object in progress given back, the batch's
// finished objects entered, and the run says how many were done.
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

#include "commands/attribute_options.h"
#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/file_writer.h"
#include "commands/held_change.h"
#include "commands/progress.h"
#include "commands/tree_source.h"
#include "dir/make_directory.h"
#include "dir/modify_dir.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "disk/dos_box.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/acl.h"
#include "ext2/bitmaps.h"
#include "ext2/checksums.h"
#include "ext2/extent_write.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/new_inode.h"
#include "ext2/volume.h"
#include "ext2/xattr.h"
#include "frontend/command_line.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

// A batch ends after this many objects or this much data, or earlier
// when the journal could not take another object's metadata.
constexpr size_t BATCH_OBJECTS = 256;
constexpr uint64_t BATCH_BYTES = 32ull << 20;
// Journal blocks kept free for the entries of a batch: per entry, and in all.
constexpr uint64_t ROOM_PER_ENTRY = 3;
constexpr uint64_t ROOM_RESERVE = 64;
// Clashes named before the count of the rest.
constexpr size_t CLASHES_NAMED = 5;

constexpr uint64_t SMALL_FILE_LIMIT = 0x80000000ull;

// The extra time fields of a directory's times, set once its contents are in.
constexpr uint32_t I_MTIME_EXTRA = 136;
constexpr uint32_t I_ATIME_EXTRA = 140;

// Directory entry file types.
constexpr uint8_t FT_REGULAR = 1, FT_DIRECTORY = 2, FT_CHAR = 3, FT_BLOCK = 4, FT_FIFO = 5, FT_SOCKET = 6,
                  FT_SYMLINK = 7;

[[noreturn]] void refuse(run_context& ctx, const std::string& message) {
    say_text(ctx, message);
    end_process(-1);
}

void flush_or_refuse(run_context& ctx) {
    if (!flush_change(ctx)) refuse(ctx, "Could not flush the written data to the disk\n");
}

std::string parent_of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
}

std::string name_of(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The Linux path of a member: the tree's root path and the member's own.
std::string volume_path(const std::string& root, const std::string& rel) {
    if (rel == ".") return root;
    return root == "/" ? "/" + rel : root + "/" + rel;
}

uint16_t mode_type_of(char type) {
    switch (type) {
        case TAR_DIRECTORY: return S_DIR;
        case TAR_SYMLINK: return S_LNK;
        case TAR_CHAR_DEVICE: return S_CHR;
        case TAR_BLOCK_DEVICE: return S_BLK;
        case TAR_FIFO: return S_FIFO;
        case MEMBER_SOCKET: return S_SOCK;
        default: return S_REG;
    }
}

uint8_t entry_type_of(uint16_t mode_type) {
    switch (mode_type) {
        case S_DIR: return FT_DIRECTORY;
        case S_LNK: return FT_SYMLINK;
        case S_CHR: return FT_CHAR;
        case S_BLK: return FT_BLOCK;
        case S_FIFO: return FT_FIFO;
        case S_SOCK: return FT_SOCKET;
        default: return FT_REGULAR;
    }
}

// The attributes of one object as it is written: its mode, owner and
// group (or those of -f, -u and -g), its times, and its extended
// attributes with the ACLs in the volume's form.
struct object_attributes {
    new_object_attributes base;  // its times left out are the copy's
    std::vector<xattr> xattrs;
};

inode_time inode_time_of(host_time t) { return {t.seconds, std::min<uint32_t>(t.nanoseconds, 999999999)}; }

// Where the records keep no extra fields a time is whole seconds in 32
// signed bits: one outside them is held at the nearest end, as Linux holds
// it.
inode_time time_kept(const volume_info& vol, host_time t) {
    if (!new_extra_part(vol).empty()) return inode_time_of(t);
    return {std::clamp<int64_t>(t.seconds, INT32_MIN, INT32_MAX), 0};
}

// What a member's attributes are on the volume; false (with why) when its
// attributes cannot be taken.
bool attributes_of(run_context& ctx, const archive_member& m, const attribute_options& options,
                   object_attributes& out, std::string& why) {
    new_object_attributes& base = out.base;
    base = new_object_attributes{};
    base.mode = static_cast<uint16_t>(mode_type_of(m.type) | (m.mode & PERMISSION_MASK));
    if (options.mode) base.mode = static_cast<uint16_t>((base.mode & S_TYPE_MASK) | *options.mode);
    base.uid = options.uid ? *options.uid : m.uid;
    base.gid = options.gid ? *options.gid : m.gid;
    base.mtime = time_kept(ctx.volume, m.mtime);
    // An archive without access times: the modification time, as tar sets it.
    base.atime = time_kept(ctx.volume, m.has_atime ? m.atime : m.mtime);
    out.xattrs.clear();
    for (const host_attribute& a : m.xattrs) {
        std::optional<xattr> x = xattr_from_full_name(a.name);
        if (!x || x->index == XATTR_INDEX_SYSTEM || x->index == XATTR_INDEX_POSIX_ACL_ACCESS ||
            x->index == XATTR_INDEX_POSIX_ACL_DEFAULT)
            continue;
        x->value = a.value;
        out.xattrs.push_back(std::move(*x));
    }
    for (const auto& [text, index] : {std::pair{&m.acl_access, XATTR_INDEX_POSIX_ACL_ACCESS},
                                      std::pair{&m.acl_default, XATTR_INDEX_POSIX_ACL_DEFAULT}}) {
        if (text->empty()) continue;
        // Archives may name users and groups: the host's numbers for them.
        const std::optional<std::vector<acl_entry>> acl = acl_from_text(
            *text, [&](const std::string& name, bool group) { return ctx.plat.tree_id_of_name(name, group); });
        if (!acl) {
            why = "its ACL '" + *text + "' cannot be read";
            return false;
        }
        out.xattrs.push_back({index, "", acl_to_disk(*acl)});
        // The mode and the access ACL say the same, as Linux keeps them:
        // the owner's, the mask's (else the owning group's) and the
        // others' bits (an archive may carry the group's bits instead of
        // the mask's).
        if (index == XATTR_INDEX_POSIX_ACL_ACCESS && !options.mode) {
            const bool masked = std::any_of(acl->begin(), acl->end(), [](const acl_entry& e) { return e.tag == ACL_MASK; });
            for (const acl_entry& e : *acl) {
                const int shift = e.tag == ACL_USER_OBJ ? 6 : e.tag == ACL_OTHER ? 0
                                  : e.tag == (masked ? ACL_MASK : ACL_GROUP_OBJ) ? 3 : -1;
                if (shift >= 0)
                    base.mode = static_cast<uint16_t>((base.mode & ~(7u << shift)) | ((e.perm & 7u) << shift));
            }
        }
    }
    return true;
}

// The object's inode record, without its blocks: mode, owner, group, links,
// and the extra part with the attributes that fit there. attribute_block
// gets the rest (empty when none). False when they do not fit one block.
bool new_record(const volume_info& vol, const object_attributes& a, ext2_inode& inode,
                std::vector<uint8_t>& attribute_block) {
    inode = ext2_inode{};
    apply_new_object_attributes(vol, a.base, inode);
    inode.i_links_count = 1;
    inode.extra = new_extra_part(vol);
    attribute_block.clear();
    return a.xattrs.empty() || place_xattrs(a.xattrs, vol.block_size, inode.extra, attribute_block);
}

// Where a member goes and what it needs, as the plan finds it.
struct dir_record {
    uint32_t inode = 0;     // 0 until made (new directories)
    bool existing = false;  // on the volume before the copy: merged into
    uint64_t entry_bytes = 0;  // the entries the copy adds
    inode_time atime, mtime;    // a new directory's, set once its contents are in
    bool has_times = false;
};

// One entry of the batch, written once its object is on the disk.
struct pending_entry {
    uint32_t parent = 0;
    std::string name;
    uint32_t inode = 0;
    uint8_t file_type = 0;
};

class tree_copy_in {
public:
    tree_copy_in(run_context& ctx, tree_source& source, bool from_archive, const attribute_options& options,
                 std::string root, uint32_t root_parent, std::string root_name, uint32_t root_existing)
        : ctx_(ctx), source_(source), options_(options), root_(std::move(root)), root_parent_(root_parent),
          root_name_(std::move(root_name)), bs_(ctx.volume.block_size), check_twice_named_(from_archive) {
        now_ = ctx.plat.current_time();
        dir_record& r = dirs_["."];
        r.existing = root_existing != 0;
        r.inode = root_existing;
    }

    void plan();
    void copy();
    bool failed() const { return failures_; }

private:
    // --- the plan ---
    void plan_member(archive_member& m);
    dir_record* plan_directory(const std::string& rel);
    void clash(const std::string& rel);
    void count_entry(const std::string& parent, const std::string& name);
    uint64_t file_blocks(const archive_member& m) const;
    uint64_t directory_blocks(uint64_t entry_bytes, bool existing) const;

    // --- the copy ---
    void copy_member(archive_member& m);
    uint32_t directory_inode(const std::string& rel);
    uint32_t make_directory(uint32_t parent, const std::string& rel, const std::string& name,
                            const object_attributes& a);
    void store(uint32_t number, const ext2_inode& inode, const object_attributes& a);
    bool write_file(archive_member& m, const object_attributes& a, uint32_t number, ext2_inode& inode,
                    std::vector<owned_run>& taken);
    uint32_t attribute_block(const std::vector<uint8_t>& block, ext2_inode& inode);
    uint32_t next_inode();
    void finish_batch();
    void set_directory_times();
    void give_back(uint32_t number, const std::vector<owned_run>& taken);
    // Ends a copy stopped by a request or a source that failed: the batch's
    // finished objects entered, and how many were done said. undone: an
    // object in progress was given back.
    [[noreturn]] void stop(const std::string& why, bool undone);

    run_context& ctx_;
    tree_source& source_;
    const attribute_options& options_;
    const std::string root_;
    const uint32_t root_parent_;
    const std::string root_name_;
    const uint32_t bs_;
    int64_t now_;

    // Every directory of the tree by its path in the tree ("." the root).
    std::map<std::string, dir_record> dirs_;
    // The paths hard links name, and (in the copy) the inodes made for them.
    std::map<std::string, uint32_t> link_targets_;
    // An archive may name a path twice: the names of new directories seen.
    // Hashes of the paths, so that what is kept stays small; only for an
    // archive (a host directory cannot name one path twice).
    bool check_twice_named_;
    std::unordered_set<size_t> seen_;
    std::vector<std::string> clashes_;
    size_t clash_count_ = 0;
    uint64_t inodes_needed_ = 0, blocks_needed_ = 0, bytes_total_ = 0, objects_total_ = 0;
    std::string plan_failure_;

    uint32_t inode_cursor_ = 0;
    uint32_t block_cursor_ = 1;
    std::vector<pending_entry> pending_;
    uint64_t batch_bytes_ = 0;
    uint64_t objects_done_ = 0, objects_in_batch_ = 0;
    bool failures_ = false;
    std::unique_ptr<copy_progress> progress_;
    std::vector<uint8_t> chunk_;
};

void tree_copy_in::clash(const std::string& rel) {
    if (clashes_.size() < CLASHES_NAMED) clashes_.push_back(volume_path(root_, rel));
    ++clash_count_;
}

void tree_copy_in::count_entry(const std::string& parent, const std::string& name) {
    dirs_[parent].entry_bytes += dir_entry_size(static_cast<uint32_t>(name.size()));
}

// Blocks a directory takes for the entry bytes the copy adds: its blocks
// are filled to three quarters at least (an entry never crosses a block),
// plus the map or tree blocks and one block to spare for an existing one.
uint64_t tree_copy_in::directory_blocks(uint64_t entry_bytes, bool existing) const {
    const uint64_t usable = bs_ * 3 / 4;
    uint64_t blocks = (entry_bytes + usable - 1) / usable + (existing ? 1 : 0);
    if (!uses_extents(ctx_.volume)) blocks += map_blocks_for(blocks + 1, bs_ / 4).value_or(blocks);
    return blocks;
}

// Blocks a regular file takes at most: its data blocks (the stored runs
// of a sparse member), its map or tree blocks, and an attribute block.
uint64_t tree_copy_in::file_blocks(const archive_member& m) const {
    uint64_t data = 0;
    if (m.sparse) {
        for (const data_run& r : m.runs) data += (r.offset + r.length + bs_ - 1) / bs_ - r.offset / bs_;
    } else {
        data = data_blocks_for(m.size, bs_);
    }
    if (!uses_extents(ctx_.volume)) return data + map_blocks_for(data, bs_ / 4).value_or(data);
    // First fit puts a file in one run where the free space allows; a few
    // more extents for the groups' metadata it passes.
    return data + extent_tree_blocks(data / EXTENT_INIT_MAX_LEN + 4 + data / (8ull * bs_), bs_);
}

dir_record* tree_copy_in::plan_directory(const std::string& rel) {
    auto found = dirs_.find(rel);
    if (found != dirs_.end()) return &found->second;
    // A directory the archive names only by what is in it: made with the
    // mode a new directory gets.
    dir_record* parent = plan_directory(parent_of(rel));
    if (parent == nullptr) return nullptr;
    const std::string name = name_of(rel);
    if (parent->existing) {
        const ext2_inode* loaded = load_inode(ctx_, parent->inode);
        if (loaded == nullptr) end_process(-1);
        const ext2_inode directory = *loaded;
        std::string found_name;
        if (const uint32_t there = lookup_name(ctx_, directory, name, found_name); there != 0) {
            const ext2_inode* child = load_inode(ctx_, there);
            if (child == nullptr) end_process(-1);
            if (inode_type(*child) != S_DIR) {
                clash(rel);
                return nullptr;
            }
            dir_record& r = dirs_[rel];
            r.existing = true;
            r.inode = there;
            return &r;
        }
    }
    ++inodes_needed_;
    ++objects_total_;
    count_entry(parent_of(rel), name);
    return &dirs_[rel];
}

void tree_copy_in::plan_member(archive_member& m) {
    if (m.path == ".") {
        if (m.type != TAR_DIRECTORY) {
            plan_failure_ = "the top of the tree is not a directory";
            return;
        }
        dir_record& r = dirs_["."];
        if (!r.existing) {
            r.atime = time_kept(ctx_.volume, m.has_atime ? m.atime : m.mtime);
            r.mtime = time_kept(ctx_.volume, m.mtime);
            r.has_times = true;
        }
        return;
    }
    const std::string name = name_of(m.path);
    if (name.size() > 255) {
        plan_failure_ = "the name '" + name + "' is longer than 255 bytes";
        return;
    }
    dir_record* parent = plan_directory(parent_of(m.path));
    if (parent == nullptr) return;  // its parent is in the way: named already
    if (auto d = dirs_.find(m.path); d != dirs_.end()) {
        // Named before: a directory the archive names again (or one already
        // on the volume); anything else in its place is a clash.
        if (m.type != TAR_DIRECTORY) {
            clash(m.path);
        } else if (!d->second.existing) {
            d->second.atime = time_kept(ctx_.volume, m.has_atime ? m.atime : m.mtime);
            d->second.mtime = time_kept(ctx_.volume, m.mtime);
            d->second.has_times = true;
        }
        return;
    }
    if (parent->existing) {
        const ext2_inode* loaded = load_inode(ctx_, parent->inode);
        if (loaded == nullptr) end_process(-1);
        const ext2_inode directory = *loaded;
        std::string found_name;
        if (const uint32_t there = lookup_name(ctx_, directory, name, found_name); there != 0) {
            const ext2_inode* child = load_inode(ctx_, there);
            if (child == nullptr) end_process(-1);
            if (m.type == TAR_DIRECTORY && inode_type(*child) == S_DIR) {
                dir_record& r = dirs_[m.path];
                r.existing = true;
                r.inode = there;
            } else {
                clash(m.path);
            }
            return;
        }
    } else if (check_twice_named_ && m.type != TAR_DIRECTORY && !seen_.insert(std::hash<std::string>{}(m.path)).second) {
        clash(m.path);  // an archive that names the same file twice
        return;
    }
    ++objects_total_;
    count_entry(parent_of(m.path), name);
    if (m.type == TAR_HARD_LINK) {
        link_targets_.emplace(m.link_target, 0);
        return;
    }
    ++inodes_needed_;
    object_attributes a;
    if (!attributes_of(ctx_, m, options_, a, plan_failure_)) {
        plan_failure_ = "'" + m.path + "': " + plan_failure_;
        return;
    }
    ext2_inode record;
    std::vector<uint8_t> block;
    if (!new_record(ctx_.volume, a, record, block)) {
        plan_failure_ = "'" + m.path + "': its extended attributes do not fit one block";
        return;
    }
    if (!block.empty()) ++blocks_needed_;
    switch (m.type) {
        case TAR_DIRECTORY: {
            dir_record& r = dirs_[m.path];
            r.atime = *a.base.atime;
            r.mtime = *a.base.mtime;
            r.has_times = true;
            break;
        }
        case TAR_SYMLINK:
            if (m.link_target.size() >= SYMLINK_INLINE_MAX) ++blocks_needed_;
            if (m.link_target.size() >= bs_) plan_failure_ = "'" + m.path + "': its link target is too long";
            break;
        case TAR_CHAR_DEVICE:
        case TAR_BLOCK_DEVICE:
        case TAR_FIFO:
        case MEMBER_SOCKET:
            break;
        default: {
            const bool large_files = (ctx_.volume.super.s_feature_ro_compat & RO_COMPAT_LARGE_FILE) != 0;
            const uint64_t limit = uses_extents(ctx_.volume) ? EXTENT_LOGICAL_LIMIT : max_data_blocks(bs_ / 4);
            if ((!large_files && m.size >= SMALL_FILE_LIMIT) || data_blocks_for(m.size, bs_) >= limit) {
                plan_failure_ = "'" + m.path + "' is too big for this Linux volume";
                return;
            }
            blocks_needed_ += file_blocks(m);
            bytes_total_ += m.size;
            break;
        }
    }
}

void tree_copy_in::plan() {
    archive_member m;
    while (plan_failure_.empty() && source_.next(m)) plan_member(m);
    if (source_.failed()) refuse(ctx_, "Cannot read the tree " + source_.why() + " - nothing was written\n");
    if (!plan_failure_.empty()) refuse(ctx_, "Cannot copy the tree: " + plan_failure_ + " - nothing was written\n");
    if (clash_count_ > 0) {
        for (const std::string& path : clashes_)
            say(ctx_, "Linux-file '%s' exists - can't overwrite - please delete first\n", path.c_str());
        if (clash_count_ > clashes_.size())
            say(ctx_, "... and %lu more\n", static_cast<unsigned long>(clash_count_ - clashes_.size()));
        hint(ctx_, "nothing was written: " + std::to_string(clash_count_) + " names of the tree are in the way");
        end_process(-1);
    }
    // The new directories' first blocks, and what every directory grows by.
    for (const auto& [rel, r] : dirs_) {
        if (!r.existing) blocks_needed_ += r.entry_bytes > INLINE_DIRECTORY_ROOM ? 1 : new_directory_cost(ctx_).blocks;
        if (r.entry_bytes > 0 || !r.existing) blocks_needed_ += directory_blocks(r.entry_bytes, r.existing);
    }
    if (dirs_["."].existing == false) blocks_needed_ += directory_blocks(dir_entry_size(static_cast<uint32_t>(root_name_.size())), true);
    const volume_info& vol = ctx_.volume;
    if (inodes_needed_ > vol.super.s_free_inodes_count) {
        hint(ctx_, "nothing was written: the tree needs " + std::to_string(inodes_needed_) +
                       " inodes, the volume has " + std::to_string(vol.super.s_free_inodes_count) + " free");
        refuse(ctx_, "Disk full no free inodes or blocks\n");
    }
    if (blocks_needed_ > vol.super.s_free_blocks_count) {
        hint(ctx_, "nothing was written: the tree needs " + std::to_string(blocks_needed_) + " blocks, the volume has " +
                       std::to_string(vol.super.s_free_blocks_count) + " free");
        refuse(ctx_, DISK_FULL);
    }
}

// The lowest free inode from the cursor on, whose group counts one free.
uint32_t tree_copy_in::next_inode() {
    const volume_info& vol = ctx_.volume;
    for (uint32_t n = std::max(inode_cursor_, std::max<uint32_t>(first_inode(vol), 1)); n <= vol.super.s_inodes_count;
         ++n) {
        if (modifyInodeBitmap(ctx_, n, BITMAP_TEST) == 0 && vol.groups[inode_group(vol, n)].bg_free_inodes_count > 0) {
            inode_cursor_ = n + 1;
            return n;
        }
    }
    refuse(ctx_, "Disk full no free inodes or blocks\n");
}

void tree_copy_in::store(uint32_t number, const ext2_inode& inode, const object_attributes& a) {
    if (store_new_object(ctx_, number, inode, resolve_times(a.base, now_)) != 0) end_process(-1);
}

// The attribute block of a new inode, when it has one: taken, signed,
// written in place and named in the record. Returns the block (0: none).
uint32_t tree_copy_in::attribute_block(const std::vector<uint8_t>& block, ext2_inode& inode) {
    if (block.empty()) return 0;
    const uint32_t number = take_block(ctx_, block_cursor_);
    if (number == 0) refuse(ctx_, DISK_FULL);
    std::vector<uint8_t> data = block;
    sign_xattr_block(ctx_.volume.checksums, number, data.data());
    const new_blocks_in_place in_place(ctx_);
    if (writedisk(ctx_, data.data(), static_cast<byte_location>(number) * bs_, bs_) != static_cast<int32_t>(bs_))
        refuse(ctx_, "Disk problem in copy_in.\n");
    inode.i_file_acl = number;
    return number;
}

// A new directory: made whole (its inode, first block, bitmaps, counts and
// its parent's links count), its attributes added; the entry in its parent
// waits for the batch's end.
uint32_t tree_copy_in::make_directory(uint32_t parent, const std::string& rel, const std::string& name,
                                      const object_attributes& a) {
    const uint32_t number = make_directory_inode(ctx_, parent, a.base, dirs_[rel].entry_bytes);
    if (!a.xattrs.empty()) {
        const ext2_inode* loaded = load_inode(ctx_, number);
        if (loaded == nullptr) end_process(-1);
        ext2_inode inode = *loaded;
        std::vector<xattr> attributes = a.xattrs;
        // A directory kept in its inode keeps the (empty) rest of its
        // entries among them.
        if (inode.i_flags & EXT4_INLINE_DATA_FL) attributes.push_back({XATTR_INDEX_SYSTEM, "data", {}});
        std::vector<uint8_t> block;
        if (!place_xattrs(attributes, bs_, inode.extra, block)) refuse(ctx_, "Disk problem in copy_in.\n");
        if (attribute_block(block, inode) != 0) inode.i_blocks += blocks_to_i_blocks(ctx_.volume, 1);
        if (store_inode(ctx_, number, inode) != 0) end_process(-1);
    }
    pending_.push_back({parent, name, number, FT_DIRECTORY});
    return number;
}

// The directory a member goes into, made first where the archive names it
// only by what is in it.
uint32_t tree_copy_in::directory_inode(const std::string& rel) {
    dir_record& r = dirs_[rel];
    if (r.inode != 0) return r.inode;
    object_attributes a;
    a.base.mode = options_.mode ? static_cast<uint16_t>(S_DIR | *options_.mode) : NEW_DIRECTORY_MODE;
    a.base.uid = options_.uid.value_or(0);
    a.base.gid = options_.gid.value_or(0);
    const uint32_t parent = rel == "." ? root_parent_ : directory_inode(parent_of(rel));
    const uint32_t made = make_directory(parent, rel, rel == "." ? root_name_ : name_of(rel), a);
    dirs_[rel].inode = made;  // the recursion may have moved r
    ++objects_in_batch_;
    return made;
}

void tree_copy_in::give_back(uint32_t number, const std::vector<owned_run>& taken) {
    for (const owned_run& run : taken)
        for (uint32_t k = 0; k < run.length; ++k) release_block(ctx_, run.start + k);
    release_inode(ctx_, number);
}

// Reads the file's data from the source and writes its blocks, holes left
// unallocated. False when the copy was stopped or the source failed (the
// blocks taken so far in taken).
bool tree_copy_in::write_file(archive_member& m, const object_attributes&, uint32_t number, ext2_inode& inode,
                              std::vector<owned_run>& taken) {
    file_builder builder(ctx_, inode, block_cursor_);
    const size_t chunk_blocks = RUN_BLOCKS;
    if (chunk_.empty()) chunk_.assign(chunk_blocks * bs_, 0);
    std::vector<placed_block> placed;
    placed.reserve(chunk_blocks);
    std::vector<uint8_t> partial(bs_, 0);
    uint64_t partial_block = 0;
    bool have_partial = false;
    bool stopped = false;
    uint64_t written = 0;
    const auto write_out = [&] {
        write_chunk(ctx_, chunk_.data(), placed);
        placed.clear();
    };
    const auto emit = [&](uint64_t L, const uint8_t* block) {
        if (zero_block(block, bs_)) return;
        if (placed.size() == chunk_blocks) write_out();
        const size_t slot = placed.size() * bs_;
        std::copy(block, block + bs_, chunk_.begin() + static_cast<long>(slot));
        placed.push_back({builder.place(L), slot});
    };
    const bool read = source_.read_data([&](uint64_t offset, const uint8_t* data, size_t length) {
        if (ctx_.plat.interrupted()) {
            stopped = true;
            return false;
        }
        // Never more than was planned: a file that grew since is cut there.
        if (offset >= m.size) return true;
        length = static_cast<size_t>(std::min<uint64_t>(length, m.size - offset));
        while (length > 0) {
            const uint64_t L = offset / bs_;
            const size_t in = static_cast<size_t>(offset % bs_);
            const size_t piece = std::min<size_t>(length, bs_ - in);
            if (have_partial && L != partial_block) {
                emit(partial_block, partial.data());
                std::fill(partial.begin(), partial.end(), 0);
            }
            if (in == 0 && piece == bs_) {
                have_partial = false;
                emit(L, data);
            } else {
                std::copy(data, data + piece, partial.begin() + static_cast<long>(in));
                partial_block = L;
                have_partial = true;
            }
            data += piece;
            offset += piece;
            length -= piece;
            written += piece;
            if (progress_) progress_->advance(piece);
        }
        return true;
    });
    if (read && have_partial) emit(partial_block, partial.data());
    if (!read) {
        taken = builder.taken();
        if (!stopped && !source_.failed()) stopped = true;
        return false;
    }
    write_out();
    builder.write_tree(number);
    builder.finish();
    taken = builder.taken();
    inode.i_size = static_cast<uint32_t>(m.size);
    inode.i_dir_acl = static_cast<uint32_t>(m.size >> 32);
    batch_bytes_ += written;
    inode.i_blocks = blocks_to_i_blocks(ctx_.volume, static_cast<uint32_t>(builder.data_blocks() + builder.map_blocks()));
    return true;
}

[[noreturn]] void tree_copy_in::stop(const std::string& why, bool undone) {
    finish_batch();
    set_directory_times();
    lock_volume(ctx_, 0);
    progress_.reset();
    end_stopped_change(ctx_, why + std::to_string(objects_done_) + " done of " + std::to_string(objects_total_) +
                                 " files and directories" + (undone ? "; the one in progress was undone\n" : "\n"));
}

void tree_copy_in::copy_member(archive_member& m) {
    if (m.path == ".") {
        directory_inode(".");
        return;
    }
    if (auto d = dirs_.find(m.path); d != dirs_.end() && (d->second.existing || d->second.inode != 0)) {
        return;  // merged into, or made already for what it holds
    }
    const uint32_t parent = directory_inode(parent_of(m.path));
    const std::string name = name_of(m.path);
    if (m.type == TAR_HARD_LINK) {
        const auto target = link_targets_.find(m.link_target);
        if (target == link_targets_.end() || target->second == 0) {
            say(ctx_, "'%s': its hard link target '%s' is not in the tree - not copied\n", m.path.c_str(),
                m.link_target.c_str());
            failures_ = true;
            return;
        }
        // The count first: cut off before the entry, it is only too high.
        const ext2_inode* loaded = load_inode(ctx_, target->second);
        if (loaded == nullptr) end_process(-1);
        ext2_inode inode = *loaded;
        ++inode.i_links_count;
        if (store_inode(ctx_, target->second, inode) != 0) end_process(-1);
        pending_.push_back({parent, name, target->second, entry_type_of(inode_type(inode))});
        ++objects_in_batch_;
        return;
    }
    object_attributes a;
    std::string why;
    attributes_of(ctx_, m, options_, a, why);
    if (m.type == TAR_DIRECTORY) {
        dirs_[m.path].inode = make_directory(parent, m.path, name, a);
        ++objects_in_batch_;
        return;
    }
    const volume_info& vol = ctx_.volume;
    const uint32_t number = next_inode();
    take_inode(ctx_, number, false);
    ext2_inode inode;
    std::vector<uint8_t> xblock;
    new_record(vol, a, inode, xblock);
    std::vector<owned_run> taken;
    switch (m.type) {
        case TAR_SYMLINK: {
            const std::string& target = m.link_target;
            inode.i_size = static_cast<uint32_t>(target.size());
            if (target.size() < SYMLINK_INLINE_MAX) {
                std::array<uint8_t, SYMLINK_INLINE_MAX> fast{};
                std::copy(target.begin(), target.end(), fast.begin());
                for (size_t k = 0; k < EXT2_N_BLOCKS; ++k) inode.i_block[k] = get_le32(fast.data() + 4 * k);
                break;
            }
            file_builder builder(ctx_, inode, block_cursor_);
            std::vector<uint8_t> data(bs_, 0);
            std::copy(target.begin(), target.end(), data.begin());
            write_chunk(ctx_, data.data(), {{builder.place(0), 0}});
            builder.write_tree(number);
            builder.finish();
            inode.i_blocks = blocks_to_i_blocks(vol, static_cast<uint32_t>(builder.data_blocks() + builder.map_blocks()));
            break;
        }
        case TAR_CHAR_DEVICE:
        case TAR_BLOCK_DEVICE:
            if (m.major < 256 && m.minor < 256) {
                inode.i_block[0] = (m.major << 8) | m.minor;
            } else {
                inode.i_block[1] = (m.minor & 0xFF) | ((m.major & 0xFFF) << 8) | ((m.minor & ~0xFFu) << 12);
            }
            break;
        case TAR_FIFO:
        case MEMBER_SOCKET:
            break;
        default:
            if (!write_file(m, a, number, inode, taken)) {
                give_back(number, taken);
                stop(source_.failed() ? "Cannot read the tree " + source_.why() + " - " : std::string("Interrupted: "),
                     true);
            }
            break;
    }
    if (const uint32_t block = attribute_block(xblock, inode); block != 0)
        inode.i_blocks += blocks_to_i_blocks(vol, 1);
    store(number, inode, a);
    if (auto target = link_targets_.find(m.path); target != link_targets_.end()) target->second = number;
    pending_.push_back({parent, name, number, entry_type_of(inode_type(inode))});
    ++objects_in_batch_;
}

// The batch's objects are on the disk: their entries follow.
void tree_copy_in::finish_batch() {
    volume_info& vol = ctx_.volume;
    modifyBlockBitmap(ctx_, 0, BITMAP_WRITE_BACK);
    modifyInodeBitmap(ctx_, 0, BITMAP_WRITE_BACK);
    write_groups(ctx_);
    if (!change_journaled(ctx_)) vol.super.s_state = 0;
    if (write_super(ctx_) == -1) refuse(ctx_, "Error Writing Superblock\n");
    flush_or_refuse(ctx_);
    // The entries directory by directory, each directory's in their order
    // and its blocks written once for them all (a new directory's entry
    // too: its parent counts it already). A directory that cannot take an
    // entry is refused by the adding itself, before that entry is written.
    std::vector<std::pair<uint32_t, std::vector<dir_entry_record>>> by_directory;
    for (const pending_entry& e : pending_) {
        auto to = std::find_if(by_directory.begin(), by_directory.end(),
                               [&](const auto& d) { return d.first == e.parent; });
        if (to == by_directory.end()) to = by_directory.insert(by_directory.end(), {e.parent, {}});
        dir_entry_record entry;
        entry.inode = e.inode;
        entry.name = e.name;
        entry.file_type = e.file_type;
        to->second.push_back(std::move(entry));
    }
    for (const auto& [directory, entries] : by_directory) add_entries(ctx_, directory, entries);
    // The blocks the directories grew by, counted.
    modifyBlockBitmap(ctx_, 0, BITMAP_WRITE_BACK);
    write_groups(ctx_);
    if (write_super(ctx_) == -1) refuse(ctx_, "Error Writing Superblock\n");
    flush_or_refuse(ctx_);
    objects_done_ += objects_in_batch_;
    objects_in_batch_ = 0;
    pending_.clear();
    batch_bytes_ = 0;
    if (change_journaled(ctx_)) {
        commit_transaction(ctx_);
        begin_transaction(ctx_);
    }
}

// A new directory's times are its source's, set once nothing more is
// added to it. On a journaled volume a batch's worth of directories per
// transaction, so that neither the journal nor the memory the transaction
// holds has to take every directory of the tree at once.
void tree_copy_in::set_directory_times() {
    size_t in_transaction = 0;
    for (const auto& [rel, r] : dirs_) {
        if (r.existing || r.inode == 0 || !r.has_times) continue;
        if (change_journaled(ctx_) && (in_transaction >= BATCH_OBJECTS || transaction_room(ctx_) < ROOM_RESERVE)) {
            commit_transaction(ctx_);
            begin_transaction(ctx_);
            in_transaction = 0;
        }
        ++in_transaction;
        const ext2_inode* loaded = load_inode(ctx_, r.inode);
        if (loaded == nullptr) end_process(-1);
        ext2_inode inode = *loaded;
        inode.i_atime = static_cast<uint32_t>(r.atime.seconds);
        inode.i_mtime = static_cast<uint32_t>(r.mtime.seconds);
        if (inode.extra.size() >= 16 && get_le16(inode.extra.data()) >= 16) {
            put_le32(inode.extra.data() + (I_MTIME_EXTRA - EXT2_GOOD_OLD_INODE_SIZE), encode_time_extra(r.mtime));
            put_le32(inode.extra.data() + (I_ATIME_EXTRA - EXT2_GOOD_OLD_INODE_SIZE), encode_time_extra(r.atime));
        }
        if (store_inode(ctx_, r.inode, inode) != 0) end_process(-1);
    }
    flush_or_refuse(ctx_);
}

void tree_copy_in::copy() {
    if (!source_.rewind()) refuse(ctx_, "Cannot read the tree " + source_.why() + "\n");
    progress_ = std::make_unique<copy_progress>(ctx_, bytes_total_, objects_total_, false);
    begin_held_change(ctx_);
    lock_volume(ctx_, 1);
    archive_member m;
    for (;;) {
        if (ctx_.plat.interrupted()) stop("Interrupted: ", false);
        if (!source_.next(m)) break;
        const bool full = objects_in_batch_ >= BATCH_OBJECTS || batch_bytes_ >= BATCH_BYTES ||
                          transaction_room(ctx_) < ROOM_RESERVE + ROOM_PER_ENTRY * (pending_.size() + 1);
        if (full && !pending_.empty()) finish_batch();
        copy_member(m);
        progress_->advance_file();
    }
    if (source_.failed()) stop("Cannot read the tree " + source_.why() + " - ", false);
    directory_inode(".");
    finish_batch();
    set_directory_times();
    lock_volume(ctx_, 0);
    progress_.reset();
    end_held_change(ctx_);
}

// The inode a Linux path names by the rules of mode; 0 when none.
uint32_t lookup_path(run_context& ctx, const std::string& path, int16_t mode) {
    run_settings& s = ctx.settings;
    const int16_t mode_before = s.operating_mode;
    const std::string target_before = s.target_name;
    s.operating_mode = mode;
    s.target_name = path;
    std::string work = path;
    const uint32_t found = resolve_path(ctx, work, s.matched_name);
    search_dir(ctx, nullptr, nullptr, s.matched_name, SEARCH_RELEASE);
    s.operating_mode = mode_before;
    s.target_name = target_before;
    return found;
}

[[noreturn]] void refuse_existing(run_context& ctx, const std::string& path) {
    say(ctx, "Linux-file '%s' exists - can't overwrite - please delete first\n", path.c_str());
    end_process(-1);
}

// The last component of the host path, trailing slashes left out: the
// name the tree gets inside an existing directory, as cp names it.
std::string source_own_name(std::string source) {
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    const size_t slash = source.rfind('/');
    return slash == std::string::npos ? source : source.substr(slash + 1);
}

}  // namespace

int copy_tree_in(run_context& ctx) {
    run_settings& s = ctx.settings;
    // Options first: a refused value ends the run before anything else.
    const attribute_options options = read_attribute_options(ctx);

    // A host directory is copied as cp -a copies it; anything else is read
    // as a tar archive (a pipe or device read to its end first).
    host_object object;
    std::string reason = ctx.plat.tree_stat(s.source_name, object);
    if (reason.empty() && object.node == host_node::none) reason = "No such file or directory";
    if (!reason.empty()) refuse(ctx, "Can't open DOS-file '" + s.source_name + "': " + reason + "\n");
    const bool from_archive = object.node != host_node::directory;
    std::unique_ptr<tree_source> source =
        from_archive ? open_archive_tree(ctx, s.source_name) : open_host_tree(ctx, s.source_name);
    if (source->failed()) refuse(ctx, "Cannot read the tree " + source->why() + " - nothing was written\n");

    // The destination: an existing directory takes the tree under the
    // source's own name (an archive's members go into it); else it is made
    // as the copy, in a directory that exists.
    std::string target = s.target_name;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    const uint32_t found = lookup_path(ctx, target, MODE_WRITE);
    std::string root = target, root_name;
    uint32_t root_parent = 0, root_existing = 0;
    if (found != 0) {
        const ext2_inode* loaded = load_inode(ctx, found);
        if (loaded == nullptr) end_process(-1);
        if (inode_type(*loaded) != S_DIR) refuse_existing(ctx, target);
        const ext2_inode directory = *loaded;
        const std::string own = source_own_name(s.source_name);
        if (from_archive || own.empty() || own == "." || own == "..") {
            root_existing = found;
        } else {
            root = volume_path(target, own);
            root_parent = found;
            root_name = own;
            std::string found_name;
            if (const uint32_t there = lookup_name(ctx, directory, own, found_name); there != 0) {
                const ext2_inode* child = load_inode(ctx, there);
                if (child == nullptr) end_process(-1);
                if (inode_type(*child) != S_DIR) refuse_existing(ctx, root);
                root_existing = there;
            }
        }
    } else {
        const size_t slash = target.rfind('/');
        root_name = slash == std::string::npos ? target : target.substr(slash + 1);
        const std::string parent_path = slash == std::string::npos ? std::string("/") : target.substr(0, slash + 1);
        root_parent = lookup_path(ctx, parent_path, MODE_LIST);
        const ext2_inode* parent = root_parent == 0 ? nullptr : load_inode(ctx, root_parent);
        if (parent == nullptr || inode_type(*parent) != S_DIR || root_name.empty() || root_name == "." ||
            root_name == ".." || root_name.size() > 255)
            refuse(ctx, "Invalid Linux path! XTPUT can only copy files to existing directories\n");
    }
    if (root.size() > LINUX_PATH_MAX) {
        say(ctx, LINUX_PATH_TOO_LONG, root.c_str());
        end_process(-1);
    }

    tree_copy_in copy(ctx, *source, from_archive, options, root, root_parent, root_name, root_existing);
    copy.plan();
    confirm_change(ctx, "Copy a tree to", "directory", "directories", {root});
    copy.copy();
    return copy.failed() ? -1 : 0;
}

}  // namespace xtls
