// What the Windows side of the host shares between its files: host paths
// in UTF-16, and the record behind each handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/host_calls.h"

namespace xtls::host {

// The UTF-16 form of a UTF-8 text, for a wide call.
std::wstring wide(const std::string& text);
// The UTF-8 form of a text a wide call gave.
std::string narrow(const wchar_t* text, size_t length);
inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// A path as the wide calls take it: separators made '\', and an absolute
// path given the \\?\ prefix, so that no length limit applies. Device
// names (\\.\PhysicalDrive0, \\.\pipe\..., NUL) stay as they are.
std::wstring host_path(const std::string& path);

// The text of a Windows error code, without its final period and line end.
std::string windows_error_text(DWORD error);

// What stands behind a handle of host_calls.h.
struct win_file {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool disk = false;           // a whole disk or a volume: whole sectors only
    uint32_t sector_size = 512;  // of a disk
    uint64_t disk_size = 0;      // of a disk
    uint32_t disk_number = UINT32_MAX;  // of a whole disk, as Windows numbers them
    bool standard = false;       // one of the three standard streams: never closed
};

win_file* file_of(handle h);
handle handle_of(win_file* file);

}  // namespace xtls::host
