// The run context: every process-wide record of one run, shared by the
// routines of all subsystems and passed to each of them, the way a file-system
// handle is. Nothing else holds state between calls, so a test builds a fresh
// context and starts from a clean run.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "dir/search_dir.h"
#include "disk/drive_info.h"
#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/records.h"
#include "ext2/volume.h"
#include "frontend/run_settings.h"
#include "journal/journal_state.h"
#include "platform/platform.h"

namespace xtls {

struct run_context {
    explicit run_context(platform& p) : plat(p) {}

    platform& plat;
    run_settings settings;
    drive_info drive;
    volume_info volume;
    ext2_inode inode_buffer;     // the one shared inode record (load_inode)
    std::vector<uint8_t> inode_raw;  // load_inode's read of a whole record
    bitmap_cache block_bitmap;   // modifyBlockBitmap's one-block cache
    bitmap_cache inode_bitmap;   // modifyInodeBitmap's one-block cache
    walk_state walk;             // block_list
    stream_state stream;         // read_inode
    search_state search;         // search_dir
    journal_state journal;       // the volume's journal: overlay and open transaction
    int path_ends_in_name = 0;   // set by resolve_path, read by list_dir
    // File contents go to standard output in this run: say and say_text
    // write to standard error instead.
    bool messages_to_stderr = false;
};

// "Ends the process": thrown with the exit status, caught in main. A status
// of -1 reaches the host as 255, as DOS reports it.
struct process_exit {
    int status;
};

[[noreturn]] void end_process(int status);

// Formatted output to standard output through the platform's writer
// (standard error in a run whose file contents take standard output).
// The C library's own formats (%zu, %llu) on every host; the Windows build
// formats through MinGW's C99 printf family for that.
#ifdef _WIN32
void say(run_context& ctx, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
#else
void say(run_context& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
void say_text(run_context& ctx, const std::string& text);
// One hint line on standard error, "xtls: " and text, beside a message on
// standard output whose text says too little.
void hint(run_context& ctx, const std::string& text);

}  // namespace xtls
