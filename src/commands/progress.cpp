/*
 * Turns byte counts and elapsed time into one line of text and decides when that line goes to the
 * platform. copy_progress adds up what its caller reports through advance and advance_file, and
 * the text functions are handed those totals. Whether anything is shown is settled once, in the
 * constructor; a hidden line still counts but never reads the clock.
 */
#include "commands/progress.h"

#include <cstdio>

#include "run_context.h"

namespace xtls {

namespace {

std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

std::string duration(uint64_t seconds) {
    char text[32];
    // 3725 seconds give "1:02:05"; below an hour the hours are left out, so 59 seconds give
    // "0:59".
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    }
    return text;
}

}  // namespace

std::string progress_text(uint64_t done, uint64_t total, int64_t elapsed_ms) {
    std::string text = mebibytes(done) + " of " + mebibytes(total) + "  ";
    if (elapsed_ms <= 0 || done == 0) return text + "--.- MiB/s  --:-- left";
    const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed_ms);  // bytes/s
    // An unsigned difference would wrap if more than total were done, so that case counts as
    // nothing left.
    const uint64_t rest = total > done ? total - done : 0;
    // The 0.5 rounds to the nearest second: 65 MiB left at 25 MiB/s is 2.6 s and shows as 0:03.
    const auto left = static_cast<uint64_t>(static_cast<double>(rest) / rate + 0.5);
    return text + mebibytes(static_cast<uint64_t>(rate)) + "/s  " + duration(left) + " left";
}

std::string tree_progress_text(uint64_t files_done, uint64_t files_total, uint64_t done, uint64_t total,
                               int64_t elapsed_ms) {
    return std::to_string(files_done) + " of " + std::to_string(files_total) + " files  " +
           progress_text(done, total, elapsed_ms);
}

copy_progress::copy_progress(run_context& ctx, uint64_t total, uint64_t total_files, bool contents_on_stdout)
    : copy_progress(ctx, total, contents_on_stdout) {
    // Setting this after the delegated constructor is early enough, since nothing is drawn before
    // the first advance.
    total_files_ = total_files;
}

copy_progress::copy_progress(run_context& ctx, uint64_t total, bool contents_on_stdout)
    : ctx_(ctx), total_(total) {
    shown_ = total > PROGRESS_MIN_BYTES && ctx.settings.quiet == 0 &&
             ctx.plat.progress_possible(contents_on_stdout);
    if (shown_) start_ms_ = ctx.plat.monotonic_ms();
}

copy_progress::~copy_progress() {
    if (shown_ && drawn_) ctx_.plat.show_progress(std::string());
}

void copy_progress::advance_file() {
    // Counted before advance runs, so that the last file already makes the line finished there.
    ++files_done_;
    advance(0);
}

void copy_progress::advance(uint64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const int64_t now = ctx_.plat.monotonic_ms();
    // The final state is drawn even inside the interval. Without a tree total_files_ is 0, so the
    // bytes alone decide.
    const bool finished = done_ >= total_ && files_done_ >= total_files_;
    if (drawn_ && now - drawn_ms_ < PROGRESS_INTERVAL_MS && !finished) return;
    ctx_.plat.show_progress(total_files_ > 0 ? tree_progress_text(files_done_, total_files_, done_, total_, now - start_ms_)
                                             : progress_text(done_, total_, now - start_ms_));
    drawn_ = true;
    drawn_ms_ = now;
}

}  // namespace xtls
