#include "dir/modify_dir.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "dir/dir_block.h"
#include "dir/dir_hash.h"
#include "dir/dx_index.h"
#include "dir/read_directory.h"
#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/checksums.h"
#include "ext2/extent_write.h"
#include "ext2/file_map.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t MAX_NAME_LEN = 255;

// The directory's data, read whole.
std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory) {
    return read_directory(ctx, directory, search_read_messages());
}

// Block number of logical block k of the directory; 0 for a hole or a block
// beyond its map.
uint32_t directory_block(run_context& ctx, const ext2_inode& directory, uint32_t k) {
    return lookup_file_block(ctx, directory, k).value_or(0);
}

[[noreturn]] void modify_problem(run_context& ctx) {
    say(ctx, "Problem in modify_dir\n");
    end_process(-1);
}

// Writes one directory block (length bytes of it) to block number `block`:
// on metadata_csum volumes a whole block is signed for the directory first,
// in its leaf tail or its index tail (every block was checked when the
// directory was read, so no damaged block is signed anew).
void write_dir_block(run_context& ctx, const ext2_inode& directory, uint32_t block, const uint8_t* data,
                     uint32_t length) {
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    std::vector<uint8_t> signed_block;
    if (vol.checksums.kind == checksum_kind::metadata && length == bs) {
        signed_block.assign(data, data + bs);
        if (!sign_dir_block(vol.checksums, directory.number, directory.i_generation, signed_block.data()))
            modify_problem(ctx);
        data = signed_block.data();
    }
    if (block == 0 || writedisk(ctx, data, static_cast<byte_location>(block) * bs, length) !=
                          static_cast<int32_t>(length))
        modify_problem(ctx);
}

// Writes back the directory block that holds offset `at` of data, and only
// that block.
void write_directory_block(run_context& ctx, const ext2_inode& directory, const std::vector<uint8_t>& data,
                           uint32_t at) {
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t k = at / bs;
    const uint32_t start = k * bs;
    const auto length = static_cast<uint32_t>(std::min<size_t>(bs, data.size() - start));
    write_dir_block(ctx, directory, directory_block(ctx, directory, k), data.data() + start, length);
}

void store_directory(run_context& ctx, uint32_t directory_number, const ext2_inode& directory) {
    if (store_inode(ctx, directory_number, directory) != 0) {
        say(ctx, "Problem in modify_dir\n");
        end_process(-1);
    }
}

// The directory's record after an entry is added or removed: modification
// and change time set to now, as Linux sets them; the index flag is cleared
// unless the change kept the index up to date, so no stale index is used.
ext2_inode changed_directory(run_context& ctx, const ext2_inode& directory, bool keep_index) {
    ext2_inode changed = directory;
    if (!keep_index) changed.i_flags &= ~EXT2_INDEX_FL;
    const auto now = static_cast<uint32_t>(ctx.plat.current_time());
    changed.i_mtime = now;
    changed.i_ctime = now;
    return changed;
}

// Writes an entry's header and name at p: inode, rec_len, the name length
// (8 bits plus the file type on filetype volumes, 16 bits otherwise), the
// name's bytes. The bytes behind the name keep what they held.
void put_entry(const dir_layout& layout, uint8_t* p, uint32_t inode, uint32_t rec_len,
               const std::string& name, uint8_t file_type) {
    put_le32(p, inode);
    put_le16(p + 4, rec_len_to_disk(layout, rec_len));
    if (layout.file_type) {
        p[6] = static_cast<uint8_t>(name.size());
        p[7] = file_type;
    } else {
        put_le16(p + 6, static_cast<uint16_t>(name.size()));
    }
    std::memcpy(p + DIR_ENTRY_HEADER_SIZE, name.data(), name.size());
}

// Where a new entry of entry size `needed` goes: a free entry that holds it
// is taken over whole; otherwise the first entry in use whose rec_len
// exceeds its own size plus `needed` (an exact fit is passed over) is split.
struct add_spot {
    dir_entry_view entry;
    bool take_over = false;
};

std::optional<add_spot> find_room(const dir_layout& layout, std::span<const uint8_t> data, uint16_t needed) {
    std::optional<add_spot> spot;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (!e.in_use()) {
            const bool tail = layout.leaf_tails && e.rec_len == DIR_TAIL_SIZE &&
                              e.offset % layout.block_size == layout.block_size - DIR_TAIL_SIZE;
            if (!tail && e.rec_len >= needed) spot = add_spot{e, true};
        } else if (static_cast<uint32_t>(dir_entry_size(e.name_len)) + needed < e.rec_len) {
            spot = add_spot{e, false};
        }
        return !spot;
    });
    return spot;
}

bool name_taken(const dir_layout& layout, const std::vector<uint8_t>& data, const std::string& name) {
    bool taken = false;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        taken = e.in_use() && e.name.size() == e.name_len && e.name == name;
        return !taken;
    });
    return taken;
}

// How the directory grows by one block: the new block, and the map or
// tree block it may need first. possible is false with a reason when it
// cannot grow.
struct growth_plan {
    bool possible = false;
    const char* reason = "";
    uint32_t blocks = 0;  // new blocks: the data block plus a map or tree block
    bool extents = false;
    // Extent-mapped directories: the way to the last leaf, how it grows,
    // and whether the new block is the one right behind the last extent.
    extent_tail tail;
    extent_growth growth = extent_growth::full;
    bool follows = false;
    uint32_t goal = 0;
};

// taken_through: blocks up to this one that are free now will be taken
// before the directory grows (by the copy that adds the entry), so they
// cannot extend its last extent.
growth_plan plan_growth(run_context& ctx, const ext2_inode& directory, uint32_t taken_through) {
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    const uint32_t per_block = bs / 4;
    growth_plan plan;
    if (directory.i_size % bs != 0) {
        plan.reason = "its size is not a whole number of blocks";
        return plan;
    }
    const uint64_t k = directory.i_size / bs;  // the new block's logical number
    if (file_map_kind(ctx, directory) == map_kind::extents) {
        plan.extents = true;
        if (!read_extent_tail(ctx, directory, plan.tail)) end_process(-1);
        const std::optional<extent_run>& last = plan.tail.last;
        if (k >= UINT32_MAX || (last && last->logical + last->length > k)) {
            plan.reason = "its extent tree maps blocks past its size";
            return plan;
        }
        // The kernel's goal: the block right behind the last extent.
        if (last && static_cast<uint64_t>(last->physical) + last->length < vol.super.s_blocks_count) {
            plan.goal = last->physical + last->length;
            plan.follows = plan.goal > taken_through && !is_metadata(vol, plan.goal) &&
                           modifyBlockBitmap(ctx, plan.goal, BITMAP_TEST) == 0;
        }
        plan.growth = plan_extent_growth(plan.tail, k, plan.follows);
        if (plan.growth == extent_growth::full) {
            plan.reason = "its extent tree is full";
            return plan;
        }
        plan.blocks = 1 + extent_growth_blocks(plan.growth);
        plan.possible = true;
        return plan;
    }
    if (k < EXT2_DIRECT_BLOCKS) {
        plan.blocks = 1;
    } else if (k < EXT2_DIRECT_BLOCKS + per_block) {
        plan.blocks = k == EXT2_DIRECT_BLOCKS ? 2 : 1;  // the single indirect block first
    } else {
        plan.reason = "it would need a double indirect block";
        return plan;
    }
    plan.possible = true;
    return plan;
}

[[noreturn]] void disk_full(run_context& ctx) {
    say(ctx, "Disk full no more blocks free - could not completely copy file\n");
    end_process(-1);
}

// An extent-mapped directory's new block: the goal when it is free (the
// last extent grows), else first fit; a tree block after it when the tree
// needs one. The new blocks are marked in use on the disk before the tree
// names them.
void append_extent_block(run_context& ctx, ext2_inode& directory, const growth_plan& plan,
                         const std::vector<uint8_t>& contents) {
    const uint32_t bs = ctx.volume.block_size;
    const auto k = static_cast<uint32_t>(directory.i_size / bs);
    uint32_t cursor = plan.follows ? plan.goal : 1;
    const uint32_t block = take_block(ctx, cursor);
    if (block == 0 || (plan.follows && block != plan.goal)) disk_full(ctx);
    uint32_t tree_cursor = 1;
    const uint32_t tree_block = extent_growth_blocks(plan.growth) > 0 ? take_block(ctx, tree_cursor) : 0;
    if (extent_growth_blocks(plan.growth) > 0 && tree_block == 0) disk_full(ctx);
    write_dir_block(ctx, directory, block, contents.data(), bs);
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    const grown_extent_tree grown =
        grow_extent_tree(ctx.volume.checksums, directory, plan.tail, plan.growth, k, block, tree_block);
    for (const extent_tree_block& b : grown.blocks) {
        if (writedisk(ctx, b.data.data(), static_cast<byte_location>(b.number) * bs, bs) != static_cast<int32_t>(bs))
            modify_problem(ctx);
    }
    directory.i_block = grown.i_block;
}

// A directory mapped by the indirect map: the new block (after the single
// indirect block when the directory reaches it) taken first fit, written,
// and named in the map.
void append_indirect_block(run_context& ctx, ext2_inode& directory, uint32_t needed,
                           const std::vector<uint8_t>& contents) {
    const uint32_t bs = ctx.volume.block_size;
    const auto k = static_cast<uint32_t>(directory.i_size / bs);
    uint32_t cursor = 1;
    const uint32_t map = needed == 2 ? take_block(ctx, cursor) : 0;
    const uint32_t block = (needed == 2 && map == 0) ? 0 : take_block(ctx, cursor);
    if (block == 0) disk_full(ctx);
    write_dir_block(ctx, directory, block, contents.data(), bs);
    if (k < EXT2_DIRECT_BLOCKS) {
        directory.i_block[k] = block;
        return;
    }
    std::vector<uint8_t> map_data(bs, 0);
    const uint32_t map_block = map != 0 ? map : directory.i_block[EXT2_DIRECT_BLOCKS];
    if (map == 0 && (map_block == 0 || map_block >= ctx.volume.super.s_blocks_count ||
                     readdisk(ctx, map_data.data(), static_cast<byte_location>(map_block) * bs, bs) != bs))
        modify_problem(ctx);
    put_le32(map_data.data() + 4 * (k - EXT2_DIRECT_BLOCKS), block);
    if (writedisk(ctx, map_data.data(), static_cast<byte_location>(map_block) * bs, bs) != static_cast<int32_t>(bs))
        modify_problem(ctx);
    directory.i_block[EXT2_DIRECT_BLOCKS] = map_block;
}

// Gives the directory a new block holding `contents`; the block (and the
// single indirect block, when the directory reaches it, or a tree block)
// is taken first fit. The directory inode is stored with its new map, size
// and i_blocks; an index flag stays only when keep_index says the index
// was kept up to date.
void append_block(run_context& ctx, ext2_inode directory, uint32_t directory_number,
                  const std::vector<uint8_t>& contents, bool keep_index) {
    directory = changed_directory(ctx, directory, keep_index);
    const uint32_t bs = ctx.volume.block_size;
    const growth_plan plan = plan_growth(ctx, directory, 0);
    if (!plan.possible) {
        say(ctx, "No room for a new entry in the directory: %s\n", plan.reason);
        end_process(-1);
    }
    if (plan.extents) {
        append_extent_block(ctx, directory, plan, contents);
    } else {
        append_indirect_block(ctx, directory, plan.blocks, contents);
    }
    directory.i_size += bs;
    directory.i_blocks += blocks_to_i_blocks(ctx.volume, plan.blocks);
    // The new blocks are marked in use on the disk before the directory
    // names them: cut off in between, the volume holds only blocks that
    // nothing names.
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);
    store_directory(ctx, directory_number, directory);
}

// The checksum entry at tail: inode 0, rec_len 12, name_len 0, type 0xDE
// (its checksum left for the signing when the block is written).
void put_leaf_tail(uint8_t* tail) {
    std::fill(tail, tail + DIR_LEAF_TAIL_SIZE, uint8_t{0});
    put_le16(tail + 4, static_cast<uint16_t>(DIR_LEAF_TAIL_SIZE));
    tail[7] = 0xDE;
}

// A new block holding only the new entry, for a directory without an index.
void grow_directory(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const dir_layout& layout, const dir_entry_record& entry) {
    const uint32_t bs = ctx.volume.block_size;
    std::vector<uint8_t> data(bs, 0);
    // On metadata_csum volumes the block ends in its checksum entry.
    const uint32_t space = bs - (layout.leaf_tails ? DIR_LEAF_TAIL_SIZE : 0);
    put_entry(layout, data.data(), entry.inode, space, entry.name, entry.file_type);
    if (layout.leaf_tails) put_leaf_tail(data.data() + space);
    append_block(ctx, directory, directory_number, data, false);
}

// Reads the first bytes of an inode into a record of its own, leaving the
// shared inode buffer (which holds the directory) alone.
ext2_inode read_candidate(run_context& ctx, uint32_t inode) {
    uint8_t raw[INODE_RECORD_SIZE] = {};
    if (readdisk(ctx, raw, inode_location(ctx, inode), INODE_RECORD_SIZE) != INODE_RECORD_SIZE) {
        say(ctx, "Disk problem in modify_inode.\n");
        end_process(-1);
    }
    return decode_inode(raw);
}

void check_name(run_context& ctx, const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_LEN || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        say(ctx, "Invalid name for a directory entry: '%s'\n", name.c_str());
        end_process(-1);
    }
}

// Puts the entry into the first place of block that holds it (as find_room
// chooses); false when none does.
bool place_entry(const dir_layout& layout, std::span<uint8_t> block, const dir_entry_record& entry) {
    const uint16_t needed = dir_entry_size(static_cast<uint32_t>(entry.name.size()));
    const std::optional<add_spot> spot = find_room(layout, block, needed);
    if (!spot) return false;
    const dir_entry_view& e = spot->entry;
    if (spot->take_over) {
        put_entry(layout, block.data() + e.offset, entry.inode, e.rec_len, entry.name, entry.file_type);
    } else {
        const uint16_t own = dir_entry_size(e.name_len);
        put_le16(block.data() + e.offset + 4, rec_len_to_disk(layout, own));
        put_entry(layout, block.data() + e.offset + own, entry.inode, e.rec_len - own, entry.name,
                  entry.file_type);
    }
    return true;
}

// --- directories that keep their hash index ---

// The index is kept on volumes with dir_index for directories that carry
// the flag; elsewhere a stale flag is cleared, as a directory the index
// no longer describes must not claim one.
bool has_index(const run_context& ctx, const ext2_inode& directory) {
    return (ctx.volume.super.s_feature_compat & COMPAT_DIR_INDEX) != 0 && (directory.i_flags & EXT2_INDEX_FL) != 0;
}

// The way to name's leaf through the directory's index, read from the
// directory in memory. Nothing when the index is damaged: the directory is
// then changed as one without an index (its flag cleared), which keeps it
// readable and writable, and e2fsck -D can build a new index.
std::optional<dx_path> probe_index(const dx_params& params, const std::vector<uint8_t>& data, std::string_view name) {
    const uint32_t bs = params.block_size;
    const dx_block_reader read = [&](uint32_t logical, std::vector<uint8_t>& out) {
        if ((static_cast<uint64_t>(logical) + 1) * bs > data.size()) return false;
        out.assign(data.begin() + static_cast<ptrdiff_t>(logical) * bs,
                   data.begin() + static_cast<ptrdiff_t>(logical + 1) * bs);
        return true;
    };
    dx_path path;
    if (params.dir_blocks < 2 || dx_probe(params, name, read, path) != dx_damage::none) return std::nullopt;
    return path;
}

// The bytes of a leaf that hold entries: on metadata_csum volumes its last
// 12 bytes are the checksum entry, which no entry may take.
uint32_t leaf_space(const dx_params& params) {
    return params.block_size - (params.metadata_csum ? DIR_LEAF_TAIL_SIZE : 0);
}

std::span<uint8_t> leaf_of(const dx_params& params, std::vector<uint8_t>& data, uint32_t logical) {
    return std::span<uint8_t>(data.data() + static_cast<size_t>(logical) * params.block_size, leaf_space(params));
}

// The smallest record an entry can have: header and name, to 4 bytes.
uint32_t packed_size(uint32_t name_len) { return (DIR_ENTRY_HEADER_SIZE + name_len + 3) & ~3u; }

// Copies the entries of source at offsets (header and name) one behind the
// other into out, each in its smallest record, the last one spanning the
// rest. With no entries, one free entry spans out.
void pack_entries(const dir_layout& layout, std::span<const uint8_t> source, const std::vector<uint32_t>& offsets,
                  std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    uint32_t at = 0;
    uint32_t last = 0;
    for (uint32_t offset : offsets) {
        dir_entry_view e;
        decode_dir_entry_at(layout, source, offset, e);
        const uint32_t size = packed_size(e.name_len);
        std::copy_n(source.data() + offset, DIR_ENTRY_HEADER_SIZE + e.name_len, out.data() + at);
        put_le16(out.data() + at + 4, rec_len_to_disk(layout, size));
        last = at;
        at += size;
    }
    put_le16(out.data() + last + 4, rec_len_to_disk(layout, static_cast<uint32_t>(out.size()) - last));
}

// Writes the checksum entry that closes a leaf on metadata_csum volumes
// (its checksum left for the volume's signing).
void put_leaf_tail(const dx_params& params, std::span<uint8_t> block) {
    if (params.metadata_csum) put_leaf_tail(block.data() + params.block_size - DIR_LEAF_TAIL_SIZE);
}

// Splits a full leaf the way Linux does: its entries sorted by hash, those
// of the upper half by size go to new_block, the rest stay packed in the
// leaf. Returns the hash that starts new_block, its low bit set when the
// lower half ends with the same hash (the new block continues it).
uint32_t split_leaf(const dx_params& params, const dir_layout& layout, uint8_t version, std::span<uint8_t> leaf,
                    std::vector<uint8_t>& new_block) {
    struct mapped {
        uint32_t hash;
        uint32_t offset;
        uint32_t rec_len;
    };
    std::vector<mapped> map;
    walk_dir_entries(layout, leaf, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name_len > 0) {
            dx_hash h;
            name_hash(version, std::string_view(reinterpret_cast<const char*>(leaf.data() + e.offset + DIR_ENTRY_HEADER_SIZE), e.name_len),
                      params.hash.seed, h);
            map.push_back({h.major, e.offset, e.rec_len});
        }
        return true;
    });
    std::stable_sort(map.begin(), map.end(), [](const mapped& a, const mapped& b) { return a.hash < b.hash; });
    const auto count = static_cast<int64_t>(map.size());
    // From the top, take entries while more than half of the next one would
    // still lie in the upper half of the block.
    uint32_t size = 0;
    int64_t move = 0;
    int64_t i = count - 1;
    for (; i >= 0; --i) {
        if (size + map[static_cast<size_t>(i)].rec_len / 2 > params.block_size / 2) break;
        size += map[static_cast<size_t>(i)].rec_len;
        ++move;
    }
    const auto split = static_cast<size_t>(i > 0 ? count - move : count / 2);
    const uint32_t hash2 = split < map.size() ? map[split].hash : 0xFFFFFFFEu;
    const bool continued = split > 0 && split < map.size() && map[split - 1].hash == hash2;

    const std::vector<uint8_t> before(leaf.begin(), leaf.end());
    std::vector<uint32_t> moved, kept;
    for (size_t k = 0; k < map.size(); ++k) (k >= split ? moved : kept).push_back(map[k].offset);
    std::sort(kept.begin(), kept.end());  // the staying entries keep their order
    new_block.assign(params.block_size, 0);
    pack_entries(layout, before, moved, std::span<uint8_t>(new_block.data(), leaf_space(params)));
    put_leaf_tail(params, new_block);
    pack_entries(layout, before, kept, leaf);
    return hash2 + (continued ? 1 : 0);
}

// What a DIR_ADD into an indexed directory does: the leaf the hash picks
// takes the entry, or is split into a new block; a split needs room for one
// more entry in the index block above the leaf.
enum class dx_add_kind : uint8_t { fits, split, index_full };

dx_add_kind plan_indexed_add(const dx_params& params, const dir_layout& layout, std::vector<uint8_t>& data,
                             const dx_path& path, uint32_t name_len) {
    if (find_room(layout, leaf_of(params, data, path.leaf()), dir_entry_size(name_len))) return dx_add_kind::fits;
    const dx_frame& frame = path.frames.back();
    return frame.node.entries.size() < frame.node.limit ? dx_add_kind::split : dx_add_kind::index_full;
}

constexpr const char* INDEX_FULL = "its hash index is full";
constexpr const char* INDEX_DAMAGED = "its hash index is damaged (e2fsck -fD rebuilds it)";

// A damaged index is given up by clearing the directory's flag, which
// leaves its index blocks to be read as empty leaves. On metadata_csum
// volumes those blocks have no leaf checksum entry and Linux would reject
// them: the change is refused there instead.
bool index_cannot_be_given_up(const run_context& ctx, const ext2_inode& directory) {
    return has_index(ctx, directory) && ctx.volume.checksums.kind == checksum_kind::metadata;
}

// Adds the entry to an indexed directory, keeping the index. Everything is
// worked out in memory before the first write; a split writes the new
// block (with the directory inode), then the index block that names it,
// then the old leaf.
void add_indexed(run_context& ctx, const ext2_inode& directory, uint32_t directory_number, const dx_params& params,
                 std::vector<uint8_t>& data, const dx_path& path, const dir_entry_record& entry) {
    const dir_layout layout = dir_layout_of(ctx.volume);
    const uint32_t bs = params.block_size;
    const uint32_t leaf = path.leaf();
    switch (plan_indexed_add(params, layout, data, path, static_cast<uint32_t>(entry.name.size()))) {
        case dx_add_kind::fits:
            store_directory(ctx, directory_number, changed_directory(ctx, directory, true));
            place_entry(layout, leaf_of(params, data, leaf), entry);
            write_directory_block(ctx, directory, data, leaf * bs);
            return;
        case dx_add_kind::index_full:
            say(ctx, "No room for a new entry in the directory: %s\n", INDEX_FULL);
            end_process(-1);
        case dx_add_kind::split:
            break;
    }
    const uint8_t version = effective_hash_version(params.hash, path.root.hash_version);
    std::vector<uint8_t> new_block;
    const uint32_t split_hash = split_leaf(params, layout, version, leaf_of(params, data, leaf), new_block);
    const bool goes_up = path.hash.major >= (split_hash & ~1u);
    const bool placed = goes_up ? place_entry(layout, std::span<uint8_t>(new_block.data(), leaf_space(params)), entry)
                                : place_entry(layout, leaf_of(params, data, leaf), entry);
    if (!placed) {
        say(ctx, "Problem in modify_dir\n");
        end_process(-1);
    }
    dx_frame frame = path.frames.back();
    frame.node.entries.insert(frame.node.entries.begin() + frame.at + 1, dx_entry{split_hash, params.dir_blocks});
    encode_dx_entries(frame.node, std::span<uint8_t>(data.data() + static_cast<size_t>(frame.node.logical) * bs, bs));

    append_block(ctx, directory, directory_number, new_block, true);
    write_directory_block(ctx, directory, data, frame.node.logical * bs);
    write_directory_block(ctx, directory, data, leaf * bs);
}

// --- inline directories ---
// An inline directory keeps its parent's number in the first 4 bytes of
// i_block and entries in the other 56 (the last entry's rec_len ends
// there), then, when i_size is above 60, more entries in the inode's
// "system.data" attribute. Entries are added and removed in i_block only,
// so a change rewrites the inode alone.
constexpr uint32_t INLINE_PARENT = 4;
constexpr uint32_t INLINE_SPACE = SYMLINK_INLINE_MAX - INLINE_PARENT;
constexpr const char* INLINE_FULL = "the inline directory has no room for it in the inode";

bool is_inline(const run_context& ctx, const ext2_inode& directory) {
    return file_map_kind(ctx, directory) == map_kind::inline_data;
}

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

void add_inline(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                const dir_entry_record& entry) {
    inline_entries in = inline_entries_of(ctx, directory);
    if (!place_entry(in.layout, in.entries(), entry)) {
        say(ctx, "No room for a new entry in the directory: %s\n", INLINE_FULL);
        end_process(-1);
    }
    store_inline(ctx, directory, directory_number, in);
}

// Takes the entry at e out of the entries of data: the previous entry of
// its block spans it, or, first in its block, it becomes a free entry.
void unlink_entry(const dir_layout& layout, std::span<uint8_t> data, const dir_entry_view& e) {
    uint8_t* p = data.data() + e.offset;
    if (e.previous) {
        uint8_t* prev = data.data() + *e.previous;
        const uint32_t merged = rec_len_from_disk(layout, get_le16(prev + 4)) + e.rec_len;
        put_le16(prev + 4, rec_len_to_disk(layout, merged));
        std::memset(p, 0, DIR_ENTRY_HEADER_SIZE + e.name_len);
    } else {
        put_le32(p, 0);
    }
}

std::optional<dir_entry_view> find_entry(const dir_layout& layout, std::span<const uint8_t> data,
                                         std::string_view name) {
    std::optional<dir_entry_view> found;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (e.in_use() && e.name.size() == e.name_len && e.name == name) found = e;
        return !found;
    });
    return found;
}

void remove_inline(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                   const std::string& name) {
    inline_entries in = inline_entries_of(ctx, directory);
    const std::optional<dir_entry_view> e = find_entry(in.layout, in.entries(), name);
    if (!e) {
        say(ctx, "Cannot remove '%s': the inline directory keeps it in an extended attribute, which xtls does not "
                 "rewrite\n",
            name.c_str());
        end_process(-1);
    }
    unlink_entry(in.layout, in.entries(), *e);
    store_inline(ctx, directory, directory_number, in);
}

uint32_t add_entry(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                   std::vector<uint8_t>& data, const dir_entry_record& entry) {
    check_name(ctx, entry.name);
    const dir_layout layout = dir_layout_of(ctx.volume);
    // Two entries of one name would leave one of them unreachable.
    if (name_taken(layout, data, entry.name)) {
        say(ctx, "Directory entry '%s' exists already\n", entry.name.c_str());
        end_process(-1);
    }
    if (is_inline(ctx, directory)) {
        add_inline(ctx, directory, directory_number, entry);
        return 0;
    }
    if (has_index(ctx, directory)) {
        const dx_params params = dx_params_of(ctx, directory);
        if (const std::optional<dx_path> path = probe_index(params, data, entry.name)) {
            add_indexed(ctx, directory, directory_number, params, data, *path, entry);
            return 0;
        }
        if (index_cannot_be_given_up(ctx, directory)) {
            say(ctx, "No room for a new entry in the directory: %s\n", INDEX_DAMAGED);
            end_process(-1);
        }
    }
    const uint16_t needed = dir_entry_size(static_cast<uint32_t>(entry.name.size()));
    const std::optional<add_spot> spot = find_room(layout, data, needed);
    if (!spot) {
        grow_directory(ctx, directory, directory_number, layout, entry);
        return 0;
    }
    // The inode goes first: a directory without its index flag is sound at
    // every step.
    store_directory(ctx, directory_number, changed_directory(ctx, directory, false));
    place_entry(layout, std::span<uint8_t>(data.data() + spot->entry.offset / ctx.volume.block_size * ctx.volume.block_size,
                                           std::min<size_t>(ctx.volume.block_size, data.size() - spot->entry.offset / ctx.volume.block_size * ctx.volume.block_size)),
                entry);
    write_directory_block(ctx, directory, data, spot->entry.offset);
    return 0;
}

uint32_t remove_entry(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                      std::vector<uint8_t>& data, const std::string& name) {
    const dir_layout layout = dir_layout_of(ctx.volume);
    const std::optional<dir_entry_view> found = find_entry(layout, data, name);
    if (!found) return 0;
    const dir_entry_view& e = *found;

    if (inode_type(read_candidate(ctx, e.inode)) == S_DIR) {
        say(ctx, "Cannot delete directory %s\n", std::string(e.name).c_str());
        end_process(-1);
    }
    if (is_inline(ctx, directory)) {
        remove_inline(ctx, directory, directory_number, name);
        return e.inode;
    }
    // Taking an entry out of its leaf leaves a sound index sound; a damaged
    // one is given up.
    const bool keep_index = has_index(ctx, directory) && probe_index(dx_params_of(ctx, directory), data, name);
    if (!keep_index && index_cannot_be_given_up(ctx, directory)) {
        say(ctx, "Cannot remove '%s' from the directory: %s\n", name.c_str(), INDEX_DAMAGED);
        end_process(-1);
    }
    store_directory(ctx, directory_number, changed_directory(ctx, directory, keep_index));
    unlink_entry(layout, data, e);
    write_directory_block(ctx, directory, data, e.offset);
    return e.inode;
}

// The plan of a DIR_ADD that needs a new block.
dir_add_plan growth_of(run_context& ctx, const ext2_inode& directory, uint32_t taken_through) {
    const growth_plan growth = plan_growth(ctx, directory, taken_through);
    dir_add_plan plan;
    plan.room = growth.possible ? dir_room::needs_block : dir_room::cannot_grow;
    plan.blocks_needed = growth.blocks;
    plan.reason = growth.reason;
    return plan;
}

}  // namespace

dir_add_plan plan_dir_add(run_context& ctx, const ext2_inode& directory, std::string_view name,
                          uint32_t taken_through) {
    dir_add_plan plan;
    std::vector<uint8_t> data = read_directory(ctx, directory);
    const auto name_len = static_cast<uint32_t>(name.size());
    const dir_layout layout = dir_layout_of(ctx.volume);
    if (is_inline(ctx, directory)) {
        if (!inline_has_room(ctx, directory, name_len)) {
            plan.room = dir_room::cannot_grow;
            plan.reason = INLINE_FULL;
        }
        return plan;
    }
    if (has_index(ctx, directory)) {
        const dx_params params = dx_params_of(ctx, directory);
        if (const std::optional<dx_path> path = probe_index(params, data, name)) {
            switch (plan_indexed_add(params, layout, data, *path, name_len)) {
                case dx_add_kind::fits:
                    return plan;
                case dx_add_kind::index_full:
                    plan.room = dir_room::cannot_grow;
                    plan.reason = INDEX_FULL;
                    return plan;
                case dx_add_kind::split:
                    break;
            }
            return growth_of(ctx, directory, taken_through);
        }
        if (index_cannot_be_given_up(ctx, directory)) {
            plan.room = dir_room::cannot_grow;
            plan.reason = INDEX_DAMAGED;
            return plan;
        }
    }
    if (find_room(layout, data, dir_entry_size(name_len))) return plan;
    return growth_of(ctx, directory, taken_through);
}

uint32_t modify_dir(run_context& ctx, const ext2_inode& directory, uint32_t directory_number,
                    const std::string& name, const dir_entry_record& entry, uint16_t operation) {
    // A private copy: the caller's record may be the shared inode buffer.
    ext2_inode dir = directory;
    dir.number = directory_number;  // its blocks are signed for it
    std::vector<uint8_t> data = read_directory(ctx, dir);
    switch (operation) {
        case DIR_ADD:
            return add_entry(ctx, dir, directory_number, data, entry);
        case DIR_REMOVE:
            return remove_entry(ctx, dir, directory_number, data, name);
        default:
            return 0;
    }
}

}  // namespace xtls
