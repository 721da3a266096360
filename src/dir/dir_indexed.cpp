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

}  // namespace

std::optional<dir_add_plan> plan_add(dir_change& change, std::string_view name, uint32_t taken_through) {
    const dx_params params = dx_params_of(change.ctx, change.directory);
    const std::optional<dx_path> path = probe_index(params, change.data, name);
    if (!path) return std::nullopt;
    dir_add_plan plan;
    switch (plan_indexed_add(params, change.layout, change.data, *path, static_cast<uint32_t>(name.size()))) {
        case dx_add_kind::fits:
            return plan;
        case dx_add_kind::index_full:
            plan.room = dir_room::cannot_grow;
            plan.reason = INDEX_FULL;
            return plan;
        case dx_add_kind::split:
            break;
    }
    return growth_of(change.ctx, change.directory, taken_through);
}

bool insert(dir_change& change, const dir_entry_record& entry) {
    const dx_params params = dx_params_of(change.ctx, change.directory);
    const std::optional<dx_path> path = probe_index(params, change.data, entry.name);
    if (!path) return false;
    add_indexed(change.ctx, change.directory, change.number, params, change.data, *path, entry);
    return true;
}

bool keeps_index(dir_change& change, std::string_view name) {
    return has_index(change.ctx, change.directory) &&
           probe_index(dx_params_of(change.ctx, change.directory), change.data, name).has_value();
}

}  // namespace xtls::indexed_dir
