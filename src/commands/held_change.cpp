#include "commands/held_change.h"

#include "run_context.h"

namespace xtls {

void begin_held_change(run_context& ctx) { ctx.plat.hold_interruptions(true); }

void end_held_change(run_context& ctx) {
    ctx.plat.hold_interruptions(false);
    if (!ctx.plat.interrupted()) return;
    say(ctx, "%s", STOPPED_CHANGE_COMPLETED);
    end_process(-1);
}

void end_undone_change(run_context& ctx) {
    ctx.plat.hold_interruptions(false);
    say(ctx, "%s", STOPPED_NOTHING_CHANGED);
    end_process(-1);
}

}  // namespace xtls
