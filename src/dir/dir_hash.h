// The name hashes of hash-indexed directories.
//
// An indexed directory keeps its entries in leaves ordered by a 32-bit hash
// of the name (the low bit cleared: the index uses it to mark a leaf that
// continues the hash of the leaf before it). Three functions are in use,
// each in two variants that differ only in how a name's bytes become
// numbers: as signed chars (what Linux on x86 did first) or as unsigned.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace xtls {

struct ext2_super_block;

// Hash versions as stored in the superblock (s_def_hash_version) and in an
// index root.
enum dx_hash_version : uint8_t {
    DX_HASH_LEGACY = 0,
    DX_HASH_HALF_MD4 = 1,
    DX_HASH_TEA = 2,
    DX_HASH_LEGACY_UNSIGNED = 3,
    DX_HASH_HALF_MD4_UNSIGNED = 4,
    DX_HASH_TEA_UNSIGNED = 5,
};

// s_flags: which char signedness the volume's hashes were made with.
constexpr uint32_t EXT2_FLAGS_SIGNED_HASH = 0x0001;
constexpr uint32_t EXT2_FLAGS_UNSIGNED_HASH = 0x0002;

// What a volume's hashes depend on.
struct dx_hash_setup {
    std::array<uint32_t, 4> seed{};  // s_hash_seed; all zero: the default seed
    uint8_t default_version = DX_HASH_LEGACY;  // s_def_hash_version
    bool unsigned_chars = false;     // s_flags says unsigned
};

dx_hash_setup dx_hash_setup_of(const ext2_super_block& super);

// The version a directory's index is read with: the root's version, moved to
// its unsigned variant on volumes flagged unsigned (as Linux does).
uint8_t effective_hash_version(const dx_hash_setup& setup, uint8_t root_version);

struct dx_hash {
    uint32_t major = 0;  // low bit always clear
    uint32_t minor = 0;  // 0 for the legacy hash
};

// The hash of name by version (one of dx_hash_version); nothing for a
// version the program does not know.
bool name_hash(uint8_t version, std::string_view name, const std::array<uint32_t, 4>& seed,
               dx_hash& result);

}  // namespace xtls
