// A writing command's change, held against stop requests (interrupt,
// termination, hang-up, broken pipe) from its first disk change to its
// last flush: a stop met there either has the change undone or lets it
// complete, and the run then ends with status -1 and one of these lines.
#pragma once

namespace xtls {

struct run_context;

inline constexpr const char* STOPPED_NOTHING_CHANGED = "Interrupted: nothing was changed\n";
inline constexpr const char* STOPPED_CHANGE_COMPLETED = "Interrupted: the change was completed\n";

// Before the first change: stops are noted from here on, not obeyed.
void begin_held_change(run_context& ctx);

// After the last flush: stops are obeyed again; one that was noted in
// between ends the run (status -1) with STOPPED_CHANGE_COMPLETED.
void end_held_change(run_context& ctx);

// After the change was undone and flushed: ends the run (status -1) with
// STOPPED_NOTHING_CHANGED.
[[noreturn]] void end_undone_change(run_context& ctx);

}  // namespace xtls
