// Host trees: the platform's tree services over the host's own calls
// (host_calls.h), with what any host shares: how far each new file was
// written, so that only a file ending in a hole has its size set.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/host_calls.h"
#include "platform/host_platform.h"

namespace xtls {

std::string host_platform::tree_stat(const std::string& path, host_object& out) { return host::tree_stat(path, out); }

std::string host_platform::tree_list(const std::string& path, std::vector<std::string>& names) {
    return host::tree_list(path, names);
}

std::string host_platform::tree_read_link(const std::string& path, std::string& target) {
    return host::tree_read_link(path, target);
}

std::string host_platform::tree_read_attributes(const std::string& path, std::vector<host_attribute>& out) {
    return host::tree_read_attributes(path, out);
}

int host_platform::tree_open_file(const std::string& path) {
    // A member of a tree the walk found regular: read as it is, not taken
    // for a stream to be copied first.
    host::error_code error = 0;
    const host::handle h = host::tree_open_file(path, error);
    return h == host::NO_HANDLE ? -1 : add_file(h);
}

std::string host_platform::tree_make(const std::string& path, host_node node, uint32_t mode, uint32_t major,
                                     uint32_t minor) {
    return host::tree_make(path, node, mode, major, minor);
}

std::string host_platform::tree_make_symlink(const std::string& target, const std::string& path) {
    return host::tree_make_symlink(target, path);
}

std::string host_platform::tree_make_hard_link(const std::string& existing, const std::string& path) {
    return host::tree_make_hard_link(existing, path);
}

std::string host_platform::tree_remove(const std::string& path) { return host::tree_remove(path); }

int host_platform::tree_create_file(const std::string& path, std::string& reason) {
    const host::handle h = host::tree_create_file(path, reason);
    if (h == host::NO_HANDLE) return -1;
    const int number = next_tree_file_++;
    tree_files_[number] = {h, 0};
    return number;
}

std::string host_platform::tree_write_at(int handle, uint64_t offset, const uint8_t* data, size_t length) {
    const auto file = tree_files_.find(handle);
    if (file == tree_files_.end()) return "no such open file";
    host::error_code error = 0;
    if (!host::write_at(file->second.h, data, length, offset, error)) return host::error_text(error);
    file->second.written_end = std::max(file->second.written_end, offset + length);
    return {};
}

std::string host_platform::tree_finish_file(int handle, uint64_t size) {
    const auto file = tree_files_.find(handle);
    if (file == tree_files_.end()) return "no such open file";
    // Only a file whose writes stopped short of its size needs one.
    std::string reason = file->second.written_end == size ? std::string() : host::tree_set_size(file->second.h, size);
    host::close(file->second.h);
    tree_files_.erase(file);
    return reason;
}

std::string host_platform::tree_set_attribute(const std::string& path, const host_attribute& attribute) {
    return host::tree_set_attribute(path, attribute);
}

std::string host_platform::tree_set_owner(const std::string& path, uint32_t uid, uint32_t gid) {
    return host::tree_set_owner(path, uid, gid);
}

std::string host_platform::tree_set_mode(const std::string& path, uint32_t mode) {
    return host::tree_set_mode(path, mode);
}

std::string host_platform::tree_set_times(const std::string& path, host_time atime, host_time mtime) {
    return host::tree_set_times(path, atime, mtime);
}

std::optional<uint32_t> host_platform::tree_id_of_name(const std::string& name, bool group) {
    return host::tree_id_of_name(name, group);
}

bool host_platform::tree_owners_settable() {
    if (owners_settable_ < 0) owners_settable_ = host::is_super_user() ? 1 : 0;
    return owners_settable_ == 1;
}

bool host_platform::stdout_is_terminal() { return host::is_terminal(host::stream::STDOUT); }

}  // namespace xtls
