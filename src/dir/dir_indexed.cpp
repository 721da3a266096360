// Hash-indexed directories: a new entry goes into the leaf its name's hash
// picks; a full leaf is split by hash into a new block, as Linux splits it.
#include <algorithm>
#include <optional>
#include <vector>

#include "dir/dir_change.h"
#include "dir/dir_hash.h"
#include "disk/le_bytes.h"
#include "ext2/checksums.h"
#include "ext2/features.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls::indexed_dir {

const char* const DAMAGED = "its hash index is damaged (e2fsck -fD rebuilds it)";

// The index is kept on volumes with dir_index for directories that carry
// the flag; elsewhere a stale flag is cleared, as a directory the index
// no longer describes must not claim one.
bool has_index(const run_context& ctx, const ext2_inode& directory) {
    return (ctx.volume.super.s_feature_compat & COMPAT_DIR_INDEX) != 0 && (directory.i_flags & EXT2_INDEX_FL) != 0;
}

// A damaged index is given up by clearing the directory's flag, which
// leaves its index blocks to be read as empty leaves. On metadata_csum
// volumes those blocks have no leaf checksum entry and Linux would reject
// them: the change is refused there instead.
bool cannot_be_given_up(const run_context& ctx, const ext2_inode& directory) {
    return has_index(ctx, directory) && ctx.volume.checksums.kind == checksum_kind::metadata;
}

namespace {

// The way to name's leaf through the directory's index, read from the
// directory in memory. Nothing when the index is damaged: the directory is
// then changed as one without an index (its flag cleared), which keeps it
// readable and writable, and e2fsck -D can build a new index.
// Reads the directory's blocks for the index walk, each as it is needed.
dx_block_reader reader_of(dir_change& change) {
    return [&change](uint32_t logical, std::vector<uint8_t>& out) {
        const uint32_t bs = change.ctx.volume.block_size;
        if ((static_cast<uint64_t>(logical) + 1) * bs > change.data.size()) return false;
        load_block(change, logical);
        out.assign(change.data.begin() + static_cast<ptrdiff_t>(logical) * bs,
                   change.data.begin() + static_cast<ptrdiff_t>(logical + 1) * bs);
        return true;
    };
}

std::optional<dx_path> probe_index(dir_change& change, const dx_params& params, std::string_view name) {
    dx_path path;
    if (params.dir_blocks < 2 || dx_probe(params, name, reader_of(change), path) != dx_damage::none) return std::nullopt;
    load_block(change, path.leaf());
    return path;
}

// The bytes of a leaf that hold entries: on metadata_csum volumes its last
// 12 bytes are the checksum entry, which no entry may take.
uint32_t leaf_space(const dx_params& params) {
    return params.block_size - (params.metadata_csum ? DIR_LEAF_TAIL_SIZE : 0);
}

std::span<uint8_t> leaf_of(const dx_params& params, dir_bytes& data, uint32_t logical) {
    return std::span<uint8_t>(data.data() + static_cast<size_t>(logical) * params.block_size, leaf_space(params));
}

// Writes the checksum entry that closes a leaf on metadata_csum volumes
// (its checksum left for the volume's signing).
void put_leaf_tail(const dx_params& params, std::span<uint8_t> block) {
    if (params.metadata_csum) xtls::put_leaf_tail(block.data() + params.block_size - DIR_LEAF_TAIL_SIZE);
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

// One step of a DIR_ADD into an indexed directory, as Linux takes them: the
// leaf the hash picks takes the entry; or it is split, when the index
// block above it can name one more leaf; or the lowest full index node
// whose parent has room is split into a new node; or, every index block on
// the way being full, the root's entries move down into a new node (one
// more level), where the volume allows one more. After a node split or a
// new level the walk starts again from the root.
enum class dx_step_kind : uint8_t { fits, split_leaf, split_node, add_level, full };
struct dx_step {
    dx_step_kind kind = dx_step_kind::fits;
    size_t frame = 0;  // split_node: the frame of the node split
};

uint32_t max_indirect_levels(const dx_params& params) { return params.large_dir ? 2 : 1; }

bool frame_full(const dx_frame& frame) { return frame.node.entries.size() >= frame.node.limit; }

dx_step next_step(const dx_params& params, const dir_layout& layout, dir_bytes& data,
                  const dx_path& path, uint32_t name_len) {
    if (find_room(layout, leaf_of(params, data, path.leaf()), dir_entry_size(name_len))) return {};
    size_t f = path.frames.size() - 1;
    if (!frame_full(path.frames[f])) return {dx_step_kind::split_leaf, f};
    while (f > 0 && frame_full(path.frames[f - 1])) --f;
    if (f > 0) return {dx_step_kind::split_node, f};
    return {path.root.levels >= max_indirect_levels(params) ? dx_step_kind::full : dx_step_kind::add_level, 0};
}

// New directory blocks the whole DIR_ADD takes from its first step on: the
// nodes split on the way down (after a new level, every node below the
// root), and the new leaf.
uint32_t blocks_for(const dx_step& step, const dx_path& path) {
    const auto levels = static_cast<uint32_t>(path.frames.size());  // index blocks on the way
    switch (step.kind) {
        case dx_step_kind::fits:
        case dx_step_kind::full:
            return 0;
        case dx_step_kind::split_leaf:
            return 1;
        case dx_step_kind::split_node:
            return levels - static_cast<uint32_t>(step.frame) + 1;
        case dx_step_kind::add_level:
            return 1 + (levels - 1) + 1;
    }
    return 0;
}

constexpr const char* INDEX_FULL = "its hash index is full";

// An empty index node: a free entry spanning the block, then the entries
// (limit and count first); the checksum tail behind them is the signing's.
std::vector<uint8_t> new_node(const dx_params& params, const dir_layout& layout, dx_node& node) {
    std::vector<uint8_t> block(params.block_size, 0);
    put_le16(block.data() + 4, rec_len_to_disk(layout, params.block_size));
    node.entries_at = DX_NODE_ENTRIES_AT;
    node.limit = dx_node_limit(params);
    return block;
}

// Appends blocks behind the directory's last one, keeping (or setting) its
// index flag; the copy in memory follows. Returns the first one's logical
// number.
uint32_t append(dir_change& change, const std::vector<std::vector<uint8_t>>& blocks, index_flag flag) {
    const auto first = static_cast<uint32_t>(change.data.size() / change.ctx.volume.block_size);
    change.directory = append_blocks(change.ctx, change.directory, change.number, blocks, flag);
    for (const std::vector<uint8_t>& b : blocks) {
        change.data.insert(change.data.end(), b.begin(), b.end());
        if (!change.loaded.empty()) change.loaded.push_back(true);
    }
    return first;
}

void write_index_block(dir_change& change, const dx_node& node) {
    write_directory_block(change.ctx, change.directory, change.data, node.logical * change.ctx.volume.block_size);
}

std::span<uint8_t> block_of(dir_change& change, uint32_t logical) {
    const uint32_t bs = change.ctx.volume.block_size;
    return std::span<uint8_t>(change.data.data() + static_cast<size_t>(logical) * bs, bs);
}

// Splits the index node of path.frames[f] as Linux does: its upper half of
// entries goes to a new node, which its parent then names by the first
// hash it holds. The new node is written first, then the parent, then the
// node itself.
void split_node(dir_change& change, const dx_params& params, dx_path& path, size_t f) {
    dx_node& node = path.frames[f].node;
    dx_node& parent = path.frames[f - 1].node;
    const size_t keep = node.entries.size() / 2;
    const uint32_t hash2 = node.entries[keep].hash;
    dx_node upper;
    std::vector<uint8_t> block = new_node(params, change.layout, upper);
    upper.entries.assign(node.entries.begin() + static_cast<ptrdiff_t>(keep), node.entries.end());
    encode_dx_entries(upper, block);
    node.entries.resize(keep);
    encode_dx_entries(node, block_of(change, node.logical));
    const uint32_t logical = append(change, {block}, index_flag::keep);
    parent.entries.insert(parent.entries.begin() + path.frames[f - 1].at + 1, dx_entry{hash2, logical});
    encode_dx_entries(parent, block_of(change, parent.logical));
    write_index_block(change, parent);
    write_index_block(change, node);
}

// One more level: the root's entries move into a new node, which the root
// names as its only entry. The node is written before the root.
void add_level(dir_change& change, const dx_params& params, dx_path& path) {
    dx_node& root = path.frames[0].node;
    dx_node moved;
    std::vector<uint8_t> block = new_node(params, change.layout, moved);
    moved.entries = root.entries;
    encode_dx_entries(moved, block);
    const uint32_t logical = append(change, {block}, index_flag::keep);
    root.entries = {dx_entry{0, logical}};
    std::span<uint8_t> root_block = block_of(change, 0);
    encode_dx_entries(root, root_block);
    root_block[DX_ROOT_INFO_AT + 6] = static_cast<uint8_t>(path.root.levels + 1);
    write_index_block(change, root);
}

// Splits the leaf the path leads to and puts the entry into the half its
// hash picks. The new block is written (with the directory inode), then
// the index block that names it, then the old leaf.
void split_and_place(dir_change& change, const dx_params& params, dx_path& path, const dir_entry_record& entry) {
    const uint32_t leaf = path.leaf();
    const uint8_t version = effective_hash_version(params.hash, path.root.hash_version);
    std::vector<uint8_t> new_block;
    const uint32_t split_hash = split_leaf(params, change.layout, version, leaf_of(params, change.data, leaf), new_block);
    const bool goes_up = path.hash.major >= (split_hash & ~1u);
    const bool placed = goes_up
                            ? place_entry(change.layout, std::span<uint8_t>(new_block.data(), leaf_space(params)), entry)
                            : place_entry(change.layout, leaf_of(params, change.data, leaf), entry);
    if (!placed) modify_problem(change.ctx);
    dx_frame& frame = path.frames.back();
    const auto logical = static_cast<uint32_t>(change.data.size() / params.block_size);
    frame.node.entries.insert(frame.node.entries.begin() + frame.at + 1, dx_entry{split_hash, logical});
    encode_dx_entries(frame.node, block_of(change, frame.node.logical));
    append(change, {new_block}, index_flag::keep);
    write_index_block(change, frame.node);
    write_directory_block(change.ctx, change.directory, change.data, leaf * params.block_size);
}

// --- a linear directory's first block becoming an indexed one ---

// Where the entries behind "." and ".." start in block 0, when it is shaped
// as an index root needs it ("." of 12 bytes, ".." behind it, more entries
// behind those); nothing otherwise.
std::optional<uint32_t> entries_behind_dots(const dir_change& change, uint32_t space) {
    const std::span<const uint8_t> block(change.data.data(), change.ctx.volume.block_size);
    dir_entry_view dot, dotdot;
    if (decode_dir_entry_at(change.layout, block, 0, dot) != dir_damage::none || dot.name != "." || dot.rec_len != 12 ||
        decode_dir_entry_at(change.layout, block, 12, dotdot) != dir_damage::none || dotdot.name != "..")
        return std::nullopt;
    const uint32_t behind = 12 + dotdot.rec_len;
    if (behind + DIR_ENTRY_HEADER_SIZE > space) return std::nullopt;
    return behind;
}

}  // namespace

bool can_make_indexed(dir_change& change) {
    run_context& ctx = change.ctx;
    const uint32_t bs = ctx.volume.block_size;
    if ((ctx.volume.super.s_feature_compat & COMPAT_DIR_INDEX) == 0 || change.data.size() != bs ||
        !can_replace_whole(ctx, change.directory))
        return false;
    const dx_params params = dx_params_of(ctx, change.directory);
    return entries_behind_dots(change, leaf_space(params)).has_value();
}

void make_indexed(dir_change& change, const dir_entry_record& entry) {
    run_context& ctx = change.ctx;
    dx_params params = dx_params_of(ctx, change.directory);
    const uint32_t bs = params.block_size;
    const uint32_t space = leaf_space(params);
    const uint32_t behind = *entries_behind_dots(change, space);
    // The entries behind ".." move to the first leaf, the last one
    // stretched to its end.
    std::vector<uint8_t> leaf(bs, 0);
    std::copy(change.data.begin() + behind, change.data.begin() + space, leaf.begin());
    uint32_t last = 0;
    walk_dir_entries(change.layout, std::span<const uint8_t>(leaf.data(), space - behind),
                     [&](const dir_entry_view& e) {
                         last = e.offset;
                         return true;
                     });
    put_le16(leaf.data() + last + 4, rec_len_to_disk(change.layout, space - last));
    if (params.metadata_csum) xtls::put_leaf_tail(leaf.data() + space);
    // Block 0 becomes the root: "." kept, ".." spanning the rest, the
    // index info (the volume's default hash) and one entry naming leaf 1.
    std::vector<uint8_t> root(change.data.begin(), change.data.begin() + 24);
    root.resize(bs, 0);
    put_le16(root.data() + 16, rec_len_to_disk(change.layout, bs - 12));
    root[DX_ROOT_INFO_AT + 4] = params.hash.default_version;
    root[DX_ROOT_INFO_AT + 5] = DX_ROOT_INFO_LENGTH;
    dx_node top;
    top.entries_at = DX_ROOT_INFO_AT + DX_ROOT_INFO_LENGTH;
    top.limit = dx_root_limit(params);
    top.entries = {dx_entry{0, 1}};
    encode_dx_entries(top, root);
    change.data.assign(root.begin(), root.end());
    change.data.insert(change.data.end(), leaf.begin(), leaf.end());
    params.dir_blocks = 2;
    std::optional<dx_path> path = probe_index(change, params, entry.name);
    if (!path) modify_problem(ctx);
    // The first leaf is split at once, as Linux splits it, and the entry
    // goes into the half its hash picks.
    const uint8_t version = effective_hash_version(params.hash, path->root.hash_version);
    std::vector<uint8_t> upper;
    const uint32_t split_hash = split_leaf(params, change.layout, version, leaf_of(params, change.data, 1), upper);
    const bool goes_up = path->hash.major >= (split_hash & ~1u);
    const bool placed = goes_up ? place_entry(change.layout, std::span<uint8_t>(upper.data(), space), entry)
                                : place_entry(change.layout, leaf_of(params, change.data, 1), entry);
    if (!placed) modify_problem(ctx);
    top.entries.push_back(dx_entry{split_hash, 2});
    encode_dx_entries(top, block_of(change, 0));
    // Root and leaves go to new blocks, and one inode write makes them the
    // directory: cut off at any point, the directory is the old one or the
    // new one.
    const std::vector<uint8_t> lower(change.data.begin() + bs, change.data.begin() + 2 * bs);
    change.directory = replace_whole(ctx, change.directory, change.number,
                                     {std::vector<uint8_t>(change.data.begin(), change.data.begin() + bs), lower, upper});
    change.data.insert(change.data.end(), upper.begin(), upper.end());
}

std::optional<dir_add_plan> plan_add(dir_change& change, std::string_view name, uint32_t taken_through) {
    const dx_params params = dx_params_of(change.ctx, change.directory);
    const std::optional<dx_path> path = probe_index(change, params, name);
    if (!path) return std::nullopt;
    dir_add_plan plan;
    const dx_step step = next_step(params, change.layout, change.data, *path, static_cast<uint32_t>(name.size()));
    if (step.kind == dx_step_kind::fits) return plan;
    if (step.kind == dx_step_kind::full) {
        plan.room = dir_room::cannot_grow;
        plan.reason = INDEX_FULL;
        return plan;
    }
    return growth_of(change.ctx, change.directory, blocks_for(step, *path), taken_through);
}

bool insert(dir_change& change, const dir_entry_record& entry) {
    run_context& ctx = change.ctx;
    for (bool first = true;; first = false) {
        const dx_params params = dx_params_of(ctx, change.directory);
        std::optional<dx_path> path = probe_index(change, params, entry.name);
        if (!path) {
            if (first) return false;
            modify_problem(ctx);
        }
        const dx_step step = next_step(params, change.layout, change.data, *path, static_cast<uint32_t>(entry.name.size()));
        switch (step.kind) {
            case dx_step_kind::fits:
                store_directory(ctx, change.number, changed_directory(ctx, change.directory, true));
                place_entry(change.layout, leaf_of(params, change.data, path->leaf()), entry);
                write_directory_block(ctx, change.directory, change.data, path->leaf() * params.block_size);
                return true;
            case dx_step_kind::split_leaf:
                split_and_place(change, params, *path, entry);
                return true;
            case dx_step_kind::split_node:
                split_node(change, params, *path, step.frame);
                break;
            case dx_step_kind::add_level:
                add_level(change, params, *path);
                break;
            case dx_step_kind::full:
                refuse_add(ctx, INDEX_FULL);
        }
    }
}

std::optional<uint32_t> place_fitting(dir_change& change, const dir_entry_record& entry) {
    const dx_params params = dx_params_of(change.ctx, change.directory);
    const std::optional<dx_path> path = probe_index(change, params, entry.name);
    if (!path) return std::nullopt;
    const dx_step step = next_step(params, change.layout, change.data, *path, static_cast<uint32_t>(entry.name.size()));
    if (step.kind != dx_step_kind::fits) return std::nullopt;
    place_entry(change.layout, leaf_of(params, change.data, path->leaf()), entry);
    return path->leaf();
}

bool keeps_index(dir_change& change, std::string_view name) {
    return has_index(change.ctx, change.directory) &&
           probe_index(change, dx_params_of(change.ctx, change.directory), name).has_value();
}

std::optional<dir_entry_view> find_indexed(dir_change& change, std::string_view name, bool& sound) {
    sound = true;
    const dx_params params = dx_params_of(change.ctx, change.directory);
    std::optional<dx_path> path = probe_index(change, params, name);
    if (!path) {
        sound = false;
        return std::nullopt;
    }
    const uint32_t bs = params.block_size;
    const dx_block_reader read = reader_of(change);
    for (;;) {
        const uint32_t leaf = path->leaf();
        load_block(change, leaf);
        // The leaf's entries, with their offsets in the whole directory.
        dir_cursor cursor;
        cursor.position = leaf * bs;
        const std::span<const uint8_t> upto(change.data.data(), static_cast<size_t>(leaf + 1) * bs);
        while (const std::optional<dir_entry_view> e = next_dir_entry(change.layout, upto, cursor)) {
            if (e->in_use() && e->name.size() == e->name_len && e->name == name) return e;
        }
        dx_damage damage = dx_damage::none;
        if (!dx_next_leaf(params, read, *path, damage)) {
            sound = damage == dx_damage::none;
            return std::nullopt;
        }
    }
}

}  // namespace xtls::indexed_dir
