// The scripted stand-in's host tree: objects in a map by path, made and
// changed as the POSIX calls would, with refusals a test injects.
#include <string>
#include <vector>

#include "platform/scripted_platform.h"

namespace xtls {

namespace {
// Added to an index in tree_open_ to make a handle: the first file created gets 1000, the second
// 1001.
constexpr int TREE_FIRST_HANDLE = 1000;
const std::string NOT_FOUND = "No such file or directory";
const std::string EXISTS = "File exists";
}  // namespace

// An empty result means success, and node is set only then. An injected refusal is looked up
// first, so its reason comes back whether or not the path exists. With make the path must be free
// and gets a new node; without it the path must exist. Parent directories are not looked up.
std::string scripted_platform::tree_reach(const std::string& path, bool make, tree_node*& node) {
    if (const auto refused = tree_refusals.find(path); refused != tree_refusals.end()) return refused->second;
    const auto found = tree.find(path);
    if (make) {
        if (found != tree.end()) return EXISTS;
        // Inserts the node only after both checks, so a refused or duplicate path leaves the tree
        // unchanged.
        node = &tree[path];
        node->object.inode = tree_next_inode_++;
        node->object.links = 1;
        return {};
    }
    if (found == tree.end()) return NOT_FOUND;
    node = &found->second;
    return {};
}

// A path that is not in the tree is no error here: out becomes a default host_object and the
// result is still empty. Refusals are not consulted.
std::string scripted_platform::tree_stat(const std::string& path, host_object& out) {
    const auto found = tree.find(path);
    out = found == tree.end() ? host_object{} : found->second.object;
    return {};
}

std::string scripted_platform::tree_list(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    const std::string prefix = path + "/";
    // Keys are sorted, so everything below path is one contiguous run. For "/a" the prefix is
    // "/a/": "/a/b" gives "b", "/a/b/c" leaves "b/c" and is skipped as deeper, and "/ab" does not
    // match.
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string rest = it->first.substr(prefix.size());
        if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return tree.count(path) ? std::string() : NOT_FOUND;
}

std::string scripted_platform::tree_read_link(const std::string& path, std::string& target) {
    const auto found = tree.find(path);
    if (found == tree.end()) return NOT_FOUND;
    target = found->second.target;
    return {};
}

std::string scripted_platform::tree_read_attributes(const std::string& path, std::vector<host_attribute>& out) {
    const auto found = tree.find(path);
    if (found == tree.end()) return NOT_FOUND;
    out = found->second.attributes;
    return {};
}

int scripted_platform::tree_open_file(const std::string& path) { return open_for_reading(path); }

std::string scripted_platform::tree_make(const std::string& path, host_node node, uint32_t mode, uint32_t major,
                                         uint32_t minor) {
    tree_node* n = nullptr;
    if (std::string why = tree_reach(path, true, n); !why.empty()) return why;
    n->object.node = node;
    // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644
    // becomes 0644. The type is held in object.node instead.
    n->object.mode = mode & 07777;
    n->object.major = major;
    n->object.minor = minor;
    return {};
}

std::string scripted_platform::tree_make_symlink(const std::string& target, const std::string& path) {
    tree_node* n = nullptr;
    if (std::string why = tree_reach(path, true, n); !why.empty()) return why;
    n->object.node = host_node::symlink;
    n->object.mode = 0777;
    // A link's size is the byte length of its target, as lstat reports it.
    n->object.size = target.size();
    n->target = target;
    return {};
}

// The missing source is reported first, then a refusal set for the new path, then a taken path. A
// refusal set for existing has no effect here.
std::string scripted_platform::tree_make_hard_link(const std::string& existing, const std::string& path) {
    const auto found = tree.find(existing);
    if (found == tree.end()) return NOT_FOUND;
    if (const auto refused = tree_refusals.find(path); refused != tree_refusals.end()) return refused->second;
    if (tree.count(path)) return EXISTS;
    const uint64_t inode = found->second.object.inode;
    // The new name gets a copy of the node, inode number included. The shared inode number is what
    // ties the names together; contents are not shared, so a later write under one name does not
    // show under the other.
    tree[path] = found->second;
    uint64_t links = 0;
    // The count must be complete before it is stored, hence two passes. A file with one name that
    // gains a second is counted twice, and both nodes then say 2.
    for (const auto& [name, node] : tree) links += node.object.inode == inode ? 1 : 0;
    for (auto& [name, node] : tree) {
        if (node.object.inode == inode) node.object.links = links;
    }
    return {};
}

std::string scripted_platform::tree_remove(const std::string& path) {
    if (const auto refused = tree_refusals.find(path); refused != tree_refusals.end()) return refused->second;
    return tree.erase(path) ? std::string() : NOT_FOUND;
}

int scripted_platform::tree_create_file(const std::string& path, std::string& reason) {
    tree_node* n = nullptr;
    // Only a regular file is replaced. Any other object stays, and tree_reach then answers that
    // the path exists. The replacement is a new node with a new inode number, not the old one
    // emptied.
    if (tree.count(path) && tree[path].object.node == host_node::regular) tree.erase(path);  // O_TRUNC
    reason = tree_reach(path, true, n);
    if (!reason.empty()) return -1;
    n->object.node = host_node::regular;
    n->object.mode = 0600;
    // The handle stands for a position in this list, which holds paths rather than node pointers;
    // writes look the node up again by path.
    tree_open_.push_back(path);
    return static_cast<int>(tree_open_.size()) - 1 + TREE_FIRST_HANDLE;
}

std::string scripted_platform::tree_write_at(int handle, uint64_t offset, const uint8_t* data, size_t length) {
    const size_t index = static_cast<size_t>(handle - TREE_FIRST_HANDLE);
    // A handle below the first one wraps to a huge index, so the handle itself is tested too
    // before the list is used.
    if (handle < TREE_FIRST_HANDLE || index >= tree_open_.size()) return "Bad file descriptor";
    tree_node& n = tree[tree_open_[index]];
    // Grows but never shrinks, and a gap reads as zeros: 4 bytes written at offset 8 of an empty
    // file make 12 bytes, the first 8 zero. object.size stays as it was until tree_finish_file.
    if (n.contents.size() < offset + length) n.contents.resize(offset + length);
    std::copy(data, data + length, n.contents.begin() + static_cast<long>(offset));
    // Each write is logged with its offset and length in call order, so skipped ranges can be told
    // from zeros that were written.
    n.written.emplace_back(offset, length);
    return {};
}

std::string scripted_platform::tree_finish_file(int handle, uint64_t size) {
    const size_t index = static_cast<size_t>(handle - TREE_FIRST_HANDLE);
    if (handle < TREE_FIRST_HANDLE || index >= tree_open_.size()) return "Bad file descriptor";
    tree_node& n = tree[tree_open_[index]];
    // Sets the final length either way: longer contents are cut, shorter ones are extended with
    // zeros, which covers a hole at the end that no write reached. The handle stays in the list.
    n.contents.resize(size);
    n.object.size = size;
    return {};
}

std::string scripted_platform::tree_set_attribute(const std::string& path, const host_attribute& attribute) {
    tree_node* n = nullptr;
    if (std::string why = tree_reach(path, false, n); !why.empty()) return why;
    // Appends without looking for an earlier entry, so attributes stay in call order and setting
    // one twice leaves two entries.
    n->attributes.push_back(attribute);
    return {};
}

// Leaves the mode alone, so the result does not depend on whether owner or mode is set first.
std::string scripted_platform::tree_set_owner(const std::string& path, uint32_t uid, uint32_t gid) {
    tree_node* n = nullptr;
    if (std::string why = tree_reach(path, false, n); !why.empty()) return why;
    n->object.uid = uid;
    n->object.gid = gid;
    return {};
}

std::string scripted_platform::tree_set_mode(const std::string& path, uint32_t mode) {
    tree_node* n = nullptr;
    if (std::string why = tree_reach(path, false, n); !why.empty()) return why;
    n->object.mode = mode & 07777;
    return {};
}

std::string scripted_platform::tree_set_times(const std::string& path, host_time atime, host_time mtime) {
    tree_node* n = nullptr;
    if (std::string why = tree_reach(path, false, n); !why.empty()) return why;
    n->object.atime = atime;
    n->object.mtime = mtime;
    return {};
}

}  // namespace xtls
