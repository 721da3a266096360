/*
 * Brackets a change so that an interruption cannot cut it in half, and runs several changes in a
 * row. begin_held_change is paired with one of three endings: two commit and one drops the
 * transaction, and end_held_change alone can return to its caller. run_changes turns a
 * process_exit thrown by one change into a status, so the next can still run.
 */
#include "commands/held_change.h"

#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

void begin_next_change(run_context& ctx, bool reread) {
    ctx.search = search_state{};
    ctx.walk = walk_state{};
    ctx.stream = stream_state{};
    ctx.block_bitmap = bitmap_cache{};
    ctx.inode_bitmap = bitmap_cache{};
    // A failed change may have altered the superblock and group descriptors in memory, so they are
    // read again from the volume.
    if (reread && (load_super(ctx) < 0 || load_groups(ctx) < 0)) end_process(-1);
}

int run_changes(run_context& ctx, size_t count, const std::function<int(size_t)>& change, bool reread_always) {
    int status = 0;
    bool failed = false;
    for (size_t k = 0; k < count; ++k) {
        // failed still holds the result of the previous change here.
        if (k > 0) begin_next_change(ctx, reread_always || failed);
        try {
            failed = change(k) != 0;
        } catch (const process_exit& e) {
            drop_transaction(ctx);
            failed = e.status != 0;
        }
        if (failed) status = -1;
        // An interruption skips the remaining changes and gives -1 even when all so far succeeded.
        if (ctx.plat.interrupted()) return -1;
    }
    return status;
}

void begin_held_change(run_context& ctx) {
    ctx.plat.hold_interruptions(true);
    begin_transaction(ctx);
}

bool change_journaled(const run_context& ctx) { return transaction_open(ctx); }

bool flush_change(run_context& ctx) {
    // Inside a transaction nothing written in place is named before the
    // commit, whose first flush takes those blocks along.
    if (transaction_open(ctx)) return true;
    return ctx.plat.flush_drive(static_cast<uint8_t>(ctx.drive.drive));
}

void end_held_change(run_context& ctx) {
    // Committed before interruptions are let through, so the message below is true when it is
    // shown.
    commit_transaction(ctx);
    ctx.plat.hold_interruptions(false);
    if (!ctx.plat.interrupted()) return;
    say(ctx, "%s", STOPPED_CHANGE_COMPLETED);
    end_process(-1);
}

void end_stopped_change(run_context& ctx, const std::string& line) {
    commit_transaction(ctx);
    ctx.plat.hold_interruptions(false);
    say_text(ctx, line);
    end_process(-1);
}

void end_undone_change(run_context& ctx) {
    // Dropped, not committed, while interruptions are still held.
    drop_transaction(ctx);
    ctx.plat.hold_interruptions(false);
    say(ctx, "%s", STOPPED_NOTHING_CHANGED);
    end_process(-1);
}

}  // namespace xtls
