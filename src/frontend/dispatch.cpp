// Opening of the volume, resolution of the command's Linux path, and the
// dispatch to the command.
#include <cctype>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/held_change.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "frontend/command_line.h"
#include "journal/journal.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

uint32_t resolve_source(run_context& ctx) {
    run_settings& s = ctx.settings;
    s.path_copy = s.source_name;
    std::string path = s.source_name;  // resolve_path works in it
    const uint32_t found = resolve_path(ctx, path, s.matched_name);
    if (found == 0) {
        say(ctx, "Linux Path Invalid\n");
        end_process(-1);
    }
    return found;
}

namespace {

// The change command works on every path given, in order, as chmod does:
// a path that fails has said why, the others are still done, and the run
// then ends with status -1. A stop requested during one path ends the run
// after it.
int each_path(run_context& ctx) {
    run_settings& s = ctx.settings;
    const std::vector<std::string> paths = s.linux_paths;
    return run_changes(
        ctx, paths.size(),
        [&](size_t k) {
            s.source_name = paths[k];
            return change_attributes(ctx, resolve_source(ctx));
        },
        true);
}

// The superblock and the descriptor table. Features the program does not
// understand refuse the volume before the table, whose layout they may
// change, is read.
void load_volume(run_context& ctx) {
    if (load_super(ctx) < 0) {
        say(ctx, "Error Loading Superblock\n");
        end_process(-1);
    }
    if (!volume_readable(ctx)) end_process(-1);
    if (load_groups(ctx) < 0) {
        say(ctx, "Error Reading Groups\n");
        end_process(-1);
    }
}

// A writing command on a volume whose journal holds changes not yet
// written home: asks (-q answers yes), then writes them home.
void recover_before_writing(run_context& ctx) {
    if (ctx.settings.quiet == 0) {
        say(ctx, "The volume's journal holds changes Linux has not written home yet. Write them home first [Y/N] ?  ");
        const int answer = ctx.plat.read_answer();
        if (answer < 0 || std::toupper(answer) != 'Y') end_process(-1);
        say(ctx, "\n");
    }
    recover_journal(ctx);
}

// Opens the journal where it matters: on a volume that needs recovery
// (reads go through its overlay from here on, the superblock and the
// descriptors read again through it), and for a writing command on any
// volume with a journal (recover_before_writing then runs once the
// command has found the volume writable as the overlay shows it).
void open_volume_journal(run_context& ctx, bool writing) {
    const bool needs_recovery = (ctx.volume.super.s_feature_incompat & INCOMPAT_RECOVER) != 0;
    if (!needs_recovery && !(writing && has_internal_journal(ctx))) return;
    if (!open_journal(ctx, writing)) end_process(-1);
    if (!ctx.journal.overlay.empty()) load_volume(ctx);
}

}  // namespace

int open_and_dispatch(run_context& ctx) {
    run_settings& s = ctx.settings;

    load_volume(ctx);
    open_volume_journal(ctx, s.operating_mode == MODE_WRITE);

    if (s.operating_mode == MODE_WRITE) {
        // Only volumes the writing commands understand are changed at all.
        if (!volume_writable(ctx)) end_process(-1);
        if (ctx.journal.needs_recovery) recover_before_writing(ctx);
        // Both resolve their destination.
        if (s.write_action == WRITE_COPY) return s.recursive ? copy_tree_in(ctx) : copy_in(ctx);
        if (s.linux_paths.empty()) s.linux_paths.push_back(s.source_name);
        if (s.write_action == WRITE_DELETE) return s.recursive ? delete_trees(ctx) : delete_paths(ctx);
        if (s.write_action == WRITE_MKDIR) return make_directories(ctx);
        if (s.write_action == WRITE_RMDIR) return remove_directories(ctx);
        if (s.write_action == WRITE_MOVE) return move_paths(ctx);
        return each_path(ctx);
    }

    if (s.operating_mode == MODE_LIST) return list_paths(ctx);
    if (s.operating_mode == MODE_READ) return copy_out(ctx, resolve_source(ctx));
    return -1;
}

}  // namespace xtls
