/*
 * Hides from callers how an inode stores its contents: an extent tree, indirect blocks, or data
 * kept inside the inode itself. file_map_kind makes the choice, and check_file_map and
 * lookup_file_block branch on it to the matching reader. Inline data has no blocks to look up;
 * inline_contents assembles it from i_block and the "system.data" attribute.
 */
#include "ext2/file_map.h"

#include <algorithm>
#include <new>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/block_map.h"
#include "ext2/extent_tree.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t XATTR_MAGIC = 0xEA020000;
// Attribute names are stored without their prefix: "system.data" is this index plus the name
// "data".
constexpr uint8_t XATTR_INDEX_SYSTEM = 7;
constexpr uint32_t XATTR_ENTRY = 16;

uint64_t blocks_of(const run_context& ctx, const ext2_inode& inode) {
    const uint64_t size = inode_size(ctx, inode);
    const uint32_t bs = ctx.volume.block_size;
    // Rounds up without adding to size first, which could overflow: 4097 bytes in 4096-byte blocks
    // give 1 + 1 = 2, and 0 gives 0.
    return size / bs + (size % bs != 0 ? 1 : 0);
}

// The value of "system.data" among the inode's in-inode attributes; false
// when there is none or the attribute area is damaged.
bool system_data(const ext2_inode& inode, std::vector<uint8_t>& value) {
    value.clear();
    const std::vector<uint8_t>& extra = inode.extra;
    if (extra.size() < 4) return false;
    const size_t start = get_le16(extra.data());  // i_extra_isize
    if (start % 4 != 0 || start + 4 > extra.size() || get_le32(extra.data() + start) != XATTR_MAGIC) return false;
    const size_t first = start + 4;  // value offsets count from the first entry
    size_t at = first;
    // Four zero bytes end the list, and so does the end of the area.
    while (at + 4 <= extra.size() && get_le32(extra.data() + at) != 0) {
        if (at + XATTR_ENTRY > extra.size()) return false;
        const uint8_t* e = extra.data() + at;
        const size_t name_len = e[0];
        if (at + XATTR_ENTRY + name_len > extra.size()) return false;
        if (e[1] == XATTR_INDEX_SYSTEM && name_len == 4 && std::equal(e + XATTR_ENTRY, e + XATTR_ENTRY + 4, "data")) {
            const size_t offset = get_le16(e + 2), size = get_le32(e + 8);
            // A nonzero word at e + 4 means the value lives in another inode, which is not
            // followed.
            if (get_le32(e + 4) != 0 || first + offset + size > extra.size()) return false;
            value.assign(extra.begin() + static_cast<long>(first + offset),
                         extra.begin() + static_cast<long>(first + offset + size));
            return true;
        }
        // Entries are padded to four bytes: a 5-byte name takes 24 bytes, a 6-byte one also 24 -
        // (24 - 24), and even an empty name moves on by 16, so the loop ends.
        at += (XATTR_ENTRY + name_len + 3) & ~size_t{3};
    }
    return false;
}

}  // namespace

map_kind file_map_kind(const run_context& ctx, const ext2_inode& inode) {
    // Must come first: with this flag i_block holds file bytes, which would be misread as block
    // numbers or a tree root.
    if (inode.i_flags & EXT4_INLINE_DATA_FL) {
        const uint16_t type = inode_type(inode);
        return type == S_REG || type == S_DIR || type == S_LNK ? map_kind::inline_data : map_kind::none;
    }
    if (!has_block_map(ctx, inode)) return map_kind::none;
    return (inode.i_flags & EXT4_EXTENTS_FL) ? map_kind::extents : map_kind::indirect;
}

bool check_file_map(run_context& ctx, const ext2_inode& inode) {
    switch (file_map_kind(ctx, inode)) {
        case map_kind::indirect:
            return check_block_map(ctx, inode);
        case map_kind::extents: {
            std::vector<extent_run> runs;
            // The runs are dropped; only whether the tree loads matters.
            return load_extent_tree(ctx, inode, blocks_of(ctx, inode), runs);
        }
        default:
            return true;
    }
}

// An empty result means the lookup failed. Inodes without a map and inline ones give 0 instead, so
// 0 is not an error.
std::optional<uint32_t> lookup_file_block(run_context& ctx, const ext2_inode& inode, uint64_t logical) {
    switch (file_map_kind(ctx, inode)) {
        case map_kind::extents: {
            std::vector<extent_run> runs;
            if (!load_extent_tree(ctx, inode, blocks_of(ctx, inode), runs)) return std::nullopt;
            return extent_lookup(runs, logical);
        }
        case map_kind::indirect:
            return map_logical_block(ctx, inode, logical);
        default:
            return 0;
    }
}

bool inline_contents(run_context& ctx, const ext2_inode& inode, std::vector<uint8_t>& out) {
    const uint64_t size = inode_size(ctx, inode);
    std::vector<uint8_t> rest;
    const bool found = system_data(inode, rest);
    // rest is empty when the attribute is missing, so only the bytes in i_block can then back the
    // size.
    if (size > SYMLINK_INLINE_MAX + rest.size() || (!found && inode.extra.size() > 4 && size > SYMLINK_INLINE_MAX)) {
        say(ctx, "Inline data of inode %lu is damaged (volume damaged)\n", static_cast<unsigned long>(inode.number));
        return false;
    }
    try {
        out.assign(SYMLINK_INLINE_MAX, 0);
        // Written low byte first, so the word 0x64636261 becomes "abcd" on any host.
        for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(out.data() + 4 * k, inode.i_block[k]);
        out.insert(out.end(), rest.begin(), rest.end());
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in read_inode.\n");
        return false;
    }
    // Only ever shortens, as size was checked above: 70 bytes with a 40-byte attribute cut 100
    // down to 70.
    out.resize(static_cast<size_t>(size));
    return true;
}

// True means refused, with the message already printed, so the caller must stop. Encryption is
// named when both kinds of flag are set.
bool refuse_undecodable(run_context& ctx, const ext2_inode& inode) {
    const char* reason = nullptr;
    if (inode.i_flags & EXT4_ENCRYPT_FL)
        reason = "is encrypted, its contents cannot be read";
    else if (inode.i_flags & (EXT4_COMPR_FL | EXT4_COMPRBLK_FL))
        reason = "is compressed, its contents cannot be read";
    if (!reason) return false;
    say(ctx, "Inode %lu %s\n", static_cast<unsigned long>(inode.number), reason);
    return true;
}

}  // namespace xtls
