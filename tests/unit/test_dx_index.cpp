// The hash index of directories: decoding and checking its blocks, the walk
// from a name to its leaf, and lookups through it on volumes indexed by
// e2fsck, checked against the linear truth debugfs lists.
#include <gtest/gtest.h>

#include <set>

#include "dir/dir_hash.h"
#include "dir/dx_index.h"
#include "dir/modify_dir.h"
#include "dir/search_dir.h"
#include "dir_volumes.h"
#include "disk/le_bytes.h"
#include "ext2/block_map.h"
#include "disk/sector_access.h"
#include "ext2/inode_table.h"
#include "whole_run.h"

namespace xtls {
namespace {

using test::run_shell;
using test::temp_dir;

// Block size of the blocks built in memory and of the volumes made below; it has to agree with the
// -b 1024 given to make_volume.
constexpr uint32_t BS = 1024;

// --- index blocks built in memory ---

dx_params small_params(uint32_t dir_blocks) {
    // dir_blocks bounds the block numbers an entry may name: with 4, the blocks 1 to 3 are valid,
    // 0 is the root itself and 4 lies past the end. Tests that need metadata_csum or large_dir
    // switch them on in their own copy.
    dx_params p;
    p.block_size = BS;
    p.dir_blocks = dir_blocks;
    return p;
}

// A root block of levels indirect levels naming entries (hash, block).
std::vector<uint8_t> root_block(const dx_params& p, uint8_t version, uint8_t levels,
                                const std::vector<dx_entry>& entries) {
    // The block opens with two ordinary directory entries, so that a linear reader can pass over
    // it: "." takes 12 bytes, and ".." has a record length of 1024 - 12 = 1012, which hides the
    // index behind it as slack.
    std::vector<uint8_t> b(BS, 0);
    put_le32(&b[0], 2);
    put_le16(&b[4], 12);
    b[6] = 1;
    b[8] = '.';
    put_le32(&b[12], 2);
    put_le16(&b[16], static_cast<uint16_t>(BS - 12));
    b[18] = 2;
    b[20] = b[21] = '.';
    b[DX_ROOT_INFO_AT + 4] = version;
    b[DX_ROOT_INFO_AT + 5] = 8;
    b[DX_ROOT_INFO_AT + 6] = levels;
    // The entries start at offset 32, right after the root info. Limit and count lie at 32 and 34,
    // where the hash of entry 0 would be, so that hash is not stored and counts as 0. Entry k has
    // its block at 36 + 8k and, from k = 1 on, its hash at 32 + 8k; the tests that spoil single
    // fields rely on these offsets.
    dx_node node;
    node.entries_at = DX_ROOT_INFO_AT + DX_ROOT_INFO_LENGTH;
    node.limit = dx_root_limit(p);
    node.entries = entries;
    encode_dx_entries(node, b);
    return b;
}

// An index block below the root. It begins with an unused entry, inode 0, whose record length
// covers all 1024 bytes, so a linear reader skips the block whole; limit, count and entries follow
// behind that 8-byte header.
std::vector<uint8_t> node_block(const dx_params& p, const std::vector<dx_entry>& entries) {
    std::vector<uint8_t> b(BS, 0);
    put_le16(&b[4], static_cast<uint16_t>(BS));
    dx_node node;
    node.entries_at = DX_NODE_ENTRIES_AT;
    node.limit = dx_node_limit(p);
    node.entries = entries;
    encode_dx_entries(node, b);
    return b;
}

// An entry takes 8 bytes. Without checksums the root holds (1024 - 32) / 8 = 124 and a node (1024
// - 8) / 8 = 127; the checksum tail costs each of them exactly one entry, leaving 123 and 126.
TEST(DxIndex, LimitsLeaveRoomForTheTailOnChecksummedVolumes) {
    dx_params p = small_params(2);
    EXPECT_EQ(dx_root_limit(p), (BS - 32) / 8);
    EXPECT_EQ(dx_node_limit(p), (BS - 8) / 8);
    p.metadata_csum = true;
    EXPECT_EQ(dx_root_limit(p), (BS - 40) / 8);
    EXPECT_EQ(dx_node_limit(p), (BS - 16) / 8);
}

// Each row spoils one field of a sound root and names the damage the decoder must report. The
// first row changes nothing, which shows that the root used for the others is accepted as built.
TEST(DxIndex, EveryDamageOfARootIsNamed) {
    const dx_params p = small_params(4);
    const std::vector<dx_entry> good = {{0, 1}, {0x1000, 2}, {0x8000, 3}};
    struct case_t {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        dx_damage damage;
    };
    // Some values are chosen to fail one check only. A limit of 100 still has room for the 3
    // entries, so it is wrong just for differing from 124. The 0x0800 at offset 48 is the hash of
    // the third entry and falls below the 0x1000 before it. Block 4 is the first one past a
    // directory of 4 blocks. Version 3 is refused on disk because signedness is kept in the
    // superblock flags, not in the stored version.
    const case_t cases[] = {
        {"sound", [](std::vector<uint8_t>&) {}, dx_damage::none},
        {"dot's rec_len", [](std::vector<uint8_t>& b) { put_le16(&b[4], 16); }, dx_damage::bad_root_entries},
        {"dotdot short of the block", [](std::vector<uint8_t>& b) { put_le16(&b[16], 500); }, dx_damage::bad_root_entries},
        {"reserved", [](std::vector<uint8_t>& b) { b[DX_ROOT_INFO_AT] = 1; }, dx_damage::reserved_not_zero},
        {"hash version 3 stored", [](std::vector<uint8_t>& b) { b[DX_ROOT_INFO_AT + 4] = 3; }, dx_damage::unknown_hash_version},
        {"info length", [](std::vector<uint8_t>& b) { b[DX_ROOT_INFO_AT + 5] = 12; }, dx_damage::bad_info_length},
        {"two levels without large_dir", [](std::vector<uint8_t>& b) { b[DX_ROOT_INFO_AT + 6] = 2; }, dx_damage::too_many_levels},
        {"limit", [](std::vector<uint8_t>& b) { put_le16(&b[32], 100); }, dx_damage::bad_limit},
        {"count 0", [](std::vector<uint8_t>& b) { put_le16(&b[34], 0); }, dx_damage::bad_count},
        {"count above limit", [](std::vector<uint8_t>& b) { put_le16(&b[34], 200); }, dx_damage::bad_count},
        {"hashes decrease", [](std::vector<uint8_t>& b) { put_le32(&b[48], 0x0800); }, dx_damage::hashes_decreasing},
        {"block past the end", [](std::vector<uint8_t>& b) { put_le32(&b[52], 4); }, dx_damage::block_outside_directory},
        {"block 0 (the root)", [](std::vector<uint8_t>& b) { put_le32(&b[36], 0); }, dx_damage::block_outside_directory},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one row's damage cannot reach the next.
        std::vector<uint8_t> b = root_block(p, DX_HASH_HALF_MD4, 0, good);
        c.spoil(b);
        dx_root root;
        EXPECT_EQ(decode_dx_root(p, b, root), c.damage) << c.what;
    }
    // Two levels are allowed with large_dir; a node must start with an empty
    // entry spanning the block.
    dx_params large = p;
    // Only the decoding parameters change: the same two levels that were refused above are
    // accepted once large_dir is set.
    large.large_dir = true;
    std::vector<uint8_t> b = root_block(p, DX_HASH_TEA, 2, good);
    dx_root root;
    EXPECT_EQ(decode_dx_root(large, b, root), dx_damage::none);
    EXPECT_EQ(root.levels, 2);
    std::vector<uint8_t> n = node_block(p, good);
    dx_node node;
    EXPECT_EQ(decode_dx_node(p, n, 1, node), dx_damage::none);
    // A nonzero inode number turns the empty leading entry into a live one, and the block no
    // longer counts as an index node.
    put_le32(&n[0], 7);
    EXPECT_EQ(decode_dx_node(p, n, 1, node), dx_damage::bad_node_header);
}

// Walks over blocks held in memory, logical block k at blocks[k].
dx_block_reader reader_of(const std::vector<std::vector<uint8_t>>& blocks) {
    // The reader keeps a reference, so blocks must outlive it, and changes made to blocks between
    // two walks are seen. A block number past the end returns false and leaves out untouched.
    return [&blocks](uint32_t k, std::vector<uint8_t>& out) {
        if (k >= blocks.size()) return false;
        out = blocks[k];
        return true;
    };
}

TEST(DxIndex, ProbeFollowsNodesAndEqualHashesIntoTheNextLeaf) {
    dx_params p = small_params(8);
    dx_hash h;
    // The hash is computed first, so that the index can be built around whatever value the name
    // has. The low bit of a major hash is clear; in an index entry it is set to say that the leaf
    // continues the hash of the leaf before it.
    ASSERT_TRUE(name_hash(DX_HASH_HALF_MD4, "wanted", {}, h));
    // Root -> nodes 1 and 2; node 1 names leaves 3 and 4, node 2 leaves 5,
    // 6, 7. Leaf 6 continues the hash that leaf 5 starts (low bit set).
    std::vector<std::vector<uint8_t>> blocks(8, std::vector<uint8_t>(BS, 0));
    // A probe takes the last entry whose hash is not above the one sought. If h.major were 0x5000,
    // the root would offer 0 and 0x4F00 and lead to node 2, whose entries 0, 0x5001 and 0x5002
    // lead to leaf 5. The subtractions need h.major to be at least 0x200; with a name that hashes
    // lower they would wrap and the entries would be out of order.
    blocks[0] = root_block(p, DX_HASH_HALF_MD4, 1, {{0, 1}, {h.major - 0x100, 2}});
    blocks[1] = node_block(p, {{0, 3}, {h.major - 0x200, 4}});
    blocks[2] = node_block(p, {{0, 5}, {h.major | 1, 6}, {h.major + 2, 7}});
    dx_path path;
    ASSERT_EQ(dx_probe(p, "wanted", reader_of(blocks), path), dx_damage::none);
    EXPECT_EQ(path.hash.major, h.major);
    ASSERT_EQ(path.frames.size(), 2u);
    EXPECT_EQ(path.leaf(), 5u);
    dx_damage damage = dx_damage::none;
    // The entry after leaf 5 holds h.major | 1, the same hash with the continuation bit, so names
    // of that hash may go on in leaf 6. Leaf 7 has h.major + 2, a different hash, and the walk
    // ends there without damage.
    EXPECT_TRUE(dx_next_leaf(p, reader_of(blocks), path, damage));
    EXPECT_EQ(path.leaf(), 6u);
    EXPECT_FALSE(dx_next_leaf(p, reader_of(blocks), path, damage));  // leaf 7 starts a higher hash
    EXPECT_EQ(damage, dx_damage::none);

    // Continuation across nodes: node 1's last leaf, then node 2's first.
    blocks[0] = root_block(p, DX_HASH_HALF_MD4, 1, {{0, 1}, {h.major | 1, 2}});
    blocks[1] = node_block(p, {{0, 3}, {h.major, 4}});
    ASSERT_EQ(dx_probe(p, "wanted", reader_of(blocks), path), dx_damage::none);
    EXPECT_EQ(path.leaf(), 4u);
    EXPECT_TRUE(dx_next_leaf(p, reader_of(blocks), path, damage));
    EXPECT_EQ(path.leaf(), 5u);

    // A damaged node on the way is reported.
    put_le32(&blocks[2][0], 1);
    ASSERT_EQ(dx_probe(p, "wanted", reader_of(blocks), path), dx_damage::none);
    EXPECT_FALSE(dx_next_leaf(p, reader_of(blocks), path, damage));
    EXPECT_EQ(damage, dx_damage::bad_node_header);
}

// --- lookups on volumes indexed by e2fsck ---

// Directory /d of 4,000 names (long enough that the index needs a level of
// nodes on 1 KiB blocks) plus names with high-bit bytes, made once.
const std::vector<uint8_t>& populated_volume() {
    // A static local, so the slow build runs at the first call and later calls share the result.
    // Callers must work on copies, as indexed_volume does.
    static const std::vector<uint8_t> volume = [] {
        std::string commands = "mkdir d\ncd d\n";
        char name[64];
        // The numbers run from 00000 to 03999, so 04000 is free to serve as an absent name.
        for (int k = 0; k < 4000; ++k) {
            std::snprintf(name, sizeof name, "a-rather-long-file-name-%05d", k);
            commands += std::string("write /dev/null ") + name + "\n";
        }
        for (const char* high : {"caf\xe9", "\xff\xfe-x", "na\xefve-\xe9t\xe9-and-more-than-sixteen", "s"}) {
            commands += std::string("write /dev/null ") + high + "\n";
        }
        return test::make_volume(16384, "-b 1024 -N 4300 -O dir_index,filetype", commands);
    }();
    return volume;
}

// The populated volume indexed anew with a default hash version and the
// signed/unsigned flag.
std::vector<uint8_t> indexed_volume(const char* hash, uint32_t flags) {
    temp_dir tmp;
    test::write_bytes(tmp.file("v.img"), populated_volume());
    // The hash version and the flags have to be in the superblock before e2fsck runs, since it is
    // its rebuild with -D that hashes the names with them.
    run_shell("debugfs -w -R 'ssv def_hash_version " + std::string(hash) + "' '" + tmp.file("v.img") +
              "' >/dev/null 2>&1 && debugfs -w -R 'ssv flags " + std::to_string(flags) + "' '" + tmp.file("v.img") +
              "' >/dev/null 2>&1");
    // e2fsck ends with status 1 when it has corrected something, so 0 and 1 both count as success
    // here.
    run_shell("e2fsck -fyD '" + tmp.file("v.img") + "' >/dev/null 2>&1; test $? -le 1");
    return test::read_bytes(tmp.file("v.img"));
}

ext2_inode directory_d(run_context& ctx) {
    std::string found;
    const ext2_inode root = *load_inode(ctx, EXT2_ROOT_INODE);
    const uint32_t d = search_dir(ctx, &root, "d", found, SEARCH_FIRST);
    EXPECT_NE(d, 0u);
    return *load_inode(ctx, d);
}

TEST(DxLookup, EveryNameIsFoundAsALinearSearchFindsIt) {
    struct case_t {
        const char* hash;
        uint32_t flags;
        uint8_t stored_version;
    };
    // The unsigned rows expect the same stored version as the signed ones. The signedness comes
    // from the superblock flags, and a lookup that ignored them would miss names with bytes above
    // 0x7F.
    const case_t cases[] = {
        {"half_md4", EXT2_FLAGS_SIGNED_HASH, DX_HASH_HALF_MD4},
        {"tea", EXT2_FLAGS_SIGNED_HASH, DX_HASH_TEA},
        {"legacy", EXT2_FLAGS_SIGNED_HASH, DX_HASH_LEGACY},
        {"half_md4", EXT2_FLAGS_UNSIGNED_HASH, DX_HASH_HALF_MD4},
        {"tea", EXT2_FLAGS_UNSIGNED_HASH, DX_HASH_TEA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hash) + " flags " + std::to_string(c.flags));
        const std::vector<uint8_t> volume = indexed_volume(c.hash, c.flags);
        const auto expected = test::debugfs_entries(volume, "d");
        // 4,000 numbered names, the 4 extra ones, "." and "..".
        ASSERT_EQ(expected.size(), 4006u);
        auto m = test::mount_volume(volume);
        run_context& ctx = *m.ctx;
        const ext2_inode dir = directory_d(ctx);
        ASSERT_TRUE(dir.i_flags & EXT2_INDEX_FL);
        // The index is the one meant: the stored version, a level of nodes.
        const dx_params params = dx_params_of(ctx, dir);
        std::vector<uint8_t> root(BS);
        // The index is read straight from the disk: logical block 0 of the directory is mapped to
        // its volume block, and times 1024 gives the byte position.
        ASSERT_EQ(readdisk(ctx, root.data(), static_cast<byte_location>(*map_logical_block(ctx, dir, 0)) * BS, BS), BS);
        dx_root decoded;
        ASSERT_EQ(decode_dx_root(params, root, decoded), dx_damage::none);
        EXPECT_EQ(decoded.hash_version, c.stored_version);
        EXPECT_EQ(decoded.levels, 1);

        std::string found;
        for (const auto& [inode, name] : expected) {
            found.clear();
            ASSERT_EQ(search_dir(ctx, &dir, name.c_str(), found, SEARCH_FIRST), inode) << name;
            EXPECT_EQ(found, name);
            // SEARCH_NEXT takes no directory or name, as it goes on with the search that
            // SEARCH_FIRST began. A 0 means that the name turns up once and is not met again in a
            // further leaf.
            EXPECT_EQ(search_dir(ctx, nullptr, nullptr, found, SEARCH_NEXT), 0u);
        }
        // Near misses: the number after the last, a plain letter in place of a high byte, one byte
        // too many, and another letter case. A failed search must leave found as it was.
        for (const char* absent : {"a-rather-long-file-name-04000", "cafe", "caf\xe9\xe9", "A-rather-long-file-name-00001"}) {
            found = "unchanged";
            EXPECT_EQ(search_dir(ctx, &dir, absent, found, SEARCH_FIRST), 0u) << absent;
            EXPECT_EQ(found, "unchanged");
        }
        search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE);
    }
}

// The blocks of the volume that read requests since request `from` touched.
std::set<uint32_t> blocks_read(const scripted_platform& plat, size_t from) {
    std::set<uint32_t> blocks;
    for (size_t i = from; i < plat.requests.size(); ++i) {
        const auto& r = plat.requests[i];
        if (r.op != 'r') continue;
        // Requests by cylinder, head and sector become a linear sector number, (cylinder * heads +
        // head) * sectors + sector - 1, where the 1 is taken off because sectors count from 1.
        const uint64_t sector =
            r.extended ? r.sector
                       : (static_cast<uint64_t>(r.address.cylinder) * test::TEST_HEADS + r.address.head) *
                                 test::TEST_SECTORS + r.address.sector - 1;
        for (uint64_t s = sector; s < sector + r.count; ++s) {
            // Sectors before the partition belong to no block. Two sectors make a block, so the
            // partition's sectors 6 and 7 both give 6 * 512 / 1024 = 3, and the set keeps that
            // once.
            if (s >= test::TEST_PART_START) blocks.insert(static_cast<uint32_t>((s - test::TEST_PART_START) * 512 / BS));
        }
    }
    return blocks;
}

std::set<uint32_t> directory_blocks(run_context& ctx, const ext2_inode& dir) {
    // Volume block numbers of the directory's own blocks. Block-map blocks read on the way are not
    // among them, so they do not count against a lookup.
    std::set<uint32_t> blocks;
    for (uint32_t k = 0; k < dir.i_size / BS; ++k) blocks.insert(*map_logical_block(ctx, dir, k));
    return blocks;
}

size_t common(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
    size_t n = 0;
    for (uint32_t x : a) n += b.count(x);
    return n;
}

TEST(DxLookup, ReadsRootNodeAndLeafOnlyAndALinearLookupStopsAtItsMatch) {
    const std::vector<uint8_t> volume = indexed_volume("half_md4", EXT2_FLAGS_SIGNED_HASH);
    auto m = test::mount_volume(volume);
    run_context& ctx = *m.ctx;
    const ext2_inode dir = directory_d(ctx);
    // Collected before the request mark is taken in the loop, so that reads made for the mapping
    // are not charged to a lookup.
    const std::set<uint32_t> dir_blocks = directory_blocks(ctx, dir);
    // A numbered name has 29 bytes, and with its 8-byte header the entry is rounded up to 40. At
    // most 25 fit into a block, so 4,000 names need at least 160 blocks, and touching 3 or 4
    // cannot be mistaken for a full scan.
    ASSERT_GT(dir_blocks.size(), 150u);
    std::string found;
    for (const char* name : {"a-rather-long-file-name-00000", "a-rather-long-file-name-02345", "caf\xe9", "s"}) {
        const size_t from = m.plat->requests.size();
        ASSERT_NE(search_dir(ctx, &dir, name, found, SEARCH_FIRST), 0u) << name;
        const size_t touched = common(blocks_read(*m.plat, from), dir_blocks);
        // The lower bound also means that the root and the node are read again for every name;
        // keeping them in memory between searches would break this check.
        EXPECT_GE(touched, 3u) << name;  // root, node, leaf
        EXPECT_LE(touched, 4u) << name;  // and at most one leaf continuing its hash
    }

    // The same directory without its flag is searched linearly: a name of
    // the first blocks is found without reading the rest of the directory.
    ext2_inode linear = dir;
    // Changes the copy of the inode in memory only; the index on the volume stays as it is.
    linear.i_flags &= ~EXT2_INDEX_FL;
    std::vector<uint8_t> first_leaf(BS);
    ASSERT_EQ(readdisk(ctx, first_leaf.data(), static_cast<byte_location>(*map_logical_block(ctx, dir, 1)) * BS, BS), BS);
    // Logical block 1 must start with a live entry for this. The name begins at byte 8, and its
    // length is taken from byte 6, as names on disk have no terminator.
    const std::string early(reinterpret_cast<const char*>(&first_leaf[8]), first_leaf[6]);
    const size_t from = m.plat->requests.size();
    ASSERT_NE(search_dir(ctx, &linear, early.c_str(), found, SEARCH_FIRST), 0u) << early;
    EXPECT_LT(common(blocks_read(*m.plat, from), dir_blocks), dir_blocks.size() / 2);
    search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE);
}

// The names stay reachable when the index cannot be trusted. The expected entries come from the
// undamaged volume, since the spoiled bytes are all in the index and not in the names.
TEST(DxLookup, ADamagedIndexFallsBackToTheLinearSearch) {
    const std::vector<uint8_t> clean = indexed_volume("tea", EXT2_FLAGS_SIGNED_HASH);
    const auto expected = test::debugfs_entries(clean, "d");
    struct case_t {
        const char* what;
        uint32_t at;  // offset in the root block
        uint32_t value;
    };
    // At offset 32 the four bytes written cover limit and count together, giving a limit of 77 and
    // a count of 0. Offset 44 is 36 + 8, the block number of entry 1.
    const case_t cases[] = {
        {"root limit", 32, 77},
        {"an entry naming a block past the directory", 44, 0x00FFFFFF},
        {"unknown hash version", DX_ROOT_INFO_AT + 4, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> volume = clean;
        auto probe = test::mount_volume(volume);
        const ext2_inode dir = directory_d(*probe.ctx);
        const uint64_t root_at = static_cast<uint64_t>(*map_logical_block(*probe.ctx, dir, 0)) * BS;
        // The version is a single byte; writing four would also overwrite the info length and the
        // level count behind it, and the row would test more than the version.
        if (c.at == DX_ROOT_INFO_AT + 4) {
            volume[root_at + c.at] = static_cast<uint8_t>(c.value);
        } else {
            put_le32(&volume[root_at + c.at], c.value);
        }
        auto m = test::mount_volume(volume);
        run_context& ctx = *m.ctx;
        const ext2_inode d = directory_d(ctx);
        std::string found;
        // Every 97th entry, 42 of the 4,006, since each of these searches goes through the
        // directory linearly.
        for (size_t i = 0; i < expected.size(); i += 97) {
            EXPECT_EQ(search_dir(ctx, &d, expected[i].second.c_str(), found, SEARCH_FIRST), expected[i].first)
                << expected[i].second;
        }
        search_dir(ctx, nullptr, nullptr, found, SEARCH_RELEASE);
    }
}

// --- inserts that split leaves, for every hash kind ---

// A name with bytes above 0x7F, which hash differently as signed and as
// unsigned chars.
std::string high_name(const char* prefix, int k) {
    // With a three-letter prefix and a number below 10,000 a name has 21 bytes, and its entry
    // takes 8 + 21 rounded up to 32. Old and new names thus need the same room, 32 of them to a
    // full leaf.
    char name[64];
    std::snprintf(name, sizeof name, "%s\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe-%04d-\xe9t\xe9\xff", prefix, k);
    return name;
}

// Names are added by whole xtput runs into a directory that e2fsck indexed
// with each hash version and each char signedness, until leaves have split.
// Every name, old and new, must then be found through the index (the root
// and the leaf its hash picks: a name put into the wrong leaf of a split is
// not found), the index must be kept, and e2fsck must find nothing.
TEST(DxInsert, SplitsKeepEveryNameWhereItsHashLeadsForEveryHashKind) {
    struct case_t {
        const char* hash;
        uint32_t flags;
        uint8_t stored_version;
    };
    const case_t cases[] = {
        {"legacy", EXT2_FLAGS_SIGNED_HASH, DX_HASH_LEGACY},     {"legacy", EXT2_FLAGS_UNSIGNED_HASH, DX_HASH_LEGACY},
        {"half_md4", EXT2_FLAGS_SIGNED_HASH, DX_HASH_HALF_MD4}, {"half_md4", EXT2_FLAGS_UNSIGNED_HASH, DX_HASH_HALF_MD4},
        {"tea", EXT2_FLAGS_SIGNED_HASH, DX_HASH_TEA},           {"tea", EXT2_FLAGS_UNSIGNED_HASH, DX_HASH_TEA},
    };
    std::string commands = "mkdir d\ncd d\n";
    for (int k = 0; k < 240; ++k) commands += "write /dev/null " + high_name("old", k) + "\n";
    // Made once, outside the loop; each case indexes its own copy in its own temporary directory.
    const std::vector<uint8_t> populated = test::make_volume(2048, "-b 1024 -N 600 -O dir_index,filetype", commands);
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.hash) + (c.flags == EXT2_FLAGS_UNSIGNED_HASH ? " unsigned" : " signed"));
        temp_dir tmp;
        const std::string image = tmp.file("v.img");
        test::write_bytes(image, populated);
        run_shell("debugfs -w -R 'ssv def_hash_version " + std::string(c.hash) + "' '" + image +
                  "' >/dev/null 2>&1 && debugfs -w -R 'ssv flags " + std::to_string(c.flags) + "' '" + image +
                  "' >/dev/null 2>&1");
        run_shell("e2fsck -fyD '" + image + "' >/dev/null 2>&1; test $? -le 1");
        test::scripted_machine m(test::read_bytes(image));
        // Mounts the volume as the last run left it, checks that the index is still there, sound
        // and of the right version, and returns the directory size. It uses EXPECT because the
        // ASSERT macros return without a value, which a lambda that returns one cannot do.
        const auto dir_size = [&] {
            auto v = test::mount_volume(m.volume());
            const ext2_inode d = directory_d(*v.ctx);
            EXPECT_TRUE(d.i_flags & EXT2_INDEX_FL) << "the index was given up";
            dx_params params = dx_params_of(*v.ctx, d);
            std::vector<uint8_t> root(BS);
            EXPECT_EQ(readdisk(*v.ctx, root.data(), static_cast<byte_location>(*map_logical_block(*v.ctx, d, 0)) * BS, BS), BS);
            dx_root decoded;
            EXPECT_EQ(decode_dx_root(params, root, decoded), dx_damage::none);
            EXPECT_EQ(decoded.hash_version, c.stored_version);
            return d.i_size;
        };
        const uint32_t size_before = dir_size();
        m.plat.files["SRC"] = {'x'};
        int added = 0;
        // The directory grows by a block when a leaf splits, so two more blocks stand for two
        // splits. The cap of 200 ends the loop if it never grows.
        while (added < 200 && dir_size() < size_before + 2 * BS) {
            ASSERT_EQ(m.run_argv({"xtput", "-q", "SRC", "/d/" + high_name("new", added)}), 0) << m.plat.stdout_text;
            ++added;
        }
        // Tells the two ways out of the loop apart: reaching the cap without the growth means the
        // case has tested nothing.
        ASSERT_GE(dir_size(), size_before + 2 * BS) << "no leaf split after " << added << " names";

        auto v = test::mount_volume(m.volume());
        const ext2_inode d = directory_d(*v.ctx);
        std::string found;
        std::vector<std::string> lost;
        // The old names are looked up as well, since a split moves part of them to another leaf.
        // Misses are collected instead of ending the test, so that the message can give their
        // number.
        for (const auto& [prefix, count] : {std::pair{"old", 240}, std::pair{"new", added}}) {
            for (int k = 0; k < count; ++k) {
                const std::string name = high_name(prefix, k);
                if (search_dir(*v.ctx, &d, name.c_str(), found, SEARCH_FIRST) == 0) lost.push_back(name);
            }
        }
        search_dir(*v.ctx, nullptr, nullptr, found, SEARCH_RELEASE);
        // lost[0] is evaluated only when the check fails, and then the list has at least one name.
        EXPECT_TRUE(lost.empty()) << lost.size() << " names not found through the index, the first: " << lost[0];
        EXPECT_EQ(m.fsck(), "");
    }
}

}  // namespace
}  // namespace xtls
