// The host's own calls on Windows: wide Win32 calls, texts converted from
// and to UTF-8 at each of them. Image files and whole disks
// (\\.\PhysicalDriveN) serve the drives; a disk is read and written in
// whole sectors through an aligned buffer (sector_io).
#include "platform/host_windows.h"

#include <shellapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_names.h"
#include "platform/sector_io.h"
#include "platform/wide_text.h"

namespace xtls::host {

namespace {

// Transfers of one call at most this long (a DWORD holds the count).
constexpr size_t CALL_MAX = 1u << 30;
// A disk's transfers through the aligned buffer, at most this long.
constexpr size_t DISK_CHUNK = 1u << 20;

// The locks between processes are taken on one byte far past the end of
// any image: Windows' locks also bar reads and writes of the bytes they
// cover, through every other handle, this process's writing handle too.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFF00;

// Set when a stop was requested while the writing command held stops off;
// read by the main thread, set by the thread Windows runs the handler on.
std::atomic<bool> stop_noted{false};
// Whether a writing command holds stops off (hold_stops).
std::atomic<bool> holding{false};

bool starts_with_nocase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    return text.size() >= n && _wcsnicmp(text.c_str(), prefix, n) == 0;
}

bool is_device_path(const std::string& path) {
    return path.size() >= 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
           (path[2] == '.' || path[2] == '?') && (path[3] == '\\' || path[3] == '/');
}

OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// The reader of standard output went away (xtcat file | more, and more
// ended): as a broken pipe ends the program on POSIX, it ends quietly
// here, unless a writing command holds stops off, which then only notes it.
bool reader_gone(DWORD error) { return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE; }

[[noreturn]] void end_quietly() { ::ExitProcess(255); }

bool disk_raw_read(HANDLE h, uint8_t* buffer, size_t length, uint64_t offset) {
    OVERLAPPED o = at_offset(offset);
    DWORD got = 0;
    return ::ReadFile(h, buffer, static_cast<DWORD>(length), &got, &o) && got == length;
}

bool disk_raw_write(HANDLE h, const uint8_t* buffer, size_t length, uint64_t offset) {
    OVERLAPPED o = at_offset(offset);
    DWORD put = 0;
    return ::WriteFile(h, buffer, static_cast<DWORD>(length), &put, &o) && put == length;
}

// Learns whether h is a disk or a volume, and its size and sector size,
// from the disk's answers to the size queries.
void learn_disk(win_file& f) {
    uint8_t length_answer[8]{};
    uint8_t geometry_answer[256]{};
    DWORD length_size = 0, geometry_size = 0;
    const bool have_length = ::DeviceIoControl(f.h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, length_answer,
                                               sizeof length_answer, &length_size, nullptr);
    const bool have_geometry = ::DeviceIoControl(f.h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geometry_answer,
                                                 sizeof geometry_answer, &geometry_size, nullptr);
    if (!have_length && !have_geometry) return;
    const disk_measure m = decode_disk_measure(have_length ? length_answer : nullptr, length_size,
                                               have_geometry ? geometry_answer : nullptr, geometry_size);
    if (!m.known) return;
    f.disk = true;
    f.disk_size = m.size;
    f.sector_size = m.sector_size;
    STORAGE_DEVICE_NUMBER number{};
    DWORD got = 0;
    if (::DeviceIoControl(f.h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr) &&
        number.DeviceType == FILE_DEVICE_DISK && number.PartitionNumber == 0)
        f.disk_number = number.DeviceNumber;
}

handle wrap(HANDLE h) {
    auto* f = new win_file;
    f->h = h;
    return handle_of(f);
}

// Each mounted volume (one with a file system Windows reads: a Linux
// partition is RAW to it and not mounted) whose extents on disk
// disk_number touch [begin, end).
bool mounted_volume_touches(uint32_t disk_number, uint64_t begin, uint64_t end) {
    wchar_t name[MAX_PATH + 1];
    HANDLE search = ::FindFirstVolumeW(name, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool touches = false;
    do {
        // \\?\Volume{...}\ names the root; without the last '\' the volume.
        std::wstring volume = name;
        wchar_t file_system[MAX_PATH + 1]{};
        if (!::GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH))
            continue;
        if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
        HANDLE v = ::CreateFileW(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        if (v == INVALID_HANDLE_VALUE) continue;
        std::vector<uint8_t> answer(8 + 24 * 32);
        DWORD got = 0;
        if (::DeviceIoControl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer.data(),
                              static_cast<DWORD>(answer.size()), &got, nullptr) &&
            extents_overlap(answer.data(), got, disk_number, begin, end))
            touches = true;
        ::CloseHandle(v);
    } while (!touches && ::FindNextVolumeW(search, name, MAX_PATH));
    ::FindVolumeClose(search);
    return touches;
}

BOOL WINAPI on_control(DWORD event) {
    stop_noted = true;
    // Closing the console, logging off, shutting down: Windows ends the
    // process when the handler returns. The main thread is given the time
    // to undo its change and end the process itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
    return TRUE;
}

HANDLE std_handle(stream s) {
    switch (s) {
        case stream::STDIN: return ::GetStdHandle(STD_INPUT_HANDLE);
        case stream::STDOUT: return ::GetStdHandle(STD_OUTPUT_HANDLE);
        default: return ::GetStdHandle(STD_ERROR_HANDLE);
    }
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode);
}

// One argument as the C run time of the program started reads it back.
std::wstring quoted_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

// --- Texts and handles ---

std::wstring wide(const std::string& text) {
    const std::u16string u = utf16_of(text);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text, size_t length) {
    return utf8_of(std::u16string(text, text + length));
}

std::wstring host_path(const std::string& path) {
    if (is_device_path(path)) {
        std::wstring w = wide(path);
        for (wchar_t& c : w)
            if (c == L'/') c = L'\\';
        return w;
    }
    std::wstring w = wide(path);
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    if (w.empty()) return w;
    const DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0) return w;
    std::wstring full(need, L'\0');
    const DWORD got = ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return w;
    full.resize(got);
    if (starts_with_nocase(full, L"\\\\.\\") || starts_with_nocase(full, L"\\\\?\\")) return full;  // NUL, CON
    if (starts_with_nocase(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string windows_error_text(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? narrow(text, n) : std::string();
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(error) : out;
}

win_file* file_of(handle h) { return reinterpret_cast<win_file*>(h); }

handle handle_of(win_file* file) { return reinterpret_cast<handle>(file); }

std::string error_text(error_code error) { return windows_error_text(static_cast<DWORD>(error)); }

error_code last_error() { return static_cast<error_code>(::GetLastError()); }

// --- Files and disks ---

handle open_file(const std::string& path, open_mode mode, error_code& error) {
    // The name Linux gives standard input serves here too (a pipe, or the
    // console: CONIN$ names that as well).
    if (path == "/dev/stdin" && mode == open_mode::READ) {
        const handle in = duplicate(standard(stream::STDIN));
        if (in == NO_HANDLE) error = last_error();
        return in;
    }
    const DWORD access = mode == open_mode::READ ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Others may go on reading and writing: a disk is shared with Windows,
    // and the locks between xtls processes are locks of their own.
    HANDLE h = ::CreateFileW(host_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        return NO_HANDLE;
    }
    const handle out = wrap(h);
    if (::GetFileType(h) == FILE_TYPE_DISK && is_device_path(path)) learn_disk(*file_of(out));
    return out;
}

handle create_file(const std::string& path, error_code& error) {
    HANDLE h = ::CreateFileW(host_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        return NO_HANDLE;
    }
    // A file copied out keeps the holes of the Linux file where the file
    // system has sparse files; elsewhere this is refused and the holes
    // are written as zeros.
    if (::GetFileType(h) == FILE_TYPE_DISK) {
        DWORD got = 0;
        ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
    }
    return wrap(h);
}

bool describe(handle h, file_info& info, error_code& error) {
    const win_file& f = *file_of(h);
    info = file_info{};
    if (f.disk) {
        info.kind = file_kind::DISK;
        info.size = f.disk_size;
        info.volume = 0xD15C;  // disks apart from every file
        info.index = f.disk_number;
        return true;
    }
    const DWORD type = ::GetFileType(f.h);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
            error = last_error();
            return false;
        }
        info.kind = file_kind::STREAM;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION about{};
    if (!::GetFileInformationByHandle(f.h, &about)) {
        error = last_error();
        return false;
    }
    info.volume = about.dwVolumeSerialNumber;
    info.index = (static_cast<uint64_t>(about.nFileIndexHigh) << 32) | about.nFileIndexLow;
    if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = file_kind::DIRECTORY;
        return true;
    }
    info.kind = file_kind::REGULAR;
    info.size = (static_cast<uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
    return true;
}

void close(handle h) {
    if (h == NO_HANDLE) return;
    win_file* f = file_of(h);
    if (f == nullptr || f->standard) return;
    ::CloseHandle(f->h);
    delete f;
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(host_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

long read_some(handle h, uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(length - done, CALL_MAX));
        if (!::ReadFile(file_of(h)->h, data + done, want, &got, nullptr)) {
            // A pipe whose writer closed has ended.
            if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) break;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<long>(done);
}

size_t write_all(handle h, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(length - done, CALL_MAX));
        if (!::WriteFile(file_of(h)->h, data + done, want, &put, nullptr)) {
            if (file_of(h)->standard && reader_gone(::GetLastError())) {
                if (!holding.load()) end_quietly();
                stop_noted = true;
            }
            break;
        }
        if (put == 0) break;
        done += put;
    }
    return done;
}

bool seek(handle h, uint64_t position) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(position);
    return ::SetFilePointerEx(file_of(h)->h, to, nullptr, FILE_BEGIN);
}

bool set_size(handle h, uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(file_of(h)->h, FileEndOfFileInfo, &end, sizeof end)) return true;
    // Older systems: the end is where the position is.
    LARGE_INTEGER at{}, zero{};
    if (!::SetFilePointerEx(file_of(h)->h, zero, &at, FILE_CURRENT)) return false;
    const bool done = seek(h, size) && ::SetEndOfFile(file_of(h)->h);
    ::SetFilePointerEx(file_of(h)->h, at, nullptr, FILE_BEGIN);
    return done;
}

bool read_at(handle h, uint8_t* data, size_t length, uint64_t offset, bool& short_read) {
    short_read = false;
    const win_file& f = *file_of(h);
    if (f.disk) {
        if (offset + length > f.disk_size) {
            short_read = true;
            return false;
        }
        return read_through_sectors(data, length, offset, f.sector_size, DISK_CHUNK,
                                    [&](uint8_t* buffer, size_t n, uint64_t at) { return disk_raw_read(f.h, buffer, n, at); });
    }
    size_t done = 0;
    while (done < length) {
        OVERLAPPED o = at_offset(offset + done);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(length - done, CALL_MAX));
        if (!::ReadFile(f.h, data + done, want, &got, &o)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) short_read = true;
            return false;
        }
        if (got == 0) {
            short_read = true;
            return false;
        }
        done += got;
    }
    return true;
}

bool write_at(handle h, const uint8_t* data, size_t length, uint64_t offset, error_code& error) {
    const win_file& f = *file_of(h);
    if (f.disk) {
        const bool written = write_through_sectors(
            data, length, offset, f.sector_size, DISK_CHUNK,
            [&](uint8_t* buffer, size_t n, uint64_t at) { return disk_raw_read(f.h, buffer, n, at); },
            [&](const uint8_t* buffer, size_t n, uint64_t at) { return disk_raw_write(f.h, buffer, n, at); });
        if (!written) error = last_error() != 0 ? last_error() : ERROR_WRITE_FAULT;
        return written;
    }
    size_t done = 0;
    while (done < length) {
        OVERLAPPED o = at_offset(offset + done);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min(length - done, CALL_MAX));
        if (!::WriteFile(f.h, data + done, want, &put, &o) || put == 0) {
            error = last_error() != 0 ? last_error() : ERROR_WRITE_FAULT;
            return false;
        }
        done += put;
    }
    return true;
}

bool sync(handle h) { return ::FlushFileBuffers(file_of(h)->h); }

extent probe(handle h, uint64_t offset) {
    const win_file& f = *file_of(h);
    if (f.disk) return {extent::UNKNOWN, 0};
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(f.h, &size)) return {extent::UNKNOWN, 0};
    const uint64_t end = static_cast<uint64_t>(size.QuadPart);
    if (offset >= end) return {extent::HOLE_TO_END, 0};
    FILE_ALLOCATED_RANGE_BUFFER ask{};
    ask.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    ask.Length.QuadPart = static_cast<LONGLONG>(end - offset);
    FILE_ALLOCATED_RANGE_BUFFER found{};
    DWORD got = 0;
    // One range is enough: the first one at or after offset.
    if (!::DeviceIoControl(f.h, FSCTL_QUERY_ALLOCATED_RANGES, &ask, sizeof ask, &found, sizeof found, &got,
                           nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA)
        return {extent::UNKNOWN, 0};
    if (got < sizeof found) return {extent::HOLE_TO_END, 0};
    const uint64_t begin = static_cast<uint64_t>(found.FileOffset.QuadPart);
    const uint64_t stop = begin + static_cast<uint64_t>(found.Length.QuadPart);
    if (begin > offset) return {extent::HOLE, begin};
    return {extent::DATA, stop > offset ? stop : UINT64_MAX};
}

lock_result lock(handle h, bool exclusive, bool wait) {
    const win_file& f = *file_of(h);
    if (f.disk) return lock_result::NOT_SUPPORTED;
    OVERLAPPED o{};
    o.Offset = LOCK_OFFSET_LOW;
    o.OffsetHigh = LOCK_OFFSET_HIGH;
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(f.h, flags, 0, 1, 0, &o)) return lock_result::TAKEN;
    const DWORD error = ::GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? lock_result::BUSY
                                                                       : lock_result::NOT_SUPPORTED;
}

bool used_by_system(handle h) {
    const win_file& f = *file_of(h);
    return f.disk && f.disk_number != UINT32_MAX && mounted_volume_touches(f.disk_number, 0, UINT64_MAX);
}

bool used_in_range(handle h, uint64_t begin, uint64_t end) {
    const win_file& f = *file_of(h);
    return f.disk && f.disk_number != UINT32_MAX && mounted_volume_touches(f.disk_number, begin, end);
}

std::string open_advice(const std::string& path, error_code error) {
    if (error != ERROR_ACCESS_DENIED || !is_device_path(path)) return {};
    return "Windows opens whole disks for administrators only: start the command prompt or PowerShell "
           "with \"Run as administrator\"";
}

std::string unholdable_name(const std::string& name) { return windows_name_rule(name); }

handle make_temporary(std::string& name, error_code& error) {
    wchar_t directory[MAX_PATH + 1]{};
    const DWORD n = ::GetTempPathW(MAX_PATH, directory);
    name = n > 0 ? narrow(directory, n) : std::string(".");
    wchar_t file[MAX_PATH + 1]{};
    if (n == 0 || ::GetTempFileNameW(directory, L"xtl", 0, file) == 0) {
        error = last_error();
        return NO_HANDLE;
    }
    name = narrow(file, std::wcslen(file));
    // Nothing is left behind, however the run ends: the file goes with its
    // last handle.
    HANDLE h = ::CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = last_error();
        ::DeleteFileW(file);
        return NO_HANDLE;
    }
    return wrap(h);
}

handle duplicate(handle h) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), file_of(h)->h, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return NO_HANDLE;
    auto* f = new win_file(*file_of(h));
    f->h = copy;
    f->standard = false;
    return handle_of(f);
}

// --- Console ---

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) out.push_back(narrow(args[k], std::wcslen(args[k])));
    ::LocalFree(args);
    // The program's name as its file is named ("xtcat" typed at the prompt
    // runs C:\...\xtcat.exe): that name selects the command.
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (n == 0) break;
        if (n < module.size()) {
            module.resize(n);
            if (out.empty()) out.emplace_back();
            out[0] = narrow(module);
            break;
        }
        module.resize(module.size() * 2);
    }
    return out;
}

handle standard(stream s) {
    // The three records live as long as the process; their handles are
    // never closed here.
    static win_file streams[3];
    win_file& f = streams[static_cast<int>(s)];
    f.h = std_handle(s);
    f.standard = true;
    return handle_of(&f);
}

bool is_terminal(stream s) { return is_console(std_handle(s)); }

size_t write_text(stream s, const char* text, size_t length) {
    const HANDLE h = std_handle(s);
    if (is_console(h)) {
        // The console shows Unicode whatever its code page.
        const std::wstring w = wide(std::string(text, length));
        DWORD put = 0;
        for (size_t at = 0; at < w.size(); at += put) {
            if (!::WriteConsoleW(h, w.data() + at, static_cast<DWORD>(std::min<size_t>(w.size() - at, 16384)), &put,
                                 nullptr) ||
                put == 0)
                return 0;
        }
        return length;
    }
    // A pipe or a file gets the UTF-8 bytes, in text mode: each line ends
    // in CR LF.
    std::string lines;
    lines.reserve(length + length / 16);
    for (size_t k = 0; k < length; ++k) {
        if (text[k] == '\n') lines += '\r';
        lines += text[k];
    }
    const size_t put = write_all(standard(s), reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
    return put == lines.size() ? length : 0;
}

int read_key() {
    const HANDLE in = std_handle(stream::STDIN);
    DWORD saved = 0;
    if (!::GetConsoleMode(in, &saved)) return -1;
    // One key press, without waiting for Enter or echoing it; Ctrl-C stays
    // a control event.
    ::SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
    int answer = -1;
    while (!stop_noted.load()) {
        if (::WaitForSingleObject(in, 100) != WAIT_OBJECT_0) continue;
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!::ReadConsoleInputW(in, &record, 1, &got)) break;
        if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            record.Event.KeyEvent.uChar.UnicodeChar != 0) {
            const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
            answer = c < 0x80 ? static_cast<int>(c) : '?';
            break;
        }
    }
    ::SetConsoleMode(in, saved);
    return answer;
}

// --- Stops ---

void prepare_process() {
    // No dialog box for a drive without a medium: the call fails instead.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void hold_stops(bool hold) {
    holding = hold;
    ::SetConsoleCtrlHandler(on_control, hold ? TRUE : FALSE);
}

bool stop_requested() { return stop_noted.load(); }

// --- Clock, environment, other programs ---

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t monotonic_ms() { return static_cast<int64_t>(::GetTickCount64()); }

void set_up_local_time() { ::_tzset(); }

void local_time(int64_t t, std::tm& out) {
    const time_t value = static_cast<time_t>(t);
    if (::localtime_s(&out, &value) != 0) out = std::tm{};
}

const char* get_env(const char* name) {
    // The values as UTF-8, kept for the run: callers hold on to them as
    // the C library's own would be held.
    static std::map<std::string, std::string> values;
    const wchar_t* value = ::_wgetenv(wide(name).c_str());
    if (value == nullptr) return nullptr;
    std::string& kept = values[name];
    // A value handed out earlier stays valid while the variable is unchanged.
    if (std::string now_value = narrow(value, std::wcslen(value)); now_value != kept) kept = std::move(now_value);
    return kept.c_str();
}

bool run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::wstring line;
    for (const std::string& a : argv) line += (line.empty() ? L"" : L" ") + quoted_argument(wide(a));
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(host_path(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &start, &process))
        return false;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

uint16_t dos_error_of(error_code error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return 0x0003;  // path not found
        case ERROR_TOO_MANY_OPEN_FILES:
            return 0x0004;  // no handle left
        default:
            return 0x0005;  // access denied
    }
}

}  // namespace xtls::host
