// Host trees on a POSIX system: objects read with lstat, readlink and the
// l*xattr calls, made with mkdir, mknod, symlink, link and open, and given
// their owners, modes and times afterwards, links never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_calls.h"

namespace xtls::host {

namespace {

std::string reason_of(int error) { return std::strerror(error); }
// An empty string means success throughout these calls, anything else is the reason to show. The
// system call is made as this function's argument, so errno is read before another call can
// overwrite it.
std::string done_or_errno(int result) { return result == 0 ? std::string() : reason_of(errno); }

host_node node_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return host_node::regular;
        case S_IFDIR: return host_node::directory;
        case S_IFLNK: return host_node::symlink;
        case S_IFCHR: return host_node::char_device;
        case S_IFBLK: return host_node::block_device;
        case S_IFIFO: return host_node::fifo;
        case S_IFSOCK: return host_node::socket;
        default: return host_node::none;
    }
}

host_time time_of(const struct timespec& t) {
    return {static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

struct timespec timespec_of(host_time t) {
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(t.seconds);
    out.tv_nsec = static_cast<long>(t.nanoseconds);
    return out;
}

}  // namespace

// A path that does not exist is not an error: it gives an empty reason and an out reset to its
// defaults, so callers have to look at out as well as the returned string. Other failures, such as
// a directory on the way that may not be searched, reset out too but return their reason.
std::string tree_stat(const std::string& path, host_object& out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        out = host_object{};
        return errno == ENOENT ? std::string() : reason_of(errno);
    }
    out.node = node_of(st.st_mode);
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.size = static_cast<uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size. A file of 1048576
    // bytes with 8 blocks has 4096 bytes allocated and counts as sparse; with 2048 blocks it does
    // not.
    out.sparse = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_blocks) * 512 < out.size;
    out.atime = time_of(st.st_atim);
    out.mtime = time_of(st.st_mtim);
    // These come from st_rdev, the device a device node stands for; out.device below is the file
    // system that holds the object, which together with the inode tells whether two names are one
    // file.
    out.major = major(st.st_rdev);
    out.minor = minor(st.st_rdev);
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.links = st.st_nlink;
    return {};
}

std::string tree_list(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return reason_of(errno);
    errno = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call, since storing the name may have left a value in it.
        errno = 0;
    }
    // Kept before closedir, which may change errno. On an error, names still holds the entries
    // read so far.
    const int error = errno;
    ::closedir(dir);
    return error == 0 ? std::string() : reason_of(error);
}

std::optional<uint32_t> tree_id_of_name(const std::string& name, bool group) {
    // The files themselves, read line by line ("name:password:id:..."):
    // the name service library has no place in a static executable.
    FILE* file = std::fopen(group ? "/etc/group" : "/etc/passwd", "r");
    if (file == nullptr) return std::nullopt;
    std::optional<uint32_t> found;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        const std::string text(line);
        const size_t first = text.find(':');
        // The whole first field has to match: looking for "disk", a line starting "diskadmin:" is
        // passed over.
        if (first == std::string::npos || text.compare(0, first, name) != 0 || first != name.size()) continue;
        const size_t second = text.find(':', first + 1);
        if (second == std::string::npos) continue;
        uint32_t id = 0;
        const char* begin = text.data() + second + 1;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(begin, end, id);
        // The number must be there, fit 32 bits and end at a colon, or the search goes on with the
        // next line. In "disk:x:6:" the colons before the number are at 4 and 6, parsing starts at
        // 7 and stops at the colon at 8, giving 6.
        if (ec == std::errc() && ptr != begin && ptr < end && *ptr == ':') found = id;
    }
    std::fclose(file);
    return found;
}

std::string tree_read_link(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return reason_of(errno);
        // readlink cuts a long target without an error and adds no terminator, so a full buffer
        // may mean a cut one. A target of exactly 256 bytes is therefore read again with 512;
        // target is set only once the whole text is known.
        if (static_cast<size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(n));
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// A buffer for what an l*xattr call gives: on the stack, grown on the heap
// only for more. Most objects have no attributes, or a few small ones.
class attribute_buffer {
public:
    char* data() { return large_.empty() ? small_.data() : large_.data(); }
    size_t size() const { return large_.empty() ? small_.size() : large_.size(); }
    // Old contents need not survive the move from stack to heap, because read_grown repeats its
    // call after growing.
    void grow(size_t needed) { large_.resize(std::max(size() * 2, needed)); }

private:
    std::array<char, 1024> small_;
    std::vector<char> large_;
};

// The call's answer into the buffer, grown as the call asks: one call
// where the buffer holds it.
template <typename Call>
ssize_t read_grown(attribute_buffer& buffer, Call&& call) {
    for (;;) {
        const ssize_t length = call(buffer.data(), buffer.size());
        if (length >= 0 || errno != ERANGE) return length;
        const ssize_t needed = call(nullptr, 0);
        if (needed < 0) return needed;
        buffer.grow(static_cast<size_t>(needed) + 1);
    }
}

}  // namespace

std::string tree_read_attributes(const std::string& path, std::vector<host_attribute>& out) {
    out.clear();
    attribute_buffer names;
    const ssize_t length = read_grown(
        names, [&](char* buffer, size_t size) { return ::llistxattr(path.c_str(), buffer, size); });
    // A file system without extended attributes counts as an object that has none.
    if (length < 0) return errno == ENOTSUP ? std::string() : reason_of(errno);
    attribute_buffer value;
    // The list is names one after another, each ended by a zero byte. For "user.a" and "user.bc"
    // length is 15: at goes from 0 to 7 to 15, and the loop ends.
    for (size_t at = 0; at < static_cast<size_t>(length);) {
        host_attribute a;
        a.name.assign(names.data() + at, ::strnlen(names.data() + at, static_cast<size_t>(length) - at));
        at += a.name.size() + 1;
        const ssize_t got = read_grown(value, [&](char* buffer, size_t size) {
            return ::lgetxattr(path.c_str(), a.name.c_str(), buffer, size);
        });
        if (got < 0) {
            if (errno == ENODATA) continue;  // gone meanwhile
            return reason_of(errno);
        }
        a.value.assign(value.data(), value.data() + got);
        out.push_back(std::move(a));
    }
    return {};
}

handle tree_open_file(const std::string& path, error_code& error) {
    // Never waits: an object swapped for a FIFO since the walk saw it
    // reads as empty instead of blocking.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) error = errno;
    return fd;
}

// The process umask can still clear bits of the mode given here. Regular files and symbolic links
// end in EINVAL, as tree_create_file and tree_make_symlink make those.
std::string tree_make(const std::string& path, host_node node, uint32_t mode, uint32_t major_number,
                                     uint32_t minor_number) {
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    switch (node) {
        case host_node::directory:
            return done_or_errno(::mkdir(path.c_str(), bits));
        case host_node::fifo:
            return done_or_errno(::mkfifo(path.c_str(), bits));
        case host_node::socket:
            return done_or_errno(::mknod(path.c_str(), S_IFSOCK | bits, 0));
        case host_node::char_device:
        case host_node::block_device: {
            const mode_t type = node == host_node::char_device ? S_IFCHR : S_IFBLK;
            return done_or_errno(::mknod(path.c_str(), type | bits, makedev(major_number, minor_number)));
        }
        default:
            return reason_of(EINVAL);
    }
}

std::string tree_make_symlink(const std::string& target, const std::string& path) {
    return done_or_errno(::symlink(target.c_str(), path.c_str()));
}

std::string tree_make_hard_link(const std::string& existing, const std::string& path) {
    return done_or_errno(::link(existing.c_str(), path.c_str()));
}

std::string tree_remove(const std::string& path) { return done_or_errno(::unlink(path.c_str())); }

handle tree_create_file(const std::string& path, std::string& reason) {
    // The 0600 applies only to a file newly made; one already there is emptied and keeps its mode.
    // A symbolic link at the path makes the open fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) reason = reason_of(errno);
    return fd;
}

// Extending leaves a hole that reads as zeros: with 4096 bytes written and a size of 10000, the
// last 5904 take no writing.
std::string tree_set_size(handle h, uint64_t size) {
    return done_or_errno(::ftruncate(static_cast<int>(h), static_cast<off_t>(size)));
}

std::string tree_set_attribute(const std::string& path, const host_attribute& attribute) {
    // Flags of 0 create the attribute or replace its value. The length is passed along, so values
    // may contain zero bytes.
    return done_or_errno(
        ::lsetxattr(path.c_str(), attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0));
}

// Changing the owner can clear the set-user-ID and set-group-ID bits of an executable, so a mode
// that has them must be set after this.
std::string tree_set_owner(const std::string& path, uint32_t uid, uint32_t gid) {
    return done_or_errno(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
}

std::string tree_set_mode(const std::string& path, uint32_t mode) {
    return done_or_errno(::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)));
}

// Later writes to a file, or new entries in a directory, move its modification time again, so
// times have to be set last.
std::string tree_set_times(const std::string& path, host_time atime, host_time mtime) {
    const struct timespec times[2] = {timespec_of(atime), timespec_of(mtime)};
    return done_or_errno(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// The effective user counts, not the one who started the program.
// host_platform::tree_owners_settable keeps the first answer, so a later change of user goes
// unnoticed there.
bool is_super_user() { return ::geteuid() == 0; }

}  // namespace xtls::host
