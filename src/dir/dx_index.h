// The hash index of a directory: decoding and checking its blocks, and the
// walk from a name to the leaf that holds it.
//
// Block 0 of an indexed directory is the root: "." and ".." (whose rec_len
// covers the rest of the block, so that a reader that knows no index sees an
// ordinary block), then an 8-byte info record and the index entries. With
// one or two indirect levels, the root's entries name node blocks, each an
// empty entry spanning the block followed by more index entries; the last
// level names leaves, ordinary directory blocks. An index entry is (hash,
// logical block): the block holds the names whose hashes lie from its hash
// up to the next entry's. The first entry's hash field holds the limit and
// count of the entries instead (its hash is taken as 0).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "dir/dir_hash.h"
#include "ext2/features.h"

namespace xtls {

struct run_context;
struct ext2_inode;

constexpr uint32_t DX_ENTRY_SIZE = 8;
constexpr uint32_t DX_ROOT_INFO_AT = 24;   // behind "." and ".."
constexpr uint32_t DX_ROOT_INFO_LENGTH = 8;
constexpr uint32_t DX_NODE_ENTRIES_AT = 8; // behind the empty entry
constexpr uint32_t DX_TAIL_SIZE = 8;       // checksum behind the entries on metadata_csum volumes
constexpr uint32_t DIR_LEAF_TAIL_SIZE = 12; // checksum entry closing a leaf on metadata_csum volumes

// What decoding and walking an index depend on.
struct dx_params {
    uint32_t block_size = 1024;
    uint32_t dir_blocks = 0;     // the directory's blocks: every index entry must name one
    bool metadata_csum = false;  // index blocks end in a tail, leaves in a checksum entry
    bool large_dir = false;      // two indirect levels allowed
    dx_hash_setup hash;
};

dx_params dx_params_of(const run_context& ctx, const ext2_inode& directory);

// Entries an index block can hold.
uint32_t dx_root_limit(const dx_params& params);
uint32_t dx_node_limit(const dx_params& params);

// Why an index was refused.
enum class dx_damage : uint8_t {
    none = 0,
    unreadable_block,       // a block of the index could not be read
    bad_root_entries,       // "." / ".." not shaped as a root's
    reserved_not_zero,
    unknown_hash_version,
    bad_info_length,
    too_many_levels,
    bad_limit,
    bad_count,              // 0, or above the limit
    bad_node_header,        // a node's empty entry is not inode 0 spanning the block
    hashes_decreasing,
    block_outside_directory,  // an entry names block 0 or a block past the directory's end
};

const char* dx_damage_text(dx_damage damage);

struct dx_entry {
    uint32_t hash = 0;
    uint32_t block = 0;
};

// One decoded index block.
struct dx_node {
    uint32_t logical = 0;    // the directory block holding it
    uint32_t entries_at = 0; // offset of the limit/count word
    uint32_t limit = 0;
    std::vector<dx_entry> entries;  // entries[0].hash reads as 0
};

struct dx_root {
    dx_node node;
    uint8_t hash_version = 0;  // as stored
    uint8_t levels = 0;        // indirect levels: 0, 1 or (large_dir) 2
};

// Decoding of index blocks; every entry is checked.
dx_damage decode_dx_root(const dx_params& params, std::span<const uint8_t> block, dx_root& root);
dx_damage decode_dx_node(const dx_params& params, std::span<const uint8_t> block, uint32_t logical,
                         dx_node& node);
// Writes a node's entries, limit and count back into its block.
void encode_dx_entries(const dx_node& node, std::span<uint8_t> block);

// Reads logical block `logical` of the directory into out (block_size bytes);
// false when it cannot be read.
using dx_block_reader = std::function<bool(uint32_t logical, std::vector<uint8_t>& out)>;

// The way from the root to one leaf: the index blocks passed, and in each
// the entry taken.
struct dx_frame {
    dx_node node;
    uint32_t at = 0;
};
struct dx_path {
    dx_root root;
    std::vector<dx_frame> frames;  // root first
    dx_hash hash;                  // of the name looked up
    uint32_t leaf() const { return frames.back().node.entries[frames.back().at].block; }
};

// Hashes name with the root's version and walks down to the leaf that must
// hold it (the last entry whose hash is not above the name's, at every
// level).
dx_damage dx_probe(const dx_params& params, std::string_view name, const dx_block_reader& read,
                   dx_path& path);

// Moves path to the next leaf when that leaf may still hold names of the
// path's hash: equal hashes can spill over into the following leaf, whose
// index entry then carries the hash with its low bit set. False when the
// next leaf starts a higher hash (or there is none), or after a damage
// (stored in *damage).
bool dx_next_leaf(const dx_params& params, const dx_block_reader& read, dx_path& path, dx_damage& damage);

}  // namespace xtls
