// A writing command's change, held against stop requests (interrupt,
// termination, hang-up, broken pipe) from its first disk change to its
// last flush: a stop met there either has the change undone or lets it
// complete, and the run then ends with status -1 and one of these lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace xtls {

struct run_context;

inline constexpr const char* STOPPED_NOTHING_CHANGED = "Interrupted: nothing was changed\n";
inline constexpr const char* STOPPED_CHANGE_COMPLETED = "Interrupted: the change was completed\n";

// Before the next of several changes of one run (paths, matches): what the
// last one left in the caches is not carried over, and after a change that
// failed (reread set) the superblock and descriptors are read afresh.
void begin_next_change(run_context& ctx, bool reread);

// Several changes of one run, in order, as rm and chmod take their paths:
// change(k) makes the k-th and returns its status. One that fails has said
// why and the others are still made; the result is then -1. A change that
// ends the process midway has its transaction dropped, so that nothing of
// it is read or committed by the next. A stop requested during one ends the
// run after it (-1). Before each change after the first the caches are
// cleared (begin_next_change), and the superblock and descriptors read
// afresh after a failed change, or always with reread_always.
int run_changes(run_context& ctx, size_t count, const std::function<int(size_t)>& change,
                bool reread_always = false);

// Before the first change: stops are noted from here on, not obeyed. On a
// volume with a journal, the change becomes one transaction
// (journal/transaction.h): its metadata writes are collected until
// end_held_change commits them; new blocks that nothing names yet are
// written in place under a new_blocks_in_place guard.
void begin_held_change(run_context& ctx);

// True while the change is written through the journal: the volume stays
// consistent at every moment, so it need not be marked not clean.
bool change_journaled(const run_context& ctx);

// The change's ordering point: what was written so far reaches the disk
// before what follows. Without a journal, the drive is flushed; inside a
// transaction nothing is: the metadata waits for the commit, and the blocks
// written in place reach the disk with the log, before the commit block.
// False when the flush failed.
bool flush_change(run_context& ctx);

// After the last flush: a transaction is committed and written home; stops
// are obeyed again; one that was noted in between ends the run (status -1)
// with STOPPED_CHANGE_COMPLETED.
void end_held_change(run_context& ctx);

// After the change was undone and flushed (inside a transaction: instead of
// any undo, the transaction is dropped here): ends the run (status -1) with
// STOPPED_NOTHING_CHANGED.
[[noreturn]] void end_undone_change(run_context& ctx);

// A change stopped where what was done so far is whole: a transaction is
// committed and written home, and the run ends (status -1) with line.
[[noreturn]] void end_stopped_change(run_context& ctx, const std::string& line);

}  // namespace xtls
