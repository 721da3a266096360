// The write command: copies a DOS file in as a new Linux file. It never
// overwrites; the destination's directory must exist.
//
// Everything that can refuse the copy is checked before the first change:
// the options, the destination, the source's size, a free inode, and enough
// free blocks for the data, the map blocks (on extent volumes the tree
// blocks) and a new directory block where the entry does not fit. The
// changes then follow a fixed order, so that the new entry is seen only
// once everything it names is on the disk: the inode bitmap, the data and
// map blocks chunk by chunk (on extent volumes the data, then the tree
// blocks), the block bitmap, the last map blocks, the group descriptors,
// the inode, and the superblock
// (marked not clean); the drive is flushed; then the directory entry (with
// the descriptors and the superblock again when the directory grew), and
// the drive is flushed again. A stop cut off anywhere leaves at most blocks
// and an inode that no entry names.
//
// A stop requested during the copy, or before the entry is written, has
// every block and the inode given back and nothing changed; once the entry
// is being written, the copy completes.
//
// Whole blocks of zeros in the source (its holes, and zeros written out)
// are left unallocated: the new file reads back the same, and takes no
// more blocks than its data and the map blocks that list them.
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "commands/attribute_options.h"
#include "commands/commands.h"
#include "commands/confirm_change.h"
#include "commands/file_layout.h"
#include "commands/file_writer.h"
#include "commands/held_change.h"
#include "commands/progress.h"
#include "dir/modify_dir.h"
#include "dir/resolve_path.h"
#include "dir/search_dir.h"
#include "disk/dos_box.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/extent_write.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "frontend/command_line.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

// Without large_file, the volume holds files below 2 GiB: e2fsck asks for
// the feature as soon as a regular file reaches that size.
constexpr uint64_t SMALL_FILE_LIMIT = 0x80000000ull;
constexpr uint8_t FILE_TYPE_REGULAR = 1;

[[noreturn]] void refuse(run_context& ctx, const char* message) {
    say(ctx, "%s", message);
    end_process(-1);
}


void flush_or_refuse(run_context& ctx) {
    if (!flush_change(ctx)) {
        refuse(ctx, "Could not flush the written data to the disk\n");
    }
}


// The last component of the DOS file's name: the name a copy into a
// directory gets, as cp names it.
std::string source_own_name(const std::string& source) {
    const size_t slash = source.rfind('/');
    return slash == std::string::npos ? source : source.substr(slash + 1);
}

// Whether the destination exists: an existing directory (named as "/dir"
// or "/dir/") takes the file under the source's own name, as cp puts it
// there, and target_name becomes that path; anything else that exists is
// never overwritten.
void refuse_existing(run_context& ctx) {
    run_settings& s = ctx.settings;
    for (bool inside = false;; inside = true) {
        s.path_copy = s.target_name;
        std::string path = s.target_name;
        const uint32_t found = resolve_path(ctx, path, s.matched_name);
        search_dir(ctx, nullptr, nullptr, s.matched_name, SEARCH_RELEASE);
        if (found == 0) return;
        const ext2_inode* existing = load_inode(ctx, found);
        if (!inside && existing != nullptr && inode_type(*existing) == S_DIR) {
            if (s.target_name.back() != '/') s.target_name += '/';
            s.target_name += source_own_name(s.source_name);
            if (s.target_name.size() > LINUX_PATH_MAX) {
                say(ctx, LINUX_PATH_TOO_LONG, s.target_name.c_str());
                end_process(-1);
            }
            continue;
        }
        say(ctx, "Linux-file '%s' exists - can't overwrite - please delete first\n", s.path_copy.c_str());
        end_process(-1);
    }
}

// The destination tests. Returns the directory's inode number and leaves the
// new file's name in name.
uint32_t find_destination(run_context& ctx, std::string& name) {
    run_settings& s = ctx.settings;
    refuse_existing(ctx);
    // The directory part keeps its final "/", so that it resolves to the
    // directory itself; a file in the root directory leaves "/".
    const size_t slash = s.path_copy.rfind('/');
    std::string directory = slash == std::string::npos ? std::string("/") : s.path_copy.substr(0, slash + 1);
    name = slash == std::string::npos ? s.path_copy : s.path_copy.substr(slash + 1);
    s.target_name = directory;
    s.operating_mode = MODE_LIST;
    const uint32_t parent = resolve_path(ctx, directory, s.matched_name);
    s.operating_mode = MODE_WRITE;
    s.target_name = s.path_copy;
    if (parent == 0 || name.empty() || name == "." || name == "..") {
        refuse(ctx, "Invalid Linux path! XTPUT can only copy files to existing directories\n");
    }
    return parent;
}

int open_source(run_context& ctx) {
    const int handle = ctx.plat.open_for_reading(ctx.settings.source_name);
    if (handle < 0) {
        say(ctx, "Can't open DOS-file '%s'", ctx.settings.source_name.c_str());
        end_process(-1);
    }
    return handle;
}

// Fills buffer from the DOS file as far as it goes: up to length bytes.
// Nothing when it cannot be read (after the message).
std::optional<size_t> try_read_source(run_context& ctx, int handle, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        const long n = ctx.plat.read_file(handle, buffer + got, length - got);
        if (n < 0) {
            say(ctx, "Error reading DOS-file '%s'\n", ctx.settings.source_name.c_str());
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}


// Reads the source front to back in chunks of whole blocks, passing over
// the holes the host knows of without reading them, up to limit bytes.
// Calls visit(first_block, data, length) for every chunk read. Returns the
// bytes covered: the source's size when it is read whole. before_read() is
// called before every read; failed() when a read fails (it must not return).
template <typename Visit, typename BeforeRead, typename Failed>
uint64_t read_through(run_context& ctx, int handle, std::vector<uint8_t>& buffer, uint64_t limit, Visit&& visit,
                      BeforeRead&& before_read, Failed&& failed) {
    const uint32_t bs = ctx.volume.block_size;
    uint64_t position = 0;
    while (position < limit) {
        position = std::min(ctx.plat.skip_hole(handle, position, bs), limit);
        if (position == limit) break;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - position));
        before_read();
        const std::optional<size_t> got = try_read_source(ctx, handle, buffer.data(), want);
        if (!got) failed();
        const size_t n = *got;
        if (n == 0) break;
        visit(position / bs, buffer.data(), n);
        position += n;
        if (n < want) break;
    }
    return position;
}

// The blocks first fit will hand out, one by one in rising order, found by
// testing bits only: the blocks a copy takes are known before it starts.
class first_fit_probe {
public:
    explicit first_fit_probe(run_context& ctx) : ctx_(ctx) {}
    // The next block first fit takes; 0 when none is left.
    uint32_t next() {
        const uint32_t b = next_free_block(ctx_, cursor_);
        cursor_ = b == 0 ? ctx_.volume.super.s_blocks_count : b + 1;
        return b;
    }

private:
    run_context& ctx_;
    uint32_t cursor_ = 1;
};

// What the source will take, read through once (DOS tells a file's size
// only by reading it): its size, the data blocks that are not holes, and
// the map blocks that list them (on extent volumes the tree blocks: how
// many extents there will be depends on where first fit puts the data, so
// its choices are followed block by block). mappable is false when a block
// lies beyond the largest file the map can hold. last_block: the last block
// the copy will take (0 when none or when the volume runs out).
struct source_plan {
    uint64_t size = 0;
    uint64_t data_blocks = 0;
    uint64_t map_blocks = 0;
    bool mappable = true;
    uint32_t last_block = 0;
};

source_plan measure_source(run_context& ctx, std::vector<uint8_t>& buffer) {
    const uint32_t bs = ctx.volume.block_size;
    const bool extents = uses_extents(ctx.volume);
    const int handle = open_source(ctx);
    source_plan plan;
    map_tracker maps(bs / 4);
    first_fit_probe probe(ctx);
    extent_counter counter;
    bool out_of_blocks = false;
    plan.size = read_through(ctx, handle, buffer, UINT64_MAX, [&](uint64_t first, const uint8_t* data, size_t n) {
        data_blocks_of(bs, first, data, n, [&](uint64_t L, size_t) {
            if (L >= (extents ? EXTENT_LOGICAL_LIMIT : max_data_blocks(bs / 4))) {
                plan.mappable = false;
                return;
            }
            ++plan.data_blocks;
            if (!extents) {
                maps.before(L);
                return;
            }
            const uint32_t block = out_of_blocks ? 0 : probe.next();
            out_of_blocks = block == 0;
            if (!out_of_blocks) {
                counter.add(L, block);
                plan.last_block = block;
            }
        });
    }, [] {}, [] { end_process(-1); });
    ctx.plat.close_file(handle);
    if (!extents) {
        plan.map_blocks = maps.map_blocks();
        return plan;
    }
    // The tree blocks are taken right after the data.
    plan.map_blocks = extent_tree_blocks(counter.extents(), bs);
    for (uint64_t k = 0; k < plan.map_blocks && !out_of_blocks; ++k) {
        const uint32_t block = probe.next();
        out_of_blocks = block == 0;
        if (!out_of_blocks) plan.last_block = block;
    }
    if (out_of_blocks) plan.last_block = 0;
    return plan;
}

// The lowest inode whose bit is clear, from the first one that is not
// reserved; 0 when the bitmap has none (or its group counts none free).
uint32_t choose_inode(run_context& ctx) {
    const volume_info& vol = ctx.volume;
    const uint32_t n = next_free_inode(ctx, std::max<uint32_t>(first_inode(vol), 1), UINT64_MAX);
    return n != 0 && vol.groups[inode_group(vol, n)].bg_free_inodes_count > 0 ? n : 0;
}

// Whether the first `needed` blocks that first fit will take exist and are
// counted free in their groups. Tests bits only; nothing changes.
bool blocks_available(run_context& ctx, uint64_t needed) {
    const volume_info& vol = ctx.volume;
    std::vector<uint32_t> per_group(vol.groups.size(), 0);
    uint64_t found = 0;
    for (uint32_t b = next_free_block(ctx, 1); found < needed && b != 0; b = next_free_block(ctx, b + 1)) {
        ++per_group[block_group(vol, b)];
        ++found;
    }
    if (found < needed) return false;
    for (size_t g = 0; g < per_group.size(); ++g) {
        if (per_group[g] > vol.groups[g].bg_free_blocks_count) return false;
    }
    return true;
}

// Everything the copy took, given back in the order that is safe at every
// write: the inode record first (when it was written), then the blocks, the
// inode number, the descriptors and the superblock, as they were before.
void undo_copy(run_context& ctx, uint32_t inode_number, const std::vector<owned_run>& blocks,
               bool inode_written, uint16_t state_before) {
    if (change_journaled(ctx)) {
        // Nothing of the copy's metadata left the transaction: dropping it
        // is the whole undo (its blocks written in place are still free).
        drop_transaction(ctx);
        lock_volume(ctx, 0);
        return;
    }
    if (inode_written && store_inode(ctx, inode_number, ext2_inode{}) != 0) end_process(-1);
    for (const owned_run& run : blocks)
        for (uint32_t k = 0; k < run.length; ++k) release_block(ctx, run.start + k);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    release_inode(ctx, inode_number);
    modifyInodeBitmap(ctx, 0, BITMAP_WRITE_BACK);
    write_groups(ctx);
    ctx.volume.super.s_state = state_before;
    if (write_super(ctx) == -1) refuse(ctx, "Error Writing Superblock\n");
    flush_or_refuse(ctx);
    lock_volume(ctx, 0);
}

}  // namespace

int copy_in(run_context& ctx) {
    volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;

    // Options first: a refused value ends the run before anything else.
    const attribute_options options = read_attribute_options(ctx);

    std::string name;
    const uint32_t parent_number = find_destination(ctx, name);
    search_dir(ctx, nullptr, nullptr, ctx.settings.matched_name, SEARCH_RELEASE);

    const int probe = open_source(ctx);
    ctx.plat.close_file(probe);
    confirm_change(ctx, "Create", "file", "files", {ctx.settings.path_copy});
    if (vol.super.s_free_inodes_count == 0 || vol.super.s_free_blocks_count == 0) {
        hint(ctx, vol.super.s_free_inodes_count == 0 ? "nothing was written: the volume has no free inode"
                                                      : "nothing was written: the volume has no free block");
        refuse(ctx, "Disk full no free inodes or blocks\n");
    }
    std::vector<uint8_t> copy_buffer;
    try {
        copy_buffer.assign(static_cast<size_t>(RUN_BLOCKS) * bs, 0);
    } catch (const std::bad_alloc&) {
        refuse(ctx, "Memory allocation error in xtput\n");
    }
    const ext2_inode* loaded = load_inode(ctx, parent_number);
    if (!loaded) refuse(ctx, "Could not load directory inode\n");
    const ext2_inode parent = *loaded;
    if (inode_type(parent) != S_DIR) {
        refuse(ctx, "Invalid Linux path! XTPUT can only copy files to existing directories\n");
    }

    const uint32_t inode_number = choose_inode(ctx);
    if (inode_number == 0) {
        say(ctx, "No free inode found in the inode bitmap, though %lu are counted free\n",
            static_cast<unsigned long>(vol.super.s_free_inodes_count));
        end_process(-1);
    }

    // What the file will take, counted before the first change.
    // Blocks of zeros stay holes: only the data blocks written and the map
    // blocks that list them are taken.
    const source_plan source_size = measure_source(ctx, copy_buffer);
    const uint64_t size = source_size.size;
    const bool large_files = (vol.super.s_feature_ro_compat & RO_COMPAT_LARGE_FILE) != 0;
    const uint64_t data_blocks = source_size.data_blocks;
    const std::optional<uint64_t> map_blocks =
        source_size.mappable ? std::optional<uint64_t>(source_size.map_blocks) : std::nullopt;
    // i_blocks counts 512-byte units in 32 bits: e2fsck wants the data and
    // map blocks there exactly.
    const bool countable = map_blocks && (data_blocks + *map_blocks) * (bs / SECTOR_SIZE) <= UINT32_MAX;
    if ((!large_files && size >= SMALL_FILE_LIMIT) || !countable) {
        say(ctx, "DOS-file '%s' is too big for this Linux volume\n", ctx.settings.source_name.c_str());
        end_process(-1);
    }
    const dir_add_plan plan = plan_dir_add(ctx, parent, name, source_size.last_block);
    if (plan.room == dir_room::cannot_grow) {
        say(ctx, "No room for a new entry in the directory: %s\n", plan.reason);
        end_process(-1);
    }
    const uint64_t needed = data_blocks + *map_blocks + plan.blocks_needed;
    if (needed > vol.super.s_free_blocks_count || !blocks_available(ctx, needed)) {
        // The message reads as if part of the file were there: none is.
        hint(ctx, "nothing was written: the file needs " + std::to_string(needed) + " blocks, the volume has " +
                      std::to_string(vol.super.s_free_blocks_count) + " free");
        refuse(ctx, DISK_FULL);
    }

    // From here on the volume changes; stops are held off until the end.
    begin_held_change(ctx);
    lock_volume(ctx, 1);
    const uint16_t state_before = vol.super.s_state;

    take_inode(ctx, inode_number, false);
    modifyInodeBitmap(ctx, 0, BITMAP_WRITE_BACK);

    ext2_inode inode;
    file_builder builder(ctx, inode);
    const auto give_back = [&](bool inode_written) {
        undo_copy(ctx, inode_number, builder.taken(), inode_written, state_before);
    };
    const int source = open_source(ctx);
    std::vector<placed_block> chunk_blocks;
    chunk_blocks.reserve(RUN_BLOCKS);
    copy_progress progress(ctx, size, false);
    uint64_t done = 0;
    // Never more than was counted: a source that grew since is cut there.
    const uint64_t copied = read_through(ctx, source, copy_buffer, size, [&](uint64_t first, uint8_t* data, size_t n) {
        const size_t blocks = (n + bs - 1) / bs;
        // The last block's tail beyond the file is written as zeros.
        std::fill(data + n, data + blocks * bs, 0);
        chunk_blocks.clear();
        data_blocks_of(bs, first, data, n, [&](uint64_t L, size_t offset) {
            chunk_blocks.push_back({builder.place(L), offset});
        });
        write_chunk(ctx, data, chunk_blocks);
        progress.advance(first * bs + n - done);
        done = first * bs + n;
    }, [&] {
        if (ctx.plat.interrupted()) {
            give_back(false);
            end_undone_change(ctx);
        }
    }, [&] {
        // The source failed after all: the volume is left as it was.
        give_back(false);
        end_process(-1);
    });
    ctx.plat.close_file(source);

    builder.write_tree(inode_number);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    builder.finish();
    write_groups(ctx);

    apply_new_file_attributes(options, inode);
    const auto now = static_cast<uint32_t>(ctx.plat.current_time());
    inode.i_atime = now;
    inode.i_ctime = now;
    inode.i_mtime = now;
    inode.i_links_count = 1;
    inode.i_size = static_cast<uint32_t>(copied);
    if (large_files) inode.i_dir_acl = static_cast<uint32_t>(copied >> 32);
    inode.i_blocks = blocks_to_i_blocks(vol, static_cast<uint32_t>(builder.data_blocks() + builder.map_blocks()));
    if (store_new_inode(ctx, inode_number, inode) != 0) end_process(-1);

    // Not clean, so that Linux checks the volume, unless the journal keeps
    // it consistent throughout.
    if (!change_journaled(ctx)) vol.super.s_state = 0;
    if (write_super(ctx) == -1) refuse(ctx, "Error Writing Superblock\n");
    flush_or_refuse(ctx);

    // The last point where a stop has the copy undone.
    if (ctx.plat.interrupted()) {
        give_back(true);
        end_undone_change(ctx);
    }
    dir_entry_record entry;
    entry.inode = inode_number;
    entry.name = name;
    entry.file_type = FILE_TYPE_REGULAR;
    modify_dir(ctx, parent, parent_number, "", entry, DIR_ADD);
    if (plan.room == dir_room::needs_block || plan.blocks_needed > 0) {
        // The directory's new block is counted.
        write_groups(ctx);
        if (write_super(ctx) == -1) refuse(ctx, "Error Writing Superblock\n");
    }
    flush_or_refuse(ctx);
    lock_volume(ctx, 0);
    end_held_change(ctx);
    return 0;
}

}  // namespace xtls
