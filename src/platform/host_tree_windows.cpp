// Host trees on Windows: directories, files, symbolic links where the
// system lets an ordinary user make them, times to 100 ns. What Windows
// cannot make (device files, FIFOs, sockets, owners, extended attributes)
// is refused with its reason, which the tree copy names once for the
// object; a name Windows cannot hold is refused the same way. Links are
// never followed in the last component.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_time.h"
#include "platform/host_calls.h"
#include "platform/host_names.h"
#include "platform/host_windows.h"

namespace xtls::host {

namespace {

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

std::string reason_of(DWORD error) { return windows_error_text(error); }
std::string done_or_error(bool done) { return done ? std::string() : reason_of(::GetLastError()); }

// The last component of a path, either separator.
std::string last_component(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t ticks_of_filetime(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME filetime_of(host_time t) {
    const uint64_t ticks = ticks_of(t);
    FILETIME out{};
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return out;
}

// The object itself, a link not followed, open for attributes only.
HANDLE open_object(const std::string& path, DWORD access) {
    return ::CreateFileW(host_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::string tree_stat(const std::string& path, host_object& out) {
    out = host_object{};
    HANDLE h = open_object(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? std::string() : reason_of(error);
    }
    BY_HANDLE_FILE_INFORMATION about{};
    const bool known = ::GetFileInformationByHandle(h, &about);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagged = known && (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!known) return reason_of(error);
    const bool directory = about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (tagged && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
        out.node = host_node::symlink;
    } else {
        out.node = directory ? host_node::directory : host_node::regular;
    }
    // Windows has no mode bits: read-only files lack the write bits.
    const bool read_only = about.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    out.mode = directory ? 0755 : (read_only ? 0444 : 0644);
    out.size = directory ? 0 : (static_cast<uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
    out.sparse = !directory && (about.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE);
    out.atime = time_of_ticks(ticks_of_filetime(about.ftLastAccessTime));
    out.mtime = time_of_ticks(ticks_of_filetime(about.ftLastWriteTime));
    out.device = about.dwVolumeSerialNumber;
    out.inode = (static_cast<uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    out.links = about.nNumberOfLinks;
    return {};
}

std::string tree_list(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    std::wstring pattern = host_path(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? std::string() : reason_of(error);
    }
    do {
        const std::string name = narrow(found.cFileName, std::wcslen(found.cFileName));
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileW(search, &found));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    return error == ERROR_NO_MORE_FILES ? std::string() : reason_of(error);
}

std::string tree_read_link(const std::string& path, std::string& target) {
    HANDLE h = open_object(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return reason_of(::GetLastError());
    // The reparse data of a symbolic link: a tag, lengths, then the names.
    std::vector<uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    const bool read = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                        static_cast<DWORD>(data.size()), &got, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!read) return reason_of(error);
    if (got < 20) return "not a symbolic link";
    const auto u16 = [&](size_t at) { return static_cast<size_t>(data[at] | (data[at + 1] << 8)); };
    const auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
    if (u32(0) != IO_REPARSE_TAG_SYMLINK) return "not a symbolic link";
    // The print name, else the substitute name, after 12 bytes of header
    // and the 4-byte flags.
    const size_t substitute_at = u16(8), substitute_length = u16(10);
    const size_t print_at = u16(12), print_length = u16(14);
    const size_t names = 20;
    const size_t at = names + (print_length > 0 ? print_at : substitute_at);
    const size_t length = print_length > 0 ? print_length : substitute_length;
    if (at + length > got) return "damaged symbolic link";
    std::wstring w(length / 2, L'\0');
    std::memcpy(w.data(), data.data() + at, length - length % 2);
    std::string text = narrow(w);
    for (char& c : text)
        if (c == '\\') c = '/';
    target = text;
    return {};
}

std::string tree_read_attributes(const std::string&, std::vector<host_attribute>& out) {
    out.clear();
    return {};
}

handle tree_open_file(const std::string& path, error_code& error) { return open_file(path, open_mode::READ, error); }

std::string tree_make(const std::string& path, host_node node, uint32_t, uint32_t, uint32_t) {
    if (const std::string rule = windows_name_rule(last_component(path)); !rule.empty()) return rule;
    switch (node) {
        case host_node::directory:
            return done_or_error(::CreateDirectoryW(host_path(path).c_str(), nullptr));
        case host_node::fifo:
            return "Windows file systems hold no FIFOs";
        case host_node::socket:
            return "Windows file systems hold no sockets";
        case host_node::char_device:
        case host_node::block_device:
            return "Windows file systems hold no device files";
        default:
            return reason_of(ERROR_INVALID_PARAMETER);
    }
}

std::string tree_make_symlink(const std::string& target, const std::string& path) {
    if (const std::string rule = windows_name_rule(last_component(path)); !rule.empty()) return rule;
    std::wstring to = wide(target);
    for (wchar_t& c : to)
        if (c == L'/') c = L'\\';
    // Without the developer mode an ordinary user may not make them: the
    // link is then named as not made.
    if (::CreateSymbolicLinkW(host_path(path).c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return {};
    const DWORD error = ::GetLastError();
    if (error == ERROR_PRIVILEGE_NOT_HELD)
        return "Windows lets only administrators or its developer mode make symbolic links";
    return reason_of(error);
}

std::string tree_make_hard_link(const std::string& existing, const std::string& path) {
    if (const std::string rule = windows_name_rule(last_component(path)); !rule.empty()) return rule;
    return done_or_error(::CreateHardLinkW(host_path(path).c_str(), host_path(existing).c_str(), nullptr));
}

std::string tree_remove(const std::string& path) {
    const std::wstring w = host_path(path);
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    // A link to a directory is removed as a directory, its target left.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return done_or_error(::RemoveDirectoryW(w.c_str()));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(w.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return done_or_error(::DeleteFileW(w.c_str()));
}

handle tree_create_file(const std::string& path, std::string& reason) {
    if (const std::string rule = windows_name_rule(last_component(path)); !rule.empty()) {
        reason = rule;
        return NO_HANDLE;
    }
    error_code error = 0;
    const handle h = create_file(path, error);
    if (h == NO_HANDLE) reason = reason_of(static_cast<DWORD>(error));
    return h;
}

std::string tree_set_size(handle h, uint64_t size) { return done_or_error(set_size(h, size)); }

std::string tree_set_attribute(const std::string&, const host_attribute& attribute) {
    return "Windows file systems hold no extended attribute " + attribute.name;
}

std::string tree_set_owner(const std::string&, uint32_t, uint32_t) {
    return "Windows file systems hold no Linux owners";
}

std::string tree_set_mode(const std::string& path, uint32_t mode) {
    // The one mode bit Windows keeps: a file nobody may write is read-only.
    const std::wstring w = host_path(path);
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return reason_of(::GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    const DWORD wanted = (mode & 0222) == 0 ? attributes | FILE_ATTRIBUTE_READONLY
                                            : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return wanted == attributes ? std::string() : done_or_error(::SetFileAttributesW(w.c_str(), wanted));
}

std::string tree_set_times(const std::string& path, host_time atime, host_time mtime) {
    HANDLE h = open_object(path, FILE_WRITE_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return reason_of(::GetLastError());
    const FILETIME a = filetime_of(atime), m = filetime_of(mtime);
    const bool done = ::SetFileTime(h, nullptr, &a, &m);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    return done ? std::string() : reason_of(error);
}

// Owners of Linux are never given on Windows.
bool is_super_user() { return false; }

// Windows has no database of Unix user and group names: an ACL entry named
// without its number keeps no owner of its own here.
std::optional<uint32_t> tree_id_of_name(const std::string&, bool) { return std::nullopt; }

}  // namespace xtls::host
