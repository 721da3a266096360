// Inline directories: the parent's number and the entries kept in the
// inode itself.
#include <array>
#include <optional>

#include "dir/dir_change.h"
#include "disk/le_bytes.h"
#include "ext2/file_map.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls::inline_dir {

namespace {

// An inline directory keeps its parent's number in the first 4 bytes of
// i_block and entries in the other 56 (the last entry's rec_len ends
// there), then, when i_size is above 60, more entries in the inode's
// "system.data" attribute. Entries are added and removed in i_block only,
// so a change rewrites the inode alone.
constexpr uint32_t INLINE_PARENT = 4;
constexpr uint32_t INLINE_SPACE = SYMLINK_INLINE_MAX - INLINE_PARENT;
constexpr const char* INLINE_FULL = "the inline directory has no room for it in the inode";

// The entries of i_block, walked as one block of 56 bytes.
struct inline_entries {
    std::array<uint8_t, SYMLINK_INLINE_MAX> bytes{};
    dir_layout layout;
    std::span<uint8_t> entries() { return std::span<uint8_t>(bytes.data() + INLINE_PARENT, INLINE_SPACE); }
};

inline_entries inline_entries_of(const run_context& ctx, const ext2_inode& directory) {
    inline_entries in;
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(in.bytes.data() + 4 * k, directory.i_block[k]);
    in.layout = dir_layout_of(ctx.volume);
    in.layout.block_size = INLINE_SPACE;
    in.layout.leaf_tails = false;
    return in;
}

void store_inline(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                  const inline_entries& in) {
    ext2_inode changed = changed_directory(ctx, directory, true);
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) changed.i_block[k] = get_le32(in.bytes.data() + 4 * k);
    store_directory(ctx, directory_number, changed);
}

bool inline_has_room(const run_context& ctx, const ext2_inode& directory, uint32_t name_len) {
    inline_entries in = inline_entries_of(ctx, directory);
    return find_room(in.layout, in.entries(), dir_entry_size(name_len)).has_value();
}

}  // namespace

bool is_inline(const run_context& ctx, const ext2_inode& directory) {
    return file_map_kind(ctx, directory) == map_kind::inline_data;
}

dir_add_plan plan_add(dir_change& change, std::string_view name) {
    dir_add_plan plan;
    if (!inline_has_room(change.ctx, change.directory, static_cast<uint32_t>(name.size()))) {
        plan.room = dir_room::cannot_grow;
        plan.reason = INLINE_FULL;
    }
    return plan;
}

void insert(dir_change& change, const dir_entry_record& entry) {
    inline_entries in = inline_entries_of(change.ctx, change.directory);
    if (!place_entry(in.layout, in.entries(), entry)) refuse_add(change.ctx, INLINE_FULL);
    store_inline(change.ctx, change.directory, change.number, in);
}

void remove(dir_change& change, std::string_view name) {
    run_context& ctx = change.ctx;
    inline_entries in = inline_entries_of(ctx, change.directory);
    const std::optional<dir_entry_view> e = find_entry(in.layout, in.entries(), name);
    if (!e) {
        say(ctx, "Cannot remove '%s': the inline directory keeps it in an extended attribute, which xtls does not "
                 "rewrite\n",
            std::string(name).c_str());
        end_process(-1);
    }
    unlink_entry(in.layout, in.entries(), *e);
    store_inline(ctx, change.directory, change.number, in);
}

}  // namespace xtls::inline_dir
