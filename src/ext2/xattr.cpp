/*
 * Decodes, names, hashes and lays out extended attributes, which live in the spare bytes of an
 * inode or in one separate block. read_xattrs gathers both places into one list through
 * decode_entries; place_xattrs goes the other way, sorting a list and splitting it between two
 * buffers through write_entries, and leaves the disk writes to its caller. In both places entries
 * grow upwards and end with four zero bytes, while values are found by an offset from a base. That
 * base is the first entry in an inode but the start of the block in a block, so reader and writer
 * must agree on it.
 */
#include "ext2/xattr.h"

#include <algorithm>
#include <new>
#include <span>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/checksums.h"
#include "ext2/features.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr size_t XATTR_BLOCK_HEADER = 32;
constexpr size_t XATTR_IBODY_HEADER = 4;  // the magic alone
// The fixed part of an entry, followed directly by the name: name length at 0, index at 1, value
// offset at 2, value inode at 4, value size at 8, hash at 12.
constexpr size_t XATTR_ENTRY = 16;

// An entry stores the index byte in place of this text, and only the rest of the name.
struct prefix {
    uint8_t index;
    const char* text;
};
// Longest first, so that a name takes the most specific index.
constexpr prefix PREFIXES[] = {
    {XATTR_INDEX_POSIX_ACL_ACCESS, "system.posix_acl_access"},
    {XATTR_INDEX_POSIX_ACL_DEFAULT, "system.posix_acl_default"},
    {XATTR_INDEX_SECURITY, "security."},
    {XATTR_INDEX_TRUSTED, "trusted."},
    {XATTR_INDEX_SYSTEM, "system."},
    {XATTR_INDEX_USER, "user."},
};

// The entries of one area: entries from `first` on, each value at
// value_base + e_value_offs, everything inside area. False when damaged.
bool decode_entries(std::span<const uint8_t> area, size_t first, size_t value_base, std::vector<xattr>& out) {
    size_t at = first;
    for (;;) {
        if (at + 4 > area.size()) return false;
        // The marker may be the last 4 bytes of the area, so room for a full entry is tested only
        // after it.
        if (get_le32(area.data() + at) == 0) return true;  // the end of the entries
        if (at + XATTR_ENTRY > area.size()) return false;
        const uint8_t* e = area.data() + at;
        const size_t name_len = e[0];
        const size_t offset = get_le16(e + 2), size = get_le32(e + 8);
        if (at + XATTR_ENTRY + name_len > area.size()) return false;
        // A value kept in an inode of its own (ea_inode) is not read here:
        // such volumes are refused before any attribute is met.
        if (get_le32(e + 4) != 0) return false;
        // An empty value has no bytes to locate, so its offset is not checked; write_entries
        // stores 0 there.
        if (size != 0 && (value_base + offset < value_base || value_base + offset + size > area.size())) return false;
        xattr a;
        a.index = e[1];
        a.name.assign(reinterpret_cast<const char*>(e + XATTR_ENTRY), name_len);
        if (size != 0) a.value.assign(area.begin() + static_cast<long>(value_base + offset),
                                      area.begin() + static_cast<long>(value_base + offset + size));
        // system.data holds file content, so it is checked like the others but left out.
        // place_xattrs clears the in-inode area, so for an inline file the caller has to add it to
        // the list again.
        if (!(a.index == XATTR_INDEX_SYSTEM && a.name == "data")) out.push_back(std::move(a));
        // Entries are padded to 4 bytes: a 5-byte name gives 21, rounded to 24. Each step is at
        // least 16, so the loop ends.
        at += (XATTR_ENTRY + name_len + 3) & ~size_t{3};
    }
}

bool damaged(run_context& ctx, const ext2_inode& inode, const char* where) {
    say(ctx, "Extended attributes of inode %lu are damaged (%s)\n", static_cast<unsigned long>(inode.number), where);
    return false;
}

}  // namespace

std::optional<std::string> xattr_full_name(const xattr& attribute) {
    for (const prefix& p : PREFIXES) {
        if (p.index != attribute.index) continue;
        // The two ACL indexes stand for a whole name, so a stored name is ignored.
        if (p.index == XATTR_INDEX_POSIX_ACL_ACCESS || p.index == XATTR_INDEX_POSIX_ACL_DEFAULT) return std::string(p.text);
        return std::string(p.text) + attribute.name;
    }
    return std::nullopt;
}

std::optional<xattr> xattr_from_full_name(const std::string& name) {
    for (const prefix& p : PREFIXES) {
        const std::string_view text(p.text);
        if (name.compare(0, text.size(), text) != 0) continue;
        const bool acl = p.index == XATTR_INDEX_POSIX_ACL_ACCESS || p.index == XATTR_INDEX_POSIX_ACL_DEFAULT;
        if (acl && name.size() != text.size()) continue;  // "system.posix_acl_accessX" is a system. name
        xattr a;
        a.index = p.index;
        // "user.note" leaves "note", while an ACL name leaves an empty string, which
        // xattr_full_name turns back into the full text.
        a.name = name.substr(text.size());
        return a;
    }
    return std::nullopt;
}

uint64_t xattr_block_number(const run_context& ctx, const ext2_inode& inode) {
    uint64_t block = inode.i_file_acl;
    if (ctx.volume.super.s_feature_incompat & INCOMPAT_64BIT)
        block |= static_cast<uint64_t>(inode.i_osd2[0] | inode.i_osd2[1] << 8) << 32;
    return block;
}

bool read_xattrs(run_context& ctx, const ext2_inode& inode, std::vector<xattr>& out) {
    out.clear();
    // In the inode: the magic right behind the extra fields.
    const std::vector<uint8_t>& extra = inode.extra;
    if (extra.size() >= 4) {
        // The length of the extra fields, counted from the start of extra: 28 puts the magic at 28
        // and the first entry at 32. A missing magic means no attributes here, not damage.
        const size_t start = get_le16(extra.data());
        if (start % 4 == 0 && start + XATTR_IBODY_HEADER <= extra.size() && get_le32(extra.data() + start) == XATTR_MAGIC) {
            const size_t first = start + XATTR_IBODY_HEADER;
            if (!decode_entries(extra, first, first, out)) return damaged(ctx, inode, "in the inode");
        }
    }
    const uint64_t number = xattr_block_number(ctx, inode);
    if (number == 0) return true;
    const volume_info& vol = ctx.volume;
    if (number < vol.super.s_first_data_block || number >= vol.super.s_blocks_count)
        return damaged(ctx, inode, "its block lies outside the volume");
    const uint32_t bs = vol.block_size;
    std::vector<uint8_t> block;
    try {
        block.assign(bs, 0);
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in read_xattrs.\n");
        return false;
    }
    if (readdisk(ctx, block.data(), static_cast<byte_location>(number) * bs, bs) != bs) {
        say(ctx, "Disk problem in read_xattrs.\n");
        return false;
    }
    // Offset 8 is the number of blocks the attributes take; place_xattrs writes 1, and any other
    // count is refused.
    if (get_le32(block.data()) != XATTR_MAGIC || get_le32(block.data() + 8) != 1)
        return damaged(ctx, inode, "its block has no attribute header");
    if (!xattr_block_checksum_ok(vol.checksums, number, block.data())) {
        say(ctx, "Extended attribute block %lu checksum does not match (volume damaged)\n",
            static_cast<unsigned long>(number));
        return false;
    }
    // decode_entries appends, so these follow the attributes from the inode. When the result is
    // false, out may hold part of the list.
    if (!decode_entries(block, XATTR_BLOCK_HEADER, 0, out)) return damaged(ctx, inode, "in its block");
    return true;
}

uint32_t xattr_entry_hash(const xattr& attribute) {
    // One such entry makes xattr_block_hash return 0 for its whole block.
    if (attribute.value.empty()) return 0;
    constexpr int NAME_SHIFT = 5, VALUE_SHIFT = 16;
    uint32_t hash = 0;
    // Rotates the hash left by 5 bits and mixes in a byte: "ab" gives 0x61, then 0xC20 ^ 0x62 =
    // 0xC42.
    for (const char c : attribute.name)
        hash = (hash << NAME_SHIFT) ^ (hash >> (32 - NAME_SHIFT)) ^ static_cast<uint8_t>(c);
    // The value goes in as little-endian words, a short last one filled with zeros like the
    // padding in the block.
    for (size_t at = 0; at < attribute.value.size(); at += 4) {
        uint8_t word[4] = {};
        std::copy_n(attribute.value.begin() + static_cast<long>(at), std::min<size_t>(4, attribute.value.size() - at), word);
        hash = (hash << VALUE_SHIFT) ^ (hash >> (32 - VALUE_SHIFT)) ^ get_le32(word);
    }
    return hash;
}

uint32_t xattr_block_hash(const std::vector<uint32_t>& entry_hashes) {
    constexpr int BLOCK_SHIFT = 16;
    uint32_t hash = 0;
    // The rotation makes the result depend on order, so the hashes must come in the order of the
    // entries.
    for (const uint32_t h : entry_hashes) {
        if (h == 0) return 0;  // such a block is never shared
        hash = (hash << BLOCK_SHIFT) ^ (hash >> (32 - BLOCK_SHIFT)) ^ h;
    }
    return hash;
}

namespace {

// Must round as decode_entries does, or the reader would look for the next entry in the wrong
// place.
size_t entry_size(const xattr& a) { return (XATTR_ENTRY + a.name.size() + 3) & ~size_t{3}; }
size_t value_size(const xattr& a) { return (a.value.size() + 3) & ~size_t{3}; }

// Writes the entries into area[first, end) with their values from `end`
// down; offsets count from value_base. Returns the entries' hashes.
std::vector<uint32_t> write_entries(uint8_t* area, size_t first, size_t end, size_t value_base,
                                    const std::vector<xattr>& attributes) {
    // Nothing is bounds-checked here: the caller has made sure that all fits and has zeroed the
    // area, which also supplies the padding and the end marker.
    std::vector<uint32_t> hashes;
    size_t at = first;
    size_t value_at = end;
    for (const xattr& a : attributes) {
        // Values stack downwards: in a 1024-byte block, values of 5 and 12 bytes start at 1016 and
        // 1004.
        value_at -= value_size(a);
        uint8_t* e = area + at;
        e[0] = static_cast<uint8_t>(a.name.size());
        e[1] = a.index;
        put_le16(e + 2, static_cast<uint16_t>(a.value.empty() ? 0 : value_at - value_base));
        put_le32(e + 4, 0);
        put_le32(e + 8, static_cast<uint32_t>(a.value.size()));
        const uint32_t hash = xattr_entry_hash(a);
        put_le32(e + 12, hash);
        std::copy(a.name.begin(), a.name.end(), e + XATTR_ENTRY);
        std::copy(a.value.begin(), a.value.end(), area + value_at);
        hashes.push_back(hash);
        at += entry_size(a);
    }
    return hashes;
}

}  // namespace

bool place_xattrs(std::vector<xattr> attributes, uint32_t block_size, std::vector<uint8_t>& extra,
                  std::vector<uint8_t>& block) {
    block.clear();
    // Linux expects a block's entries in this order, by index, then name length, then name, so "b"
    // comes before "aa". in_block keeps it.
    std::sort(attributes.begin(), attributes.end(), [](const xattr& a, const xattr& b) {
        if (a.index != b.index) return a.index < b.index;
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name < b.name;
    });
    // system.data, the rest of an inline file, belongs in the inode: first.
    std::stable_partition(attributes.begin(), attributes.end(),
                          [](const xattr& a) { return a.index == XATTR_INDEX_SYSTEM && a.name == "data"; });
    std::vector<xattr> in_inode, in_block;
    // With fewer than 4 bytes there is no length field to read, and start at the very end leaves
    // no room.
    const size_t start = extra.size() >= 4 ? get_le16(extra.data()) : extra.size();
    // The in-inode room: from the magic's end, less the end marker.
    size_t room = start + XATTR_IBODY_HEADER + 4 <= extra.size() ? extra.size() - start - XATTR_IBODY_HEADER - 4 : 0;
    // Header and end marker come off first: a 1024-byte block has 988 bytes for entries and
    // values.
    size_t block_room = block_size - XATTR_BLOCK_HEADER - 4;
    for (xattr& a : attributes) {
        if (a.name.size() > 255) return false;
        // Entry and value draw on the same room from opposite ends: a 4-byte name with a 10-byte
        // value needs 20 + 12 = 32. After a large attribute has gone to the block, a smaller one
        // can still fit the inode.
        const size_t need = entry_size(a) + value_size(a);
        if (need <= room) {
            room -= need;
            in_inode.push_back(std::move(a));
        } else if (a.index == XATTR_INDEX_SYSTEM && a.name == "data") {
            return false;
        } else if (need <= block_room) {
            block_room -= need;
            in_block.push_back(std::move(a));
        } else {
            return false;
        }
    }
    // Each attribute has its place by now, so a false return above leaves extra untouched.
    // Clearing the whole area removes old attributes, and with no magic read_xattrs finds none.
    if (start + XATTR_IBODY_HEADER <= extra.size()) {
        std::fill(extra.begin() + static_cast<long>(start), extra.end(), 0);
        if (!in_inode.empty()) {
            put_le32(extra.data() + start, XATTR_MAGIC);
            const size_t first = start + XATTR_IBODY_HEADER;
            write_entries(extra.data(), first, extra.size(), first, in_inode);
        }
    }
    if (in_block.empty()) return true;
    block.assign(block_size, 0);
    put_le32(block.data(), XATTR_MAGIC);
    put_le32(block.data() + 4, 1);  // references
    put_le32(block.data() + 8, 1);  // blocks
    // Offsets count from the block's start, as read_xattrs expects. The checksum in the header
    // stays zero here.
    const std::vector<uint32_t> hashes = write_entries(block.data(), XATTR_BLOCK_HEADER, block_size, 0, in_block);
    put_le32(block.data() + 12, xattr_block_hash(hashes));
    return true;
}

}  // namespace xtls
