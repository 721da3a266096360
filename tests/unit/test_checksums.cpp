// The checksum module against checksums mke2fs, debugfs and e2fsck wrote:
// every kind of record verifies on a fresh volume, one changed byte fails
// it, and signing writes back exactly the stored bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "disk/le_bytes.h"
#include "ext2/checksums.h"
#include "image_fixture.h"

namespace xtls::test {
namespace {

using bytes = std::vector<uint8_t>;

// The CRC functions neither invert nor finalise: the caller passes ~0 in and flips the result.
// That is why a result can go straight back in as the next start value. For crc16 the start value
// alone selects the variant.
TEST(Checksums, KnownValues) {
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    // The published check values: crc32c with inversion, crc16/ARC and crc16/MODBUS.
    EXPECT_EQ(~crc32c(~0u, digits, 9), 0xE3069283u);
    EXPECT_EQ(~crc32c_portable(~0u, digits, 9), 0xE3069283u);
    EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
    EXPECT_EQ(crc16(0xFFFF, digits, 9), 0x4B37);
    // Chaining equals one pass.
    EXPECT_EQ(crc32c(crc32c(7, digits, 4), digits + 4, 5), crc32c(7, digits, 9));
}

// Lengths run from 0 to 40 one by one, then in steps of 37 (77, 114, up to 299 where the start
// leaves room), so short tails are covered without gaps. Starts 0 to 7 try each offset within an
// eight-byte word.
TEST(Checksums, InstructionMatchesTablesAtEveryLengthAndAlignment) {
    bytes data(300);
    // 131 is odd, so the first 256 bytes all differ and a skipped or swapped byte changes the sum.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t start = 0; start < 8; ++start)
        for (size_t len = 0; len + start <= data.size(); len += (len < 40 ? 1 : 37))
            ASSERT_EQ(crc32c(0x1234567u, data.data() + start, len),
                      crc32c_portable(0x1234567u, data.data() + start, len))
                << start << "+" << len;
}

// An ext4 volume with 1 KiB blocks, 256-byte inodes and 64-byte descriptors:
// an indexed directory (e2fsck -D), a file fragmented into an extent tree
// with an index block, an extended-attribute block.
struct csum_volume {
    bytes image;
    volume_checksums cs;
    uint32_t dir_ino = 0, frag_ino = 0, xattr_ino = 0;
    // Kept in the order debugfs lists them: the tests take the first as the index root and the
    // last as a leaf.
    std::vector<uint32_t> dir_blocks;
    uint32_t extent_block = 0, xattr_block = 0;
};

// Collects the decimal number behind each occurrence of key. stoul skips leading blanks and stops
// at the first non-digit, so "Inode: 12   Type:" yields 12; it throws if no number follows. A
// missing key gives an empty vector, which the callers' at(0) turns into an exception.
std::vector<uint32_t> numbers_after(const std::string& text, const std::string& key) {
    std::vector<uint32_t> out;
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        at += key.size();
        out.push_back(static_cast<uint32_t>(std::stoul(text.substr(at))));
    }
    return out;
}

// The static is built by the first test that asks and shared by the rest, so the tools run once
// per process. The tests change copies of its bytes; a change to the image itself would leak into
// the other tests.
const csum_volume& volume() {
    static const csum_volume v = [] {
        csum_volume out;
        temp_dir dir;
        const std::string img = dir.file("v.img");
        run_shell("head -c 1024 /dev/urandom > '" + dir.file("one") + "'; head -c 30720 /dev/urandom > '" +
                  dir.file("big") + "'");
        std::ostringstream cmd;
        cmd << "mkdir d\n";
        // The 300 names need about 5600 bytes of entries, which spreads d over several 1 KiB
        // blocks and gives e2fsck -D something to index.
        for (int i = 0; i < 300; ++i) cmd << "write /dev/null d/entry_" << i << "\n";
        for (int i = 0; i < 40; ++i) cmd << "write " << dir.file("one") << " fill" << i << "\n";
        // Removing every second one-block file leaves 20 separate holes. The 30-block file written
        // next is meant to land in them and so need more than the four extents an inode can hold
        // itself.
        for (int i = 0; i < 40; i += 2) cmd << "rm fill" << i << "\n";
        cmd << "write " << dir.file("big") << " frag\n";
        // A 600-byte value cannot fit in the spare room of a 256-byte inode, so it is put in a
        // block of its own.
        cmd << "write /dev/null x\nea_set x user.big " << std::string(600, 'v') << "\n";
        const std::string s = cmd.str();
        write_bytes(dir.file("cmds"), bytes(s.begin(), s.end()));
        // The steps after debugfs are joined with ";" because e2fsck exits nonzero when it has
        // changed something, as -D does. The status of the whole line is that of the final
        // read-only check.
        run_shell("mke2fs -q -F -t ext4 -b 1024 -I 256 -O ^resize_inode '" + img + "' 4096k && debugfs -w -f '" +
                  dir.file("cmds") + "' '" + img + "' >/dev/null 2>&1; e2fsck -fyD '" + img +
                  "' >/dev/null 2>&1; e2fsck -fn '" + img + "' >/dev/null");
        // debugfs prints its version banner on standard error; dropping it leaves only the answer
        // to parse.
        const auto stat = [&](const std::string& what) {
            return run_shell("(debugfs -R '" + what + "' '" + img + "' 2>/dev/null)");
        };
        out.dir_ino = numbers_after(stat("stat d"), "Inode: ").at(0);
        out.frag_ino = numbers_after(stat("stat frag"), "Inode: ").at(0);
        out.xattr_ino = numbers_after(stat("stat x"), "Inode: ").at(0);
        std::istringstream blocks(stat("blocks d"));
        for (uint32_t b; blocks >> b;) out.dir_blocks.push_back(b);
        // debugfs marks an extent tree block with "(ETB0):". If the file had stayed within its
        // inode the mark would be absent and at(0) would throw here, not in a later test.
        out.extent_block = numbers_after(stat("stat frag"), "(ETB0):").at(0);
        out.xattr_block = numbers_after(stat("stat x"), "File ACL: ").at(0);
        out.image = read_bytes(img);
        // The superblock starts at byte 1024 whatever the block size.
        out.cs = checksums_of_super(out.image.data() + 1024);
        return out;
    }();
    return v;
}

// Each record on the volume, found as e2fsprogs left it: a name, the byte
// range it occupies, and its check and signing routines.
struct record {
    std::string name;
    size_t offset, size;
    // Both routines take a pointer to the record's own first byte, not to the image, so they work
    // on a copy of just that range.
    std::function<bool(const uint8_t*)> ok;
    std::function<void(uint8_t*)> sign;
};

// The lambdas hold references to v.cs and pointers into v.image, so the records must not outlive
// v. Inode numbers, generations and block numbers are captured by value because they are locals
// here.
std::vector<record> records_of(const csum_volume& v) {
    const volume_checksums& cs = v.cs;
    const uint8_t* img = v.image.data();
    const size_t bs = cs.block_size;
    std::vector<record> out;
    out.push_back({"superblock", 1024, 1024, [&cs](const uint8_t* p) { return super_checksum_ok(cs, p); },
                   [&cs](uint8_t* p) { sign_super(cs, p); }});
    // With 1 KiB blocks the superblock fills block 1, so the descriptors begin at block 2, byte
    // 2048.
    const size_t gdt = 2 * bs;
    // Block 0 belongs to no group at this block size, hence the -1; the rest is rounded up to
    // groups of 8192. For 4096 blocks: (4095 + 8191) / 8192 = 1.
    const uint32_t groups = (get_le32(img + 1024 + 4) - 1 + 8191) / 8192;
    for (uint32_t g = 0; g < groups; ++g)
        out.push_back({"descriptor " + std::to_string(g), gdt + g * cs.desc_size, cs.desc_size,
                       [&cs, g](const uint8_t* p) { return group_desc_checksum_ok(cs, g, p); },
                       [&cs, g](uint8_t* p) { sign_group_desc(cs, g, p); }});
    const uint8_t* desc0 = img + gdt;
    const uint32_t itable = get_le32(desc0 + 8);
    const uint32_t bmap = get_le32(desc0), imap = get_le32(desc0 + 4);
    // Inodes count from 1, so inode 2 lies one inode size into the table. Only group 0's table is
    // used, which is enough for a one-group volume.
    const auto inode_at = [&](uint32_t ino) { return size_t{itable} * bs + size_t{ino - 1} * cs.inode_size; };
    for (uint32_t ino : {2u, v.dir_ino, v.frag_ino, v.xattr_ino})
        out.push_back({"inode " + std::to_string(ino), inode_at(ino), cs.inode_size,
                       [&cs, ino](const uint8_t* p) { return inode_checksum_ok(cs, ino, p); },
                       [&cs, ino](uint8_t* p) { sign_inode(cs, ino, p); }});
    // The generation, at 0x64 in the inode, goes with the inode number into the sums of directory
    // and extent blocks.
    const auto generation = [&](uint32_t ino) { return get_le32(img + inode_at(ino) + 0x64); };
    for (uint32_t b : v.dir_blocks) {
        const uint32_t ino = v.dir_ino, gen = generation(ino);
        out.push_back({"directory block " + std::to_string(b), size_t{b} * bs, bs,
                       [&cs, ino, gen](const uint8_t* p) { return dir_block_checksum_ok(cs, ino, gen, p); },
                       [&cs, ino, gen](uint8_t* p) { sign_dir_block(cs, ino, gen, p); }});
    }
    {
        const uint32_t ino = v.frag_ino, gen = generation(ino);
        out.push_back({"extent block", size_t{v.extent_block} * bs, bs,
                       [&cs, ino, gen](const uint8_t* p) { return extent_block_checksum_ok(cs, ino, gen, p); },
                       [&cs, ino, gen](uint8_t* p) { sign_extent_block(cs, ino, gen, p); }});
    }
    // An attribute block is tied to its own block number instead of an inode, since several inodes
    // may share it.
    const uint64_t xb = v.xattr_block;
    out.push_back({"attribute block", size_t{xb} * bs, bs,
                   [&cs, xb](const uint8_t* p) { return xattr_block_checksum_ok(cs, xb, p); },
                   [&cs, xb](uint8_t* p) { sign_xattr_block(cs, xb, p); }});
    // Bitmaps: the descriptor holds the checksum, so a copy of it rides along.
    const size_t bitmap_bytes = get_le32(img + 1024 + 32) / 8, inode_bytes = get_le32(img + 1024 + 40) / 8;
    out.push_back({"block bitmap", size_t{bmap} * bs, bitmap_bytes,
                   [&cs, desc0, bitmap_bytes](const uint8_t* p) {
                       return block_bitmap_checksum_ok(cs, desc0, p, bitmap_bytes);
                   },
                   [&cs, desc0, bitmap_bytes](uint8_t* p) {
                       // Signing a bitmap writes to the descriptor and not to p, so the comparison
                       // that counts is this one, over the whole descriptor copy.
                       bytes d(desc0, desc0 + cs.desc_size);
                       sign_block_bitmap(cs, d.data(), p, bitmap_bytes);
                       EXPECT_EQ(0, std::memcmp(d.data(), desc0, d.size()));
                   }});
    out.push_back({"inode bitmap", size_t{imap} * bs, inode_bytes,
                   [&cs, desc0, inode_bytes](const uint8_t* p) {
                       return inode_bitmap_checksum_ok(cs, desc0, p, inode_bytes);
                   },
                   [&cs, desc0, inode_bytes](uint8_t* p) {
                       bytes d(desc0, desc0 + cs.desc_size);
                       sign_inode_bitmap(cs, d.data(), p, inode_bytes);
                       EXPECT_EQ(0, std::memcmp(d.data(), desc0, d.size()));
                   }});
    return out;
}

TEST(Checksums, EveryRecordOfAnExt4VolumeVerifiesFailsWhenChangedAndSignsBack) {
    const csum_volume& v = volume();
    // These are fatal checks because the offsets and expectations below depend on this layout.
    ASSERT_EQ(v.cs.kind, checksum_kind::metadata);
    ASSERT_EQ(v.cs.desc_size, 64u);
    ASSERT_EQ(v.cs.inode_size, 256u);
    ASSERT_GE(v.dir_blocks.size(), 3u);
    // The indexed directory starts with its root, whose tail is not a leaf's.
    EXPECT_FALSE(dir_leaf_has_tail(v.cs, v.image.data() + size_t{v.dir_blocks[0]} * v.cs.block_size));
    // The "." and ".." entries take 12 bytes each and the index header 8: 12 + 12 + 8 = 32.
    EXPECT_EQ(dx_count_offset(v.cs, v.image.data() + size_t{v.dir_blocks[0]} * v.cs.block_size), 32u);
    for (const record& r : records_of(v)) {
        SCOPED_TRACE(r.name);
        bytes copy(v.image.begin() + static_cast<long>(r.offset),
                   v.image.begin() + static_cast<long>(r.offset + r.size));
        EXPECT_TRUE(r.ok(copy.data()));
        const bytes original = copy;
        copy[40] ^= 0x10;  // a byte inside every record's checksummed range
        EXPECT_FALSE(r.ok(copy.data()));
        copy[40] ^= 0x10;
        r.sign(copy.data());
        // Comparing the whole record also catches signing that touches bytes outside the checksum.
        EXPECT_EQ(copy, original);
    }
}

TEST(Checksums, AnIndexRootKeepingAnOldLeafTailIsCheckedAsARoot) {
    // Linux turns a full leaf into the index root and leaves the tail's
    // bytes behind in the root's reserved word: the block then ends like a
    // leaf, but its entries do not lead there.
    const csum_volume& v = volume();
    const size_t bs = v.cs.block_size;
    bytes root(v.image.begin() + static_cast<long>(v.dir_blocks[0] * bs),
               v.image.begin() + static_cast<long>((v.dir_blocks[0] + 1) * bs));
    const uint8_t old_tail[8] = {0, 0, 0, 0, 12, 0, 0, 0xDE};
    // The eight bytes fill bs - 12 to bs - 5 and leave the checksum in the last four alone. The
    // root's own tail is only eight bytes long, so 12, 0, 0, 0xDE fall on its reserved word.
    std::copy(old_tail, old_tail + 8, root.begin() + static_cast<long>(bs - 12));
    // Descriptor 0 names the inode table at its byte 8; the generation is then read at 0x64 in the
    // directory's inode.
    const uint32_t gen = get_le32(v.image.data() + size_t{get_le32(v.image.data() + 2 * bs + 8)} * bs +
                                  size_t{v.dir_ino - 1} * v.cs.inode_size + 0x64);
    EXPECT_FALSE(dir_leaf_has_tail(v.cs, root.data()));
    EXPECT_FALSE(dir_block_checksum_ok(v.cs, v.dir_ino, gen, root.data()));  // dt_reserved changed
    ASSERT_TRUE(sign_dir_block(v.cs, v.dir_ino, gen, root.data()));
    EXPECT_TRUE(dir_block_checksum_ok(v.cs, v.dir_ino, gen, root.data()));
    EXPECT_EQ(get_le32(root.data() + bs - 8), 0xDE00000Cu);  // the reserved word stays
}

TEST(Checksums, SigningRepairsAStaleChecksum) {
    const csum_volume& v = volume();
    const uint8_t* img = v.image.data();
    const size_t bs = v.cs.block_size;
    // Damage the checksum bytes themselves, then sign: the stored value returns.
    struct row {
        const char* name;
        // field is where the checksum starts within the record, not within the image.
        size_t offset, size, field;
        std::function<void(uint8_t*)> sign;
    };
    const volume_checksums& cs = v.cs;
    const uint32_t leaf = v.dir_blocks.back();
    const uint32_t gen = get_le32(img + size_t{get_le32(img + 2 * bs + 8)} * bs +
                                  size_t{v.dir_ino - 1} * cs.inode_size + 0x64);
    const row rows[] = {
        {"superblock", 1024, 1024, 0x3FC, [&](uint8_t* p) { sign_super(cs, p); }},
        {"descriptor", 2 * bs, cs.desc_size, 0x1E, [&](uint8_t* p) { sign_group_desc(cs, 0, p); }},
        {"leaf", leaf * bs, bs, bs - 4, [&](uint8_t* p) { sign_dir_block(cs, v.dir_ino, gen, p); }},
        {"attribute block", v.xattr_block * bs, bs, 0x10,
         [&](uint8_t* p) { sign_xattr_block(cs, v.xattr_block, p); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes copy(img + r.offset, img + r.offset + r.size);
        const bytes original = copy;
        // XOR with a nonzero value is sure to change the byte. Two bytes are damaged, not four,
        // because the descriptor's checksum is only 16 bits wide (0x1E and 0x1F).
        copy[r.field] ^= 0xFF;
        copy[r.field + 1] ^= 0x5A;
        r.sign(copy.data());
        EXPECT_EQ(copy, original);
    }
}

TEST(Checksums, GdtCsumAndSeedFromSuperblock) {
    struct row {
        const char* features;
        checksum_kind kind;
        bool seed_field;
    };
    const row rows[] = {
        {"^metadata_csum,uninit_bg", checksum_kind::gdt_csum, false},
        {"metadata_csum_seed", checksum_kind::metadata, true},
        {"^metadata_csum,^uninit_bg", checksum_kind::none, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.features);
        temp_dir dir;
        const std::string img = dir.file("v.img");
        run_shell(std::string("mke2fs -q -F -t ext4 -b 1024 -O ") + r.features + " '" + img +
                  "' 20000k >/dev/null 2>&1");
        bytes image = read_bytes(img);
        volume_checksums cs = checksums_of_super(image.data() + 1024);
        EXPECT_EQ(cs.kind, r.kind);
        if (r.kind == checksum_kind::metadata) {
            // A derived seed is the raw CRC state over the 16 UUID bytes, without the final
            // inversion.
            EXPECT_EQ(cs.seed, r.seed_field ? get_le32(image.data() + 1024 + 0x270)
                                            : crc32c(~0u, cs.uuid.data(), 16));
        }
        // Every descriptor verifies (20 MB of 1 KiB blocks: three groups).
        const uint32_t groups = (get_le32(image.data() + 1024 + 4) - 1 + 8191) / 8192;
        // For 20000 blocks: (19999 + 8191) / 8192 = 3, the last group being partly filled.
        ASSERT_EQ(groups, 3u);
        for (uint32_t g = 0; g < groups; ++g) {
            uint8_t* desc = image.data() + 2048 + g * cs.desc_size;
            EXPECT_TRUE(group_desc_checksum_ok(cs, g, desc)) << g;
            desc[12] ^= 1;
            // Without a checksum feature there is nothing to compare, so even the changed
            // descriptor must be accepted; the other two kinds must refuse it.
            EXPECT_EQ(group_desc_checksum_ok(cs, g, desc), r.kind == checksum_kind::none) << g;
        }
    }
}

}  // namespace
}  // namespace xtls::test
