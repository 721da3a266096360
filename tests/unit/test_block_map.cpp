// The block map walk (all levels, holes, freeing map blocks for the delete
// command, damaged maps), the whole-map check, the content stream with its
// run merging, and the rewriting of a file's blocks; contents and maps are
// checked against debugfs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ext2/bitmaps.h"
#include "ext2/block_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "ext2_oracle.h"
#include "image_fixture.h"

namespace xtls::test {
namespace {

// A product with KIB stays 32 bits wide unless the other factor is wider, so byte positions made
// from block numbers widen the block number first: 4194304 * KIB would already wrap to 0.
constexpr uint32_t KIB = 1024;

// Contents that differ in every block and every file.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // The multiplier is odd, so different seeds give different starting states modulo 2^32; the
    // wraparound of unsigned arithmetic is part of the generator.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t k = 0; k < size; ++k) {
        x = x * 1103515245u + 12345u;
        // The low byte of such a generator repeats every 256 steps, which would make all 1 KiB
        // blocks alike and hide a swapped block. Bits 16 to 23 repeat only after 2^24 bytes.
        bytes[k] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// A sparse source file: size bytes, data only at the given offsets.
void write_sparse(const std::string& path, uint64_t size, const std::vector<uint64_t>& offsets) {
    {
        // The inner scope closes and flushes the stream before the file is resized by path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (uint64_t at : offsets) {
            // Seeking past the end before writing leaves the bytes in between to read as zeros.
            out.seekp(static_cast<std::streamoff>(at));
            out.put(static_cast<char>('A' + (at % 26)));
        }
    }
    // Sets the length to exactly size, so a file may end in a hole and its last offset need not be
    // size - 1.
    std::filesystem::resize_file(path, size);
}

// A run context over a platform without disks, for the pure inode rules.
struct run_context_holder {
    // Must stay declared before ctx: members are initialized in declaration order, and ctx is
    // constructed from plat.
    scripted_platform plat;
    run_context ctx{plat};
};

// The name serves both as the source file in the temporary directory and as the name inside the
// volume. A row's position matters too: it is the seed of the contents and decides the inode
// number.
struct test_file {
    const char* name;
    uint64_t size;  // 0 and sparse files aside, made from pattern()
};

// The files of the small volume, inodes 12 on in this order.
const test_file FILES[] = {
    {"empty", 0},          {"one", 1},           {"k12", 12 * KIB},   {"k12p1", 12 * KIB + 1},
    {"k48", 48 * KIB},     {"k300", 300 * KIB},  {"b13", 13 * KIB},   {"b269", 269 * KIB},
    {"sparse", 0},         {"holes", 0},
};
// Inodes 1 to 10 are reserved in ext2 and 11 goes to lost+found, so the first file written gets
// 12; index 8, the sparse file, gets 20.
constexpr uint32_t inode_of(size_t index) { return 12 + static_cast<uint32_t>(index); }
// These repeat positions in FILES by hand: "k12" is at index 2, hence 14, and "k300" at index 5,
// hence 17. A row inserted anywhere but at the end shifts the numbers behind it, and even a row at
// the end moves FAST_LINK and PIPE.
constexpr uint32_t K12 = 14, K12P1 = 15, K300 = 17, B13 = 18, B269 = 19, SPARSE = 20, HOLES = 21;
constexpr uint32_t FAST_LINK = 22, PIPE = 23;
// The sparse file reaches the triple map: data in the direct, double and
// triple ranges, the single range one hole.
constexpr uint64_t SPARSE_SIZE = 66 * 1024 * KIB;
// With 1 KiB blocks, offset 5000 lies in logical block 4 (direct), 1000 * KIB + 3 in block 1000
// (the double range starts at 268), and the last byte in block 67583 (the triple range starts at
// 65804).
const std::vector<uint64_t> SPARSE_DATA = {5000, 1000 * KIB + 3, 70000 * KIB, SPARSE_SIZE - 1};
// A small file with holes in the direct and the single range.
constexpr uint64_t HOLES_SIZE = 20 * KIB;
// With 1 KiB blocks these are logical blocks 0, 16 and 19 of 20, so 1 to 11 are holes in the
// direct range, and 12 to 15, 17 and 18 are holes behind the single map.
const std::vector<uint64_t> HOLES_DATA = {0, 16 * KIB + 5, HOLES_SIZE - 1};

// Writes the source files to a temporary directory, collects one debugfs command per file and lets
// make_volume run them. The directory has to live until make_volume returns, because the commands
// name paths in it. The size is in KiB whatever the block size: 8192 gives 8 MiB with 4 KiB blocks
// too.
std::vector<uint8_t> make_files_volume(const std::string& options, uint32_t size) {
    temp_dir dir;
    std::string commands;
    for (size_t k = 0; k < std::size(FILES); ++k) {
        const std::string source = dir.file(FILES[k].name);
        // The two files with holes have size 0 in the table, so they must be picked out by name
        // before the pattern branch would make them empty.
        if (std::string(FILES[k].name) == "sparse")
            write_sparse(source, SPARSE_SIZE, SPARSE_DATA);
        else if (std::string(FILES[k].name) == "holes")
            write_sparse(source, HOLES_SIZE, HOLES_DATA);
        else
            write_bytes(source, pattern(FILES[k].size, static_cast<uint32_t>(k)));
        commands += "write " + source + " " + FILES[k].name + "\n";
    }
    // Run after all writes, so these two take the next inodes, 22 and 23. The target "/short" is
    // short enough to be stored in the inode itself, without a data block.
    commands += "symlink fast /short\nmknod pipe p\n";
    return make_volume(size, options, commands);
}

// 1 KiB blocks, revision 0: a 4 MiB volume.
const std::vector<uint8_t>& files_volume() {
    // Built on first use and then shared by the tests; it is handed out const, so a test that
    // needs a changed volume works on a copy.
    static const std::vector<uint8_t> volume = make_files_volume("-r 0 -b 1024 -O none -N 64", 4096);
    return volume;
}

// 4 KiB blocks, revision 1, 256-byte inodes: 8 MiB.
const std::vector<uint8_t>& files_volume_4k() {
    // With 1024 entries per map block the double range starts at logical block 1036 and the triple
    // range far beyond the sparse file's 16896 blocks, so this volume exercises the maps up to the
    // double one.
    static const std::vector<uint8_t> volume =
        make_files_volume("-r 1 -b 4096 -I 256 -N 64 -O none,sparse_super", 8192);
    return volume;
}

// The whole walk of an inode: one entry per logical block.
std::vector<uint32_t> walk(run_context& ctx, const ext2_inode& inode) {
    std::vector<uint32_t> blocks;
    // Passing the inode starts the walk and gives its first block; nullptr continues it. The loop
    // tests the optional and not the number, because a hole is a present value of 0 and must not
    // end the walk. As nullptr names no inode, two walks on one context cannot be interleaved.
    for (auto b = block_list(ctx, &inode); b; b = block_list(ctx, nullptr)) blocks.push_back(*b);
    return blocks;
}

// The whole stream of an inode, in calls of `chunk` bytes.
std::vector<uint8_t> stream(run_context& ctx, const ext2_inode& inode, uint32_t chunk = 48 * KIB) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(chunk);
    const ext2_inode* start = &inode;
    for (;;) {
        const int64_t n = read_inode(ctx, start, buffer.data(), chunk, READ_KEEP);
        start = nullptr;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one.
        // The break below therefore has to end the loop on an error as well as at the end of the
        // stream.
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        // Only the n bytes delivered are taken; the last call usually fills just part of the
        // buffer.
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    // The loop read with READ_KEEP, so the buffer is still held here and has to be given back
    // explicitly.
    EXPECT_EQ(read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE), 0);
    return out;
}

// Returns a copy, so later inode loads cannot change what the test holds. When loading fails, the
// test is marked failed and goes on with an empty inode instead of dereferencing null.
ext2_inode loaded(run_context& ctx, uint32_t n) {
    const ext2_inode* inode = load_inode(ctx, n);
    EXPECT_NE(inode, nullptr);
    return inode ? *inode : ext2_inode{};
}

// The walk agrees with debugfs stat: every logical block of the size, holes
// as 0, and the map blocks read are exactly those debugfs lists, each once.
void expect_walk_as_debugfs(const std::vector<uint8_t>& volume, uint32_t n) {
    SCOPED_TRACE("inode " + std::to_string(n));
    mounted_volume m = mount_volume(volume);
    const ext2_inode inode = loaded(*m.ctx, n);
    const stat_blocks expected = parse_stat_blocks(volume_file(volume).debugfs("stat <" + std::to_string(n) + ">"));
    // Taken after the inode is loaded, so that only the requests of the walk itself are compared
    // with the map blocks.
    const size_t before = m.plat->requests.size();
    const std::vector<uint32_t> blocks = walk(*m.ctx, inode);
    const uint32_t bs = m.ctx->volume.block_size;
    // Rounded up, since a partly filled last block still counts: the 269 KiB file has 269 blocks
    // of 1 KiB but 68 of 4 KiB.
    ASSERT_EQ(blocks.size(), (inode.i_size + bs - 1) / bs);
    for (size_t l = 0; l < blocks.size(); ++l) {
        // A logical block that debugfs does not list is a hole, for which the walk has to give 0.
        const auto it = expected.data.find(l);
        ASSERT_EQ(blocks[l], it == expected.data.end() ? 0u : it->second) << "logical " << l;
    }
    std::vector<uint64_t> read;
    // The operation is not filtered, so a write, or a read of a data block, would appear as an
    // extra entry and fail the comparison.
    for (const volume_request& r : volume_requests(m, before)) read.push_back(r.location / bs);
    std::vector<uint64_t> maps(expected.maps.begin(), expected.maps.end());
    // The order of reading may differ from the order debugfs prints. Sorting keeps duplicates, so
    // a map block read twice still fails.
    std::sort(read.begin(), read.end());
    std::sort(maps.begin(), maps.end());
    EXPECT_EQ(read, maps);
    EXPECT_EQ(m.plat->stdout_text, "");
}

TEST(MapArithmetic, PositionsOfLogicalBlocks) {
    struct row {
        uint64_t logical;
        uint32_t depth, slot, e0, e1, e2;
    };
    // With 256 entries per map block the ranges start at 12, 12 + 256 = 268 and 268 + 65536 =
    // 65804, and the rows take the first and last block of each. In the ninth row 65536 + 257
    // blocks are left after 65804, that is 1 * 65536 + 1 * 256 + 1, which gives the entries 1, 1,
    // 1.
    const row rows[] = {
        {0, 0, 0, 0, 0, 0},         {11, 0, 11, 0, 0, 0},        {12, 1, 12, 0, 0, 0},
        {267, 1, 12, 255, 0, 0},    {268, 2, 13, 0, 0, 0},       {268 + 256, 2, 13, 1, 0, 0},
        {65803, 2, 13, 255, 255, 0}, {65804, 3, 14, 0, 0, 0},    {65804 + 65536 + 257, 3, 14, 1, 1, 1},
        {16843019, 3, 14, 255, 255, 255},
    };
    for (const row& r : rows) {
        const auto pos = locate_block(r.logical, 256);
        ASSERT_TRUE(pos) << r.logical;
        EXPECT_EQ(pos->depth, r.depth) << r.logical;
        EXPECT_EQ(pos->slot, r.slot) << r.logical;
        // Only the first depth entries are compared; the row's further values are padding.
        for (uint32_t k = 0; k < r.depth; ++k)
            EXPECT_EQ(pos->entry[k], (std::array<uint32_t, 3>{r.e0, r.e1, r.e2})[k]) << r.logical << " " << k;
    }
    EXPECT_EQ(map_capacity(256), 16843020u);
    // The capacity is a count, so the block with that number is the first that has no position.
    EXPECT_FALSE(locate_block(16843020, 256));
    EXPECT_EQ(map_capacity(1024), 12u + 1024 + 1024 * 1024 + 1024ull * 1024 * 1024);
}

TEST(BlockList, WalkAgreesWithDebugfs) {
    // The files are chosen for the range borders: K12 fills the direct blocks exactly, B13 needs
    // one entry of the single map, B269 one behind the double map, and K300 has 32 blocks there.
    for (uint32_t n : {K12, K300, B13, B269, SPARSE, HOLES}) expect_walk_as_debugfs(files_volume(), n);
}

TEST(BlockList, WalkAgreesWithDebugfsOnFourKibVolumes) {
    // Here K300 has 75 blocks and B269 has 68, so both stay within the single map; the sparse file
    // supplies the double one.
    for (uint32_t n : {K300, B269, SPARSE, HOLES}) expect_walk_as_debugfs(files_volume_4k(), n);
}

TEST(BlockList, MapBlocksAreReadWhenTheFirstEntryBehindThemIsNeeded) {
    mounted_volume m = mount_volume(files_volume());
    {
        const ext2_inode inode = loaded(*m.ctx, B13);
        // 13 data blocks and the single map, counted in 512-byte units: 14 * 2 = 28.
        EXPECT_EQ(inode.i_blocks, blocks_to_i_blocks(m.ctx->volume, 14));  // 28
        auto b = block_list(*m.ctx, &inode);
        // The starting call gave logical block 0 and these eleven give 1 to 11, which uses up the
        // direct entries.
        for (int k = 1; k < 12; ++k) b = block_list(*m.ctx, nullptr);
        const size_t before = m.plat->requests.size();
        b = block_list(*m.ctx, nullptr);  // the 13th block: through i_block[12]
        EXPECT_EQ(m.plat->requests.size(), before + 1);
        ASSERT_TRUE(b);
        EXPECT_NE(*b, 0u);
        // The size is reached after 13 blocks, so the walk ends although the map block has room
        // for 255 more entries.
        EXPECT_FALSE(block_list(*m.ctx, nullptr));
        EXPECT_FALSE(block_list(*m.ctx, nullptr));  // and stays ended
    }
    {
        const ext2_inode inode = loaded(*m.ctx, B269);
        auto b = block_list(*m.ctx, &inode);
        // Together with the starting call these are 268 calls, up to logical block 267, the last
        // one behind the single map.
        for (int k = 1; k < 268; ++k) b = block_list(*m.ctx, nullptr);
        const size_t before = m.plat->requests.size();
        b = block_list(*m.ctx, nullptr);  // the 269th: the double map and one below it
        EXPECT_EQ(m.plat->requests.size(), before + 2);
        EXPECT_FALSE(block_list(*m.ctx, nullptr));
    }
}

TEST(BlockList, NoBlockMapNoBlocks) {
    mounted_volume m = mount_volume(files_volume());
    // Three different reasons: the empty file has size 0, the link keeps its target text where
    // block numbers would stand, and a pipe has no contents. The link has a size of 6, so the size
    // alone does not tell.
    for (uint32_t n : {12u /* empty */, FAST_LINK, PIPE}) {
        const ext2_inode inode = loaded(*m.ctx, n);
        const size_t before = m.plat->requests.size();
        EXPECT_FALSE(block_list(*m.ctx, &inode)) << n;
        uint8_t byte = 0;
        EXPECT_EQ(read_inode(*m.ctx, &inode, &byte, 1, READ_RELEASE_AFTER), 0) << n;
        // No request at all may be made; reading the link's text as block numbers would show up
        // here.
        EXPECT_EQ(m.plat->requests.size(), before);
    }
}

TEST(BlockMap, WhichInodesHaveAMap) {
    run_context_holder holder;
    run_context& ctx = holder.ctx;
    // Needed by the symlink rows: how many i_blocks units an attribute block accounts for depends
    // on the block size, here 1024 / 512 = 2.
    ctx.volume.block_size = 1024;
    struct row {
        uint16_t mode;
        uint32_t blocks, file_acl;
        bool map;
    };
    // A symlink has a map only if i_blocks exceeds what its i_file_acl block accounts for. With 2
    // units and an attribute block nothing is left for data, so there is no map; with 4 units one
    // data block remains. A regular file has a map even with 0 units.
    const row rows[] = {
        {S_REG | 0644, 0, 0, true},  {S_DIR | 0755, 2, 0, true},  {S_LNK | 0777, 2, 0, true},
        {S_LNK | 0777, 0, 0, false}, {S_LNK | 0777, 2, 99, false}, {S_LNK | 0777, 4, 99, true},
        {S_CHR | 0600, 0, 0, false}, {S_BLK | 0600, 0, 0, false}, {S_FIFO | 0600, 0, 0, false},
        {S_SOCK | 0600, 0, 0, false},
    };
    for (const row& r : rows) {
        ext2_inode inode;
        inode.i_mode = r.mode;
        inode.i_blocks = r.blocks;
        inode.i_file_acl = r.file_acl;
        EXPECT_EQ(has_block_map(ctx, inode), r.map) << std::hex << r.mode << " " << r.blocks << " " << r.file_acl;
    }
}

TEST(BlockMap, SizeTakesTheHighWordOnlyWhereTheVolumeHasIt) {
    run_context_holder holder;
    run_context& ctx = holder.ctx;
    ext2_inode inode;
    inode.i_mode = S_REG | 0644;
    inode.i_size = 5;
    // The same field is the high word of the size for a regular file and something else for a
    // directory. The steps below turn on one condition at a time, and only with both the revision
    // and the feature bit does the 2 count as 2 * 2^32.
    inode.i_dir_acl = 2;
    EXPECT_EQ(inode_size(ctx, inode), 5u);  // revision 0
    ctx.volume.super.s_rev_level = 1;
    EXPECT_EQ(inode_size(ctx, inode), 5u);  // no large_file
    ctx.volume.super.s_feature_ro_compat = 0x0002;
    EXPECT_EQ(inode_size(ctx, inode), (2ull << 32) + 5);
    inode.i_mode = S_DIR | 0755;  // a directory's i_dir_acl is no size
    EXPECT_EQ(inode_size(ctx, inode), 5u);
}

// What the delete command frees: every block the map names, data and map
// blocks alike, each once, as debugfs lists them.
TEST(CheckBlockMap, GivesEveryBlockTheFileOwns) {
    for (uint32_t n : {B269, SPARSE}) {
        SCOPED_TRACE("inode " + std::to_string(n));
        mounted_volume m = mount_volume(files_volume());
        const stat_blocks expected = parse_stat_blocks(volume_file(files_volume()).debugfs("stat <" + std::to_string(n) + ">"));
        // The set gives the expected numbers sorted and without repeats, so a block that the check
        // returned twice would make the lists differ.
        std::set<uint32_t> want(expected.maps.begin(), expected.maps.end());
        for (const auto& [logical, block] : expected.data) want.insert(block);
        std::vector<owned_run> owned{{7, 7}};  // replaced, not added to
        ASSERT_TRUE(check_block_map(*m.ctx, loaded(*m.ctx, n), &owned));
        std::vector<uint32_t> got;
        for (size_t k = 0; k < owned.size(); ++k) {
            if (k > 0) {  // sorted, apart
                // Strictly less, so runs that touch must have been merged: {10, 3} followed by
                // {13, 2} fails because 10 + 3 is not below 13. The sum is widened so that it
                // cannot wrap.
                EXPECT_LT(uint64_t{owned[k - 1].start} + owned[k - 1].length, owned[k].start);
            }
            for (uint32_t b = 0; b < owned[k].length; ++b) got.push_back(owned[k].start + b);
        }
        EXPECT_EQ(got, std::vector<uint32_t>(want.begin(), want.end()));
    }
}

TEST(BlockList, OtherWalksFreeNothing) {
    mounted_volume m = mount_volume(files_volume());
    const ext2_inode inode = loaded(*m.ctx, B269);
    const uint32_t free_before = m.ctx->volume.super.s_free_blocks_count;
    const size_t before = m.plat->requests.size();
    walk(*m.ctx, inode);
    std::vector<uint8_t> buffer(269 * KIB);
    EXPECT_EQ(read_inode(*m.ctx, &inode, buffer.data(), static_cast<uint32_t>(buffer.size()), READ_RELEASE_AFTER),
              269 * KIB);
    EXPECT_EQ(m.ctx->volume.super.s_free_blocks_count, free_before);
    // An empty buffer shows that the block bitmap was not even loaded, which freeing a block would
    // require.
    EXPECT_TRUE(m.ctx->block_bitmap.buffer.empty());
    EXPECT_EQ(m.plat->count_requests('w'), 0u);
    // Guards against passing for the wrong reason: the walk and the read must really have gone to
    // the disk.
    EXPECT_GT(m.plat->requests.size(), before);
}

// --- hand-built maps ---

// An empty 4 MiB volume whose free blocks 1000 on hold hand-built files.
const std::vector<uint8_t>& empty_volume() {
    static const std::vector<uint8_t> volume = make_volume(4096, "-r 0 -b 1024 -O none -N 64");
    return volume;
}

void set_entries(std::vector<uint8_t>& volume, uint32_t block, const std::vector<uint32_t>& entries) {
    // Entry k is the 32-bit word at byte 4 * k of the block. Entries beyond the list keep what the
    // block held before.
    for (size_t k = 0; k < entries.size(); ++k) put32(volume, size_t{block} * KIB + 4 * k, entries[k]);
}

// A regular file in memory whose logical blocks lie where `blocks` says (0:
// a hole), its single map in block `map` when it needs one; each data block
// is filled with its own pattern. Returns the inode and the contents.
struct built_file {
    ext2_inode inode;
    std::vector<uint8_t> contents;
};

// Changes the volume's blocks but puts no inode on it; the tests pass the returned inode straight
// to the functions. With only a single map there is room for 12 + 256 = 268 blocks; a longer list
// would write entries past the map block.
built_file build_file(std::vector<uint8_t>& volume, const std::vector<uint32_t>& blocks, uint32_t map) {
    built_file f;
    f.inode.i_mode = S_REG | 0644;
    f.inode.i_size = static_cast<uint32_t>(blocks.size() * KIB);
    // Zeros first, so holes already have their expected contents.
    f.contents.assign(blocks.size() * KIB, 0);
    std::vector<uint32_t> single;
    for (size_t l = 0; l < blocks.size(); ++l) {
        if (l < EXT2_DIRECT_BLOCKS)
            f.inode.i_block[l] = blocks[l];
        else
            single.push_back(blocks[l]);
        // Placed after the entry is stored: a hole still takes up its 0 entry, or the later blocks
        // would move forward by one.
        if (blocks[l] == 0) continue;
        // Seeded with the block number on disk, so the contents show which physical block was
        // read.
        const std::vector<uint8_t> data = pattern(KIB, blocks[l]);
        std::copy(data.begin(), data.end(), volume.begin() + static_cast<long>(size_t{blocks[l]} * KIB));
        std::copy(data.begin(), data.end(), f.contents.begin() + static_cast<long>(l * KIB));
    }
    // The entries are written after the data, so they survive when a test names the map block as a
    // data block too.
    if (!single.empty()) {
        f.inode.i_block[12] = map;
        set_entries(volume, map, single);
    }
    return f;
}

std::vector<uint32_t> consecutive(uint32_t first, uint32_t count) {
    std::vector<uint32_t> blocks(count);
    for (uint32_t k = 0; k < count; ++k) blocks[k] = first + k;
    return blocks;
}

// Sizes in blocks of the reads that touch data blocks at or above `first`.
std::vector<uint32_t> data_reads(const mounted_volume& m, size_t from, uint32_t first, uint32_t map) {
    std::vector<uint32_t> sizes;
    // Maps that lie below `first` drop out by position; the explicit comparison is for a map
    // placed among the data blocks, as at D + 12. `from` skips the requests made before the
    // reading started.
    for (const volume_request& r : volume_requests(m, from))
        if (r.op == 'r' && r.location >= uint64_t{first} * KIB && r.location != uint64_t{map} * KIB)
            sizes.push_back(r.bytes / KIB);
    return sizes;
}

TEST(ReadInode, RequestsFollowTheRunsOnDisk) {
    constexpr uint32_t D = 2000, M = 1500;
    // The layout on disk is data at 2000 to 2011, the map at 2012 and data at 2013 to 2100: 100
    // data blocks with one gap.
    std::vector<uint32_t> between = consecutive(D, 12);  // the map block right after block 11
    for (uint32_t b : consecutive(D + 13, 88)) between.push_back(b);
    struct row {
        const char* what;
        std::vector<uint32_t> blocks;
        uint32_t map;
        std::vector<uint32_t> hard_disk;  // blocks per data request
    };
    // A run ends where the next logical block is not the next one on disk, at a hole, or after 48
    // blocks. So 100 consecutive blocks give 48 + 48 + 4, with no break between the direct and the
    // mapped ones, and the gap in the second row gives 12, then 88 as 48 + 40. In the third row D
    // and D + 1 are neighbours on disk, yet the hole between them separates the reads.
    const row rows[] = {
        {"100 consecutive blocks, map elsewhere", consecutive(D, 100), M, {48, 48, 4}},
        {"map block between blocks 11 and 12", between, D + 12, {12, 48, 40}},
        {"a hole between neighbours on disk", {D, 0, D + 1, D + 2}, M, {1, 2}},
        {"neighbours in reverse order", {D + 1, D}, M, {1, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> volume = empty_volume();
        const built_file f = build_file(volume, r.blocks, r.map);
        for (bool hard_disk : {true, false}) {
            mounted_volume m = mount_volume(volume, hard_disk);
            const size_t before = m.plat->requests.size();
            EXPECT_EQ(stream(*m.ctx, f.inode), f.contents);
            std::vector<uint32_t> expected = r.hard_disk;
            // On a diskette every block is requested by itself, even in a run, and holes still
            // cost no request.
            if (!hard_disk) {
                expected.clear();
                for (uint32_t b : r.blocks)
                    if (b != 0) expected.push_back(1);
            }
            EXPECT_EQ(data_reads(m, before, D, r.map), expected) << (hard_disk ? "hard disk" : "diskette");
            EXPECT_EQ(m.plat->stdout_text, "");
        }
    }
}

TEST(BlockList, DamagedMapsEndTheRun) {
    constexpr uint32_t D = 2000, M = 1500, M2 = 1600;
    struct row {
        const char* what;
        std::vector<uint32_t> direct;  // i_block entries from 0
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> maps;
        uint32_t size_blocks;
        const char* message;
    };
    std::vector<uint32_t> twelve = consecutive(D, 12);
    // Takes the list by value, so `twelve` stays as it is for the next row; it fills up to all 15
    // entries with 0 and sets one of them.
    const auto with = [&](std::vector<uint32_t> direct, uint32_t at, uint32_t value) {
        direct.resize(EXT2_N_BLOCKS, 0);
        direct[at] = value;
        return direct;
    };
    // A 4096-block volume has 4095 as its highest number, so 4096 is the first bad one. The double
    // map rows need 12 + 256 + 1 blocks to get there: i_block[12] is 0, so the walk passes 256
    // holes before it needs the double map. In the last row M2 names M and M names M2 again, so
    // the loop shows only one level further down.
    const row rows[] = {
        {"data block at the block count", {D, 4096}, {}, 2, "Block number 4096 out of range in block_list.\n"},
        {"single map beyond the volume", with(twelve, 12, 5000), {}, 13,
         "Block number 5000 out of range in block_list.\n"},
        {"single map naming itself", with(twelve, 12, M), {{M, {D + 20, M}}}, 14,
         "Block map loops at block 1500 in block_list.\n"},
        {"double map naming itself", with(twelve, 13, M2), {{M2, {M2}}}, 12 + 256 + 1,
         "Block map loops at block 1600 in block_list.\n"},
        {"map below the double map naming it", with(twelve, 13, M2), {{M2, {M}}, {M, {M2}}}, 12 + 256 + 1,
         "Block map loops at block 1600 in block_list.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> volume = empty_volume();
        for (const auto& [block, entries] : r.maps) set_entries(volume, block, entries);
        mounted_volume m = mount_volume(volume);
        ext2_inode inode;
        inode.i_mode = S_REG | 0644;
        inode.i_size = r.size_blocks * KIB;
        std::copy(r.direct.begin(), r.direct.end(), inode.i_block.begin());
        // A walk has no result for a damaged map: it prints the message and ends the run with -1.
        EXPECT_EQ(exit_status_of([&] { walk(*m.ctx, inode); }), -1);
        EXPECT_EQ(m.plat->stdout_text, r.message);
        m.plat->stdout_text.clear();
        // The check meets the same map but returns false, which lets its caller go on. Only the
        // end of its message is compared, as the wording before it may differ from the walk's.
        EXPECT_FALSE(check_block_map(*m.ctx, inode));
        EXPECT_NE(m.plat->stdout_text.find("in check_block_map.\n"), std::string::npos) << m.plat->stdout_text;
    }
}

TEST(BlockList, SizeBeyondTheTripleMap) {
    mounted_volume m = mount_volume(empty_volume());
    // The high word of the size counts only with revision 1 and the feature bit, so both are set
    // on this revision 0 volume. Revision 1 also has its own inode size field, set here to the 128
    // bytes the volume was made with.
    m.ctx->volume.super.s_rev_level = 1;
    m.ctx->volume.super.s_inode_size = 128;
    m.ctx->volume.super.s_feature_ro_compat = 0x0002;
    ext2_inode inode;
    inode.i_mode = S_REG | 0644;
    inode.i_dir_acl = 5;  // 20 GiB: beyond 12 + 256 + 256^2 + 256^3 blocks of 1 KiB
    const size_t before = m.plat->requests.size();
    EXPECT_EQ(exit_status_of([&] { block_list(*m.ctx, &inode); }), -1);
    EXPECT_EQ(m.plat->stdout_text, "You want too many blocks in block_list.\n");
    m.plat->stdout_text.clear();
    EXPECT_FALSE(check_block_map(*m.ctx, inode));
    EXPECT_EQ(m.plat->stdout_text, "You want too many blocks in check_block_map.\n");
    // The size alone rules the file out, before any map block is read.
    EXPECT_EQ(m.plat->requests.size(), before);
}

TEST(BlockList, UnreadableMapBlock) {
    mounted_volume m = mount_volume(files_volume());
    const ext2_inode inode = loaded(*m.ctx, B13);
    // Three errors in a row, so that repeating the request does not at once succeed.
    m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_FALSE(check_block_map(*m.ctx, inode));
    // Other text may come before this message, so only the last 33 characters, its exact length,
    // are compared.
    EXPECT_EQ(m.plat->stdout_text.substr(m.plat->stdout_text.size() - 33), "Disk problem in check_block_map.\n");
    // The errors are queued anew, because the check above has already drawn on the first set.
    m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_EQ(exit_status_of([&] { walk(*m.ctx, inode); }), -1);
    const std::string& out = m.plat->stdout_text;
    EXPECT_EQ(out.substr(out.size() - 28), "Disk problem in block_list.\n");
}

TEST(CheckBlockMap, SoundMapsPassUnchanged) {
    mounted_volume m = mount_volume(files_volume());
    // Includes a file without a map block, files with holes, and a link without any map, which has
    // nothing to check and so passes.
    for (uint32_t n : {K12, K300, B269, SPARSE, HOLES, FAST_LINK}) {
        const ext2_inode inode = loaded(*m.ctx, n);
        EXPECT_TRUE(check_block_map(*m.ctx, inode)) << n;
    }
    EXPECT_EQ(m.plat->stdout_text, "");
    EXPECT_EQ(m.plat->count_requests('w'), 0u);
}

TEST(CheckBlockMap, RefusesWhatADeleteMustNotFree) {
    constexpr uint32_t D = 2000, M = 1500;
    mounted_volume m = mount_volume(empty_volume());
    const ext2_group_desc& g0 = m.ctx->volume.groups[0];
    struct row {
        uint32_t b0, b1;
        const std::string message;
    };
    // Metadata is refused although its numbers are in range, since freeing it would release parts
    // of the file system itself. The inode table holds 64 inodes of 128 bytes, 8 blocks, so + 7 is
    // its last block and tests the end of that range.
    const row rows[] = {
        {D, D, "Block 2000 named twice in the map in check_block_map.\n"},
        {4096, D, "Block number 4096 out of range in check_block_map.\n"},
        {1, D, "Block 1 of the map is file-system metadata in check_block_map.\n"},  // superblock
        {2, D, "Block 2 of the map is file-system metadata in check_block_map.\n"},  // descriptors
        {D, g0.bg_block_bitmap, "Block " + std::to_string(g0.bg_block_bitmap) +
                                    " of the map is file-system metadata in check_block_map.\n"},
        {D, g0.bg_inode_table + 7, "Block " + std::to_string(g0.bg_inode_table + 7) +
                                       " of the map is file-system metadata in check_block_map.\n"},
    };
    for (const row& r : rows) {
        ext2_inode inode;
        inode.i_mode = S_REG | 0644;
        inode.i_size = 2 * KIB;
        inode.i_block[0] = r.b0;
        inode.i_block[1] = r.b1;
        m.plat->stdout_text.clear();
        EXPECT_FALSE(check_block_map(*m.ctx, inode));
        EXPECT_EQ(m.plat->stdout_text, r.message);
    }
    // A map block also named as data.
    std::vector<uint8_t> volume = empty_volume();
    // Logical block 12 is block 1500, which is also the map that names it. The check counts this
    // as a block named twice, where the walk reports such an entry as a loop.
    std::vector<uint32_t> blocks = consecutive(D, 12);
    blocks.push_back(M);
    const built_file f = build_file(volume, blocks, M);
    mounted_volume m2 = mount_volume(volume);
    EXPECT_FALSE(check_block_map(*m2.ctx, f.inode));
    EXPECT_EQ(m2.plat->stdout_text, "Block 1500 named twice in the map in check_block_map.\n");
}

// --- contents against debugfs cat ---

// The large sparse file (66 MiB of mostly holes) is streamed once, on the
// 1 KiB volume from a hard disk, where it reaches the triple map.
void expect_contents_as_debugfs(const std::vector<uint8_t>& volume, bool hard_disk, bool with_sparse) {
    mounted_volume m = mount_volume(volume, hard_disk);
    const volume_file file(volume);
    for (size_t k = 0; k < std::size(FILES); ++k) {
        // Inode numbers and not names decide here, so SPARSE has to match the file's place in
        // FILES.
        if (inode_of(k) == SPARSE && !with_sparse) continue;
        SCOPED_TRACE(FILES[k].name);
        const ext2_inode inode = loaded(*m.ctx, inode_of(k));
        const std::vector<uint8_t> got = stream(*m.ctx, inode);
        EXPECT_EQ(got.size(), inode.i_size);
        // Compared inside EXPECT_TRUE, so a mismatch does not print the contents of both files.
        EXPECT_TRUE(got == file.cat(inode_of(k)));
    }
    EXPECT_EQ(m.plat->stdout_text, "");
}

TEST(ReadInode, ContentsAgreeWithDebugfsCat) {
    expect_contents_as_debugfs(files_volume(), true, true);
    expect_contents_as_debugfs(files_volume(), false, false);
}

TEST(ReadInode, ContentsAgreeWithDebugfsCatOnFourKibVolumes) {
    expect_contents_as_debugfs(files_volume_4k(), true, false);
}

TEST(ReadInode, FortyMegabytesWhole) {
    temp_dir dir;
    const std::vector<uint8_t> data = pattern(40 * 1024 * KIB, 40);
    write_bytes(dir.file("big"), data);
    const std::vector<uint8_t> volume =
        make_volume(42 * 1024, "-r 0 -b 1024 -O none -N 32", "write " + dir.file("big") + " big\n");
    mounted_volume m = mount_volume(volume);
    const ext2_inode inode = loaded(*m.ctx, 12);
    // The limit below works out in integers as 40960 / 48 = 853, times 3 / 2 = 1279 requests.
    // Reading block by block would need more than 40960.
    const size_t before = m.plat->requests.size();
    const std::vector<uint8_t> got = stream(*m.ctx, inode);
    EXPECT_TRUE(got == volume_file(volume).cat(12));
    EXPECT_TRUE(got == data);
    // Runs of 48 blocks (broken only where map blocks lie), plus the map reads.
    EXPECT_LT(m.plat->requests.size() - before, 40960u / 48 * 3 / 2);
}

TEST(ReadInode, PartialReadsContinueAtTheNextByte) {
    mounted_volume m = mount_volume(files_volume());
    const ext2_inode inode = loaded(*m.ctx, K300);
    const std::vector<uint8_t> expected = volume_file(files_volume()).cat(K300);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(300 * KIB);
    // The first six lengths add up to 204305 of the file's 307200 bytes, so the last call asks for
    // 300000 and gets the remaining 102895. The odd lengths make calls start and stop inside
    // blocks and inside runs.
    const uint32_t lengths[] = {1000, 5000, 1, 100000, 49152, 49152, 300000};
    const ext2_inode* start = &inode;
    for (uint32_t length : lengths) {
        const int64_t n = read_inode(*m.ctx, start, buffer.data(), length, READ_KEEP);
        start = nullptr;
        EXPECT_EQ(n, std::min<int64_t>(length, static_cast<int64_t>(expected.size() - got.size())));
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_TRUE(got == expected);
    // At the end of the stream a further call gives 0, not an error.
    EXPECT_EQ(read_inode(*m.ctx, nullptr, buffer.data(), 10, READ_KEEP), 0);
}

TEST(ReadInode, StreamEndsAtTheSize) {
    mounted_volume m = mount_volume(files_volume());
    const ext2_inode inode = loaded(*m.ctx, K12P1);
    // Filled with a value to recognise, so a byte written behind the 12289 bytes of the file can
    // be noticed.
    std::vector<uint8_t> buffer(48 * KIB + 5, 0xEE);
    EXPECT_EQ(read_inode(*m.ctx, &inode, buffer.data(), 48 * KIB, READ_KEEP), 12 * KIB + 1);
    EXPECT_EQ(buffer[12 * KIB + 1], 0xEE);  // nothing past the size
    EXPECT_EQ(read_inode(*m.ctx, nullptr, buffer.data(), 48 * KIB, READ_KEEP), 0);
}

TEST(ReadInode, Operations) {
    mounted_volume m = mount_volume(files_volume());
    stream_state& s = m.ctx->stream;
    // The directory readers' single call: the buffer is released after it.
    const ext2_inode root = loaded(*m.ctx, 2);
    std::vector<uint8_t> dir(root.i_size);
    EXPECT_EQ(read_inode(*m.ctx, &root, dir.data(), root.i_size, READ_RELEASE_AFTER), root.i_size);
    EXPECT_TRUE(s.run_buffer.empty());
    // Releasing the buffer also ends the stream: a continuing call finds nothing, and gives 0.
    EXPECT_EQ(read_inode(*m.ctx, nullptr, dir.data(), root.i_size, READ_KEEP), 0);
    // The buffer is kept across calls and across a new start; 3 releases it.
    const ext2_inode inode = loaded(*m.ctx, K300);
    std::vector<uint8_t> buffer(KIB);
    EXPECT_EQ(read_inode(*m.ctx, &inode, buffer.data(), KIB, READ_KEEP), KIB);
    // The address is remembered to show that a new start reuses the same buffer and does not
    // allocate another.
    const uint8_t* kept = s.run_buffer.data();
    EXPECT_EQ(read_inode(*m.ctx, &inode, buffer.data(), KIB, 7), KIB);  // any other value keeps it
    EXPECT_EQ(s.run_buffer.data(), kept);
    // This operation reads nothing: the inode and the length are ignored, and a null destination
    // is allowed.
    EXPECT_EQ(read_inode(*m.ctx, &inode, nullptr, 12345, READ_RELEASE), 0);
    EXPECT_TRUE(s.run_buffer.empty());
    EXPECT_EQ(read_inode(*m.ctx, nullptr, buffer.data(), KIB, READ_KEEP), 0);
}

TEST(ReadInode, DiskProblem) {
    mounted_volume m = mount_volume(files_volume());
    const ext2_inode inode = loaded(*m.ctx, K12);
    std::vector<uint8_t> buffer(48 * KIB);
    // Set after the inode is loaded, so the errors meet the first data read; this file has no map
    // block that could fail before it.
    m.plat->read_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    // Unlike a failing map block, a failing data block does not end the run; the caller gets -1.
    EXPECT_EQ(read_inode(*m.ctx, &inode, buffer.data(), 48 * KIB, READ_KEEP), -1);
    const std::string& out = m.plat->stdout_text;
    EXPECT_EQ(out.substr(out.size() - 28), "Disk problem in read_inode.\n");
}

// --- write_inode ---

TEST(WriteInode, RewritesWholeBlocksOfTheFileOnly) {
    struct row {
        uint32_t inode;
        uint32_t length;
        int64_t taken;
    };
    // The return value counts source bytes taken, not bytes written. Of 12288 + 3000 bytes the
    // file has room for 12288. Of 1500 bytes block 0 is written, and the other 476 are taken but
    // stay off the disk. For the file with holes, 18 KiB cover its blocks 0 and 16; block 19 lies
    // behind the source.
    const row rows[] = {
        {K12, 12 * KIB, 12 * KIB},
        {K12, 12 * KIB + 3000, 12 * KIB},  // the walk ends: nothing past the file
        {K12, 1500, 1500},                 // a partial last block is taken, not written
        {HOLES, 18 * KIB, 18 * KIB},       // holes stay holes
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.inode) + " " + std::to_string(r.length));
        mounted_volume m = mount_volume(files_volume());
        const stat_blocks map = parse_stat_blocks(volume_file(files_volume()).debugfs("stat <" + std::to_string(r.inode) + ">"));
        const ext2_inode inode = loaded(*m.ctx, r.inode);
        const std::vector<uint8_t> old = volume_file(files_volume()).cat(r.inode);
        const std::vector<uint8_t> source = pattern(r.length, 77);
        const size_t before = m.plat->requests.size();
        EXPECT_EQ(write_inode(*m.ctx, &inode, source.data(), r.length), r.taken);
        // Expected: every whole block of the source inside the file's size
        // that the map names.
        std::vector<uint8_t> expected = old;
        std::set<uint64_t> written;
        // Only blocks that lie wholly inside both the source and the file: a length of 1500 admits
        // l = 0 and stops at l = 1, as 2048 exceeds it.
        for (uint64_t l = 0; (l + 1) * KIB <= std::min<uint64_t>(r.length, old.size()); ++l) {
            if (!map.data.count(l)) continue;
            std::copy(source.begin() + static_cast<long>(l * KIB), source.begin() + static_cast<long>((l + 1) * KIB),
                      expected.begin() + static_cast<long>(l * KIB));
            written.insert(uint64_t{map.data.at(l)} * KIB);
        }
        std::set<uint64_t> writes;
        for (const volume_request& q : volume_requests(m, before))
            if (q.op == 'w') writes.insert(q.location);
        // The start positions have to match block for block, so a request that covered several
        // blocks at once would fail too.
        EXPECT_EQ(writes, written);
        // debugfs reads the changed volume, so the result is judged by what is on the disk and not
        // by the code under test.
        EXPECT_TRUE(volume_file(m.volume_bytes()).cat(r.inode) == expected);
        EXPECT_EQ(m.plat->stdout_text, "");
    }
}

TEST(WriteInode, Refusals) {
    mounted_volume m = mount_volume(files_volume());
    const uint8_t byte = 0;
    EXPECT_EQ(write_inode(*m.ctx, nullptr, &byte, 1), -1);
    EXPECT_EQ(m.plat->stdout_text, "Can not call write_inode with i==NULL\n");
    ext2_inode inode = loaded(*m.ctx, K12);
    // Two logical blocks now share one disk block, so the second write would overwrite the first.
    inode.i_block[3] = inode.i_block[2];
    m.plat->stdout_text.clear();
    std::vector<uint8_t> source(12 * KIB);
    EXPECT_EQ(write_inode(*m.ctx, &inode, source.data(), 12 * KIB), -1);
    EXPECT_EQ(m.plat->stdout_text,
              "Block " + std::to_string(inode.i_block[2]) + " named twice in the map in check_block_map.\n");
    // The whole map is checked before the first block is written, so a refused call leaves the
    // file as it was.
    EXPECT_EQ(m.plat->count_requests('w'), 0u);
    // A failed block write.
    const ext2_inode sound = loaded(*m.ctx, K12);
    m.plat->stdout_text.clear();
    // The map passes this time and the errors meet the write itself.
    m.plat->write_statuses = {BIOS_IO_ERROR, BIOS_IO_ERROR, BIOS_IO_ERROR};
    EXPECT_EQ(write_inode(*m.ctx, &sound, source.data(), 12 * KIB), -1);
    // A failed block write ends with the same text as a failed read of the contents.
    const std::string& out = m.plat->stdout_text;
    EXPECT_EQ(out.substr(out.size() - 28), "Disk problem in read_inode.\n");
}

}  // namespace
}  // namespace xtls::test
