// Extended attributes of an inode: those kept in the inode's extra space
// (behind i_extra_isize) and those of its attribute block (i_file_acl).
//
// Both places hold the same entries: a name index (which prefix the name
// takes), the rest of the name, and the value, either beside the entries or,
// on ea_inode volumes, in an inode of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

constexpr uint32_t XATTR_MAGIC = 0xEA020000;

// The name indexes and the prefixes they stand for.
constexpr uint8_t XATTR_INDEX_USER = 1;
constexpr uint8_t XATTR_INDEX_POSIX_ACL_ACCESS = 2;
constexpr uint8_t XATTR_INDEX_POSIX_ACL_DEFAULT = 3;
constexpr uint8_t XATTR_INDEX_TRUSTED = 4;
constexpr uint8_t XATTR_INDEX_SECURITY = 6;
constexpr uint8_t XATTR_INDEX_SYSTEM = 7;

struct xattr {
    uint8_t index = 0;
    std::string name;  // without the prefix of its index
    std::vector<uint8_t> value;
};

// "user.", "trusted.", "security.", "system."; the whole names of the two
// ACLs ("system.posix_acl_access", "system.posix_acl_default"); nothing for
// an index of no known prefix.
std::optional<std::string> xattr_full_name(const xattr& attribute);
// The index and rest of a full name, the longest prefix taken ("user.x" ->
// 1, "x"; "system.posix_acl_access" -> 2, ""). Nothing for a name of no
// known prefix.
std::optional<xattr> xattr_from_full_name(const std::string& name);

// The attribute block's number: on 64-bit volumes its high half lies in
// i_osd2 (l_i_file_acl_high). 0 when the inode has none.
uint64_t xattr_block_number(const run_context& ctx, const ext2_inode& inode);

// Every attribute of the inode: the in-inode ones first, then the block's,
// each in stored order. system.data (the rest of an inline-data file) is
// contents, not an attribute, and is left out. False after a message when
// an attribute area is damaged: a wrong magic in the block, an entry or a
// value outside its area, a block outside the volume or whose checksum does
// not match.
bool read_xattrs(run_context& ctx, const ext2_inode& inode, std::vector<xattr>& out);

// The hash of one entry as the kernel computes it: the name's bytes, then
// the value as little-endian words (0 for an empty value).
uint32_t xattr_entry_hash(const xattr& attribute);
// The hash of an attribute block: its entries' hashes folded together, 0
// when any of them is 0.
uint32_t xattr_block_hash(const std::vector<uint32_t>& entry_hashes);

// Lays out the attributes of a new inode, sorted as the kernel keeps them
// (index, name length, name): as many as fit go into the inode's extra
// space (`extra`: the record from byte 128 on, i_extra_isize at its start;
// system.data must be there), the rest into `block` (block_size bytes,
// left empty when none are left over; its checksum is the caller's, once
// the block has its number). False when they cannot all be placed: a name
// over 255 bytes, or more than one block holds.
bool place_xattrs(std::vector<xattr> attributes, uint32_t block_size, std::vector<uint8_t>& extra,
                  std::vector<uint8_t>& block);

}  // namespace xtls
