// Precautions for the DOS box of Windows 9x: the physical volume lock around
// direct writes and the creation of DOS files with long names.
#pragma once

#include <string>

namespace xtls {

struct run_context;

// Returns a DOS handle open for reading and writing on an empty file, or -1
// after "Error creating long filename\n".
int create_dos_file(run_context& ctx, const std::string& path);

// 1 locks, anything else unlocks; returns 0, a failure ends the process.
int lock_volume(run_context& ctx, int action);

}  // namespace xtls
