#include "commands/dir_command_util.h"

#include "commands/held_change.h"
#include "ext2/volume.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

const char* refused_entry_name(const std::string& name) {
    if (name == "." || name == ".." || name.empty()) return "Invalid argument";
    if (name.size() > ENTRY_NAME_MAX) return "File name too long";
    if (name.find('/') != std::string::npos) return "Invalid argument";
    return nullptr;
}

bool volume_has_room(const run_context& ctx, uint64_t inodes, uint64_t blocks) {
    return inodes <= ctx.volume.super.s_free_inodes_count && blocks <= ctx.volume.super.s_free_blocks_count;
}

void flush_or_end(run_context& ctx) {
    if (flush_change(ctx)) return;
    say(ctx, "Disk problem: the changes could not be flushed to the disk\n");
    end_process(-1);
}

bool batch_has_room(const run_context& ctx, uint64_t blocks) { return transaction_room(ctx) >= blocks; }

std::string shown_path(const std::string& path) { return path.empty() ? std::string("/") : path; }

}  // namespace xtls
