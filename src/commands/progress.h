// The progress line of a long copy: bytes done, total, rate and time left,
// one self-updating line on standard error, cleared when the copy ends.
#pragma once

#include <cstdint>
#include <string>

namespace xtls {

struct run_context;

// Copies up to this many bytes are quick enough to need no progress line.
constexpr uint64_t PROGRESS_MIN_BYTES = 4ull << 20;
// The line is redrawn at most this often.
constexpr int64_t PROGRESS_INTERVAL_MS = 200;

// "  12.5 MiB of 100.0 MiB  25.0 MiB/s  0:03 left": done and total, the
// rate since the start, the time left at that rate (h:mm:ss from an hour;
// "--:--" while no rate is known yet).
std::string progress_text(uint64_t done, uint64_t total, int64_t elapsed_ms);
// A tree's line: "1234 of 20000 files  " before the bytes' line.
std::string tree_progress_text(uint64_t files_done, uint64_t files_total, uint64_t done, uint64_t total,
                               int64_t elapsed_ms);

// Shows the line for a copy of total bytes when the copy is long, the
// platform can show it and the run is not quiet; clears it when destroyed,
// so that an ended run leaves no line behind.
class copy_progress {
public:
    copy_progress(run_context& ctx, uint64_t total, bool contents_on_stdout);
    // A whole tree: its files are counted too (total_files of them).
    copy_progress(run_context& ctx, uint64_t total, uint64_t total_files, bool contents_on_stdout);
    ~copy_progress();
    copy_progress(const copy_progress&) = delete;
    copy_progress& operator=(const copy_progress&) = delete;

    // bytes more are done.
    void advance(uint64_t bytes);
    // One more object of the tree is done.
    void advance_file();

private:
    run_context& ctx_;
    bool shown_ = false;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    uint64_t total_files_ = 0;  // 0: no tree
    uint64_t files_done_ = 0;
    int64_t start_ms_ = 0;
    int64_t drawn_ms_ = 0;
    bool drawn_ = false;
};

}  // namespace xtls
