/*
 * Computes, checks and writes the checksums of ext2-family metadata directly on raw on-disk bytes.
 * checksums_of_super reads the superblock once into a volume_checksums, and the later routines
 * take the checksum kind, the seed and the record sizes from it. Most records chain crc32c from
 * that seed over an identity (inode number and generation, group number or block number) and then
 * over the record, with the stored checksum left out or counted as zero. Each check and its
 * signing twin share one calculation, so what one writes the other accepts. Signing has to come
 * after the last change to a record, and bitmaps have to be signed before the group descriptor
 * that holds their checksums.
 */
#include "ext2/checksums.h"

#include <algorithm>
#include <cstring>

#include "disk/le_bytes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define XTLS_HAVE_CRC32_INSN 1
#endif

namespace xtls {

namespace {

// Superblock fields the checksums depend on.
constexpr size_t SB_LOG_BLOCK_SIZE = 24;
constexpr size_t SB_INODE_SIZE = 88;
constexpr size_t SB_INCOMPAT = 0x60;
constexpr size_t SB_RO_COMPAT = 0x64;
constexpr size_t SB_UUID = 0x68;
constexpr size_t SB_DESC_SIZE = 0xFE;
constexpr size_t SB_CHECKSUM_SEED = 0x270;
constexpr size_t SB_CHECKSUM = 0x3FC;
constexpr uint32_t RO_GDT_CSUM = 0x0010;
constexpr uint32_t RO_METADATA_CSUM = 0x0400;
constexpr uint32_t INCOMPAT_64BIT_DESC = 0x0080;
constexpr uint32_t INCOMPAT_CSUM_SEED = 0x2000;

// Descriptor fields.
constexpr size_t BG_BLOCK_BITMAP_CSUM_LO = 0x18;
constexpr size_t BG_INODE_BITMAP_CSUM_LO = 0x1A;
constexpr size_t BG_CHECKSUM = 0x1E;
// The high halves lie beyond byte 32, so they exist only in descriptors larger than 32 bytes;
// bitmap_ok and bitmap_sign test desc_size before touching them.
constexpr size_t BG_BLOCK_BITMAP_CSUM_HI = 0x38;
constexpr size_t BG_INODE_BITMAP_CSUM_HI = 0x3A;

// Inode fields.
constexpr size_t I_GENERATION = 0x64;
constexpr size_t I_CHECKSUM_LO = 0x7C;
constexpr size_t I_EXTRA_ISIZE = 0x80;
constexpr size_t I_CHECKSUM_HI = 0x82;
constexpr uint32_t GOOD_OLD_INODE = 128;
// Counted from byte 128, where the extra part begins: i_checksum_hi occupies 0x82 and 0x83, so it
// ends at 0x84, which is 128 + 4.
constexpr uint32_t CHECKSUM_HI_EXTRA_END = 4;  // i_extra_isize reaching i_checksum_hi

constexpr size_t XATTR_CHECKSUM = 0x10;
constexpr size_t EXTENT_HEADER = 12;
constexpr size_t EXTENT_ENTRY = 12;
constexpr size_t DX_ENTRY = 8;
constexpr size_t DX_TAIL = 8;
constexpr uint8_t DIR_TAIL_FILE_TYPE = 0xDE;

// Fed to the crc in place of a stored checksum field, so a const record can be hashed as if that
// field were zero without copying or changing it.
const uint8_t ZEROS[4] = {0, 0, 0, 0};

// Slicing-by-8 tables of the reflected Castagnoli polynomial.
struct crc32c_tables {
    // t[s][i] is the crc of byte i followed by s zero bytes, which lets eight input bytes be
    // looked up independently and xored together.
    uint32_t t[8][256];
    crc32c_tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
            t[0][i] = c;
        }
        // Each table extends the one before it by a zero byte through t[0], so t[0] has to be
        // complete before this loop starts.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
// Built on the first call and shared afterwards; the language makes the initialisation of a local
// static happen once even with several threads.
const crc32c_tables& c_tables() {
    static const crc32c_tables tables;
    return tables;
}

#ifdef XTLS_HAVE_CRC32_INSN
// The target attribute allows the SSE4.2 instruction in this one function while the rest is built
// for the baseline processor. Calling it on a processor without SSE4.2 would fault, so
// have_crc32_insn has to be asked first.
__attribute__((target("sse4.2"))) uint32_t crc32c_insn(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);  // x86 is little-endian: the bytes in order
        c = _mm_crc32_u64(c, word);
        p += 8;
        n -= 8;
    }
    // The 64-bit form of the instruction leaves its result in the low 32 bits with the upper half
    // zero, so nothing is lost here.
    crc = static_cast<uint32_t>(c);
#endif
    // Takes the last 0 to 7 bytes on x86-64, and the whole input on 32-bit x86, where the
    // eight-byte form does not exist.
    while (n > 0) {
        crc = _mm_crc32_u8(crc, *p++);
        --n;
    }
    return crc;
}
bool have_crc32_insn() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

// 0xA001 is polynomial 0x8005 with its bits reversed, matching the right shift. Entry 1, for
// example, comes out as 0xC0C1 after the eight steps.
uint16_t crc16_table_entry(uint32_t i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xA001u : 0);
    return static_cast<uint16_t>(c);
}

// Numbers enter the crc as their four little-endian bytes, so the result does not depend on the
// byte order of the host.
uint32_t le32_bytes_crc(uint32_t crc, uint32_t value) {
    uint8_t b[4];
    put_le32(b, value);
    return crc32c(crc, b, 4);
}

// Start of every per-inode checksum: seed, inode number, generation.
uint32_t inode_seed(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation) {
    return le32_bytes_crc(le32_bytes_crc(cs.seed, inode_nr), generation);
}

// Hashes the whole inode record with its checksum fields as zero. A 256-byte inode with has_hi
// gives 124 + 2 + 4 + 2 + 124 bytes. Without has_hi, the bytes at I_CHECKSUM_HI are hashed as
// ordinary data, so check and signing have to agree on has_hi.
uint32_t inode_crc(const volume_checksums& cs, uint32_t inode_nr, const uint8_t* raw, bool has_hi) {
    uint32_t crc = inode_seed(cs, inode_nr, get_le32(raw + I_GENERATION));
    crc = crc32c(crc, raw, I_CHECKSUM_LO);
    crc = crc32c(crc, ZEROS, 2);
    if (!has_hi) return crc32c(crc, raw + I_CHECKSUM_LO + 2, cs.inode_size - I_CHECKSUM_LO - 2);
    crc = crc32c(crc, raw + I_CHECKSUM_LO + 2, I_CHECKSUM_HI - I_CHECKSUM_LO - 2);
    crc = crc32c(crc, ZEROS, 2);
    return crc32c(crc, raw + I_CHECKSUM_HI + 2, cs.inode_size - I_CHECKSUM_HI - 2);
}
// The size test has to come first: in a 128-byte inode i_extra_isize would already lie in the next
// record. The high half counts from an inode size of 132 up.
bool inode_has_hi(const volume_checksums& cs, const uint8_t* raw) {
    return cs.inode_size >= I_CHECKSUM_HI + 2 && get_le16(raw + I_EXTRA_ISIZE) >= CHECKSUM_HI_EXTRA_END;
}

// Offset of the extent tail, or 0 when eh_max puts it outside the block.
size_t extent_tail_offset(const volume_checksums& cs, const uint8_t* block) {
    // With 4096-byte blocks eh_max is 340, giving 12 + 340 * 12 = 4092, and the four tail bytes
    // just fit. A limit of 341 gives 4104 and so 0, which cannot be mistaken for a real offset
    // because the header alone takes 12 bytes.
    const size_t off = EXTENT_HEADER + EXTENT_ENTRY * get_le16(block + 4);
    return off + 4 <= cs.block_size ? off : 0;
}

// The 12-byte tail is left out entirely, so writing the checksum into it does not disturb the
// hashed bytes.
uint32_t leaf_crc(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation, const uint8_t* block) {
    return crc32c(inode_seed(cs, inode_nr, generation), block, cs.block_size - DIR_TAIL_SIZE);
}

// The index tail's offset, or 0 when the node has no room for it.
size_t dx_tail_offset(const volume_checksums& cs, const uint8_t* block, uint32_t count_offset) {
    // The first 16-bit word at count_offset is the limit and the second the count. The tail
    // follows the limit, not the entries in use: in a 4096-byte root a limit of 507 puts it at 32
    // + 507 * 8 = 4088, the last possible place.
    const size_t tail = count_offset + DX_ENTRY * get_le16(block + count_offset);
    return tail + DX_TAIL <= cs.block_size ? tail : 0;
}
uint32_t dx_crc(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation, const uint8_t* block,
                uint32_t count_offset, size_t tail) {
    // Only the entries in use are hashed, so leftovers between count and limit do not affect the
    // result. The count and limit themselves lie inside the first entry's eight bytes and are
    // covered.
    const size_t size = count_offset + DX_ENTRY * get_le16(block + count_offset + 2);
    uint32_t crc = crc32c(inode_seed(cs, inode_nr, generation), block, size);
    crc = crc32c(crc, block + tail, 4);  // dt_reserved
    return crc32c(crc, ZEROS, 4);         // the checksum field, as zero
}

// The block number goes in first as eight little-endian bytes, so a block copied to another place
// needs signing again with its new number.
uint32_t xattr_crc(const volume_checksums& cs, uint64_t block_nr, const uint8_t* block) {
    uint8_t nr[8];
    put_le32(nr, static_cast<uint32_t>(block_nr));
    put_le32(nr + 4, static_cast<uint32_t>(block_nr >> 32));
    uint32_t crc = crc32c(cs.seed, nr, 8);
    crc = crc32c(crc, block, XATTR_CHECKSUM);
    crc = crc32c(crc, ZEROS, 4);
    return crc32c(crc, block + XATTR_CHECKSUM + 4, cs.block_size - XATTR_CHECKSUM - 4);
}

bool bitmap_ok(const volume_checksums& cs, const uint8_t* desc, size_t lo, size_t hi, const uint8_t* bitmap,
               size_t size) {
    if (cs.kind != checksum_kind::metadata) return true;
    // The crc starts from the seed alone, with no group number; the descriptor's own checksum
    // covers the group number.
    uint32_t calculated = crc32c(cs.seed, bitmap, size);
    uint32_t provided = get_le16(desc + lo);
    // A 32-byte descriptor stores just 16 bits, so the calculated value is cut to match. The high
    // half is used when the descriptor reaches its last byte, for example from 0x3A bytes up for
    // the block bitmap.
    if (cs.desc_size >= hi + 2)
        provided |= static_cast<uint32_t>(get_le16(desc + hi)) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}
// Changes the descriptor, and these fields are part of what group_desc_checksum hashes, so
// sign_group_desc has to run afterwards or the descriptor will fail its check.
void bitmap_sign(const volume_checksums& cs, uint8_t* desc, size_t lo, size_t hi, const uint8_t* bitmap,
                 size_t size) {
    if (cs.kind != checksum_kind::metadata) return;
    const uint32_t crc = crc32c(cs.seed, bitmap, size);
    put_le16(desc + lo, static_cast<uint16_t>(crc));
    if (cs.desc_size >= hi + 2) put_le16(desc + hi, static_cast<uint16_t>(crc >> 16));
}

}  // namespace

uint32_t crc32c_portable(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = c_tables().t;
    while (n >= 8) {
        // The running crc is folded into the first four bytes only. The first byte still has seven
        // bytes behind it and so uses t[7]; the eighth has none and uses t[0].
        const uint32_t lo = crc ^ get_le32(p);
        const uint32_t hi = get_le32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    // The ordinary one-byte step for the remaining 0 to 7 bytes.
    while (n > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
        --n;
    }
    return crc;
}

// Both paths give the same value. As nothing is inverted, hashing a and then b from the first
// result equals hashing them joined, and a zero length returns crc unchanged; the multi-part
// checksums here rely on both.
uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t len) {
#ifdef XTLS_HAVE_CRC32_INSN
    if (have_crc32_insn()) return crc32c_insn(crc, data, len);
#endif
    return crc32c_portable(crc, data, len);
}

// Chains like crc32c: the result of one call is the start of the next. The table is filled on the
// first call.
uint16_t crc16(uint16_t crc, const uint8_t* data, size_t len) {
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) t[i] = crc16_table_entry(i);
        return t;
    }();
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

volume_checksums checksums_of_super(const uint8_t* sb) {
    volume_checksums cs;
    const uint32_t incompat = get_le32(sb + SB_INCOMPAT);
    const uint32_t ro_compat = get_le32(sb + SB_RO_COMPAT);
    std::copy(sb + SB_UUID, sb + SB_UUID + 16, cs.uuid.begin());
    const uint32_t log = get_le32(sb + SB_LOG_BLOCK_SIZE);
    // Bounds the shift: a value of 2 gives 4096 and 6 gives 65536, while anything larger falls
    // back to 1024.
    cs.block_size = log <= 6 ? 1024u << log : 1024;
    const uint32_t inode_size = get_le16(sb + SB_INODE_SIZE);
    // The stored inode size is used only when the word at offset 76 is nonzero and the size is at
    // least 128; otherwise the record is taken as 128 bytes.
    cs.inode_size = get_le32(sb + 76) == 0 || inode_size < GOOD_OLD_INODE ? GOOD_OLD_INODE : inode_size;
    const uint32_t desc_size = get_le16(sb + SB_DESC_SIZE);
    // Both conditions are needed: without the 64-bit feature the size field is ignored, and a
    // value of 32 or less also means 32.
    cs.desc_size = (incompat & INCOMPAT_64BIT_DESC) && desc_size > 32 ? desc_size : 32;
    // metadata_csum wins when both feature bits are set. For gdt_csum the seed stays 0, as the
    // crc16 path starts from the uuid instead.
    if (ro_compat & RO_METADATA_CSUM) {
        cs.kind = checksum_kind::metadata;
        cs.seed = (incompat & INCOMPAT_CSUM_SEED) ? get_le32(sb + SB_CHECKSUM_SEED)
                                                  : crc32c(~0u, cs.uuid.data(), cs.uuid.size());
    } else if (ro_compat & RO_GDT_CSUM) {
        cs.kind = checksum_kind::gdt_csum;
    }
    return cs;
}

bool super_checksum_ok(const volume_checksums& cs, const uint8_t* sb) {
    // Starts from ~0 rather than cs.seed, and covers the first 1020 bytes, so every other
    // superblock field has to be final before sign_super.
    return cs.kind != checksum_kind::metadata || get_le32(sb + SB_CHECKSUM) == crc32c(~0u, sb, SB_CHECKSUM);
}
void sign_super(const volume_checksums& cs, uint8_t* sb) {
    if (cs.kind == checksum_kind::metadata) put_le32(sb + SB_CHECKSUM, crc32c(~0u, sb, SB_CHECKSUM));
}

// The two kinds treat the stored field differently: crc32c hashes two zero bytes in its place,
// crc16 skips it. In a 32-byte descriptor the part after the field is empty (32 - 30 - 2 = 0); in
// a 64-byte one it is 32 bytes. Kind none would fall into the crc16 path, so the check and signing
// routines test for it first.
uint16_t group_desc_checksum(const volume_checksums& cs, uint32_t group, const uint8_t* desc) {
    uint8_t nr[4];
    put_le32(nr, group);
    if (cs.kind == checksum_kind::metadata) {
        uint32_t crc = crc32c(cs.seed, nr, 4);
        crc = crc32c(crc, desc, BG_CHECKSUM);
        crc = crc32c(crc, ZEROS, 2);
        crc = crc32c(crc, desc + BG_CHECKSUM + 2, cs.desc_size - BG_CHECKSUM - 2);
        return static_cast<uint16_t>(crc);
    }
    uint16_t crc = crc16(0xFFFF, cs.uuid.data(), cs.uuid.size());
    crc = crc16(crc, nr, 4);
    crc = crc16(crc, desc, BG_CHECKSUM);
    return crc16(crc, desc + BG_CHECKSUM + 2, cs.desc_size - BG_CHECKSUM - 2);
}
bool group_desc_checksum_ok(const volume_checksums& cs, uint32_t group, const uint8_t* desc) {
    return cs.kind == checksum_kind::none || get_le16(desc + BG_CHECKSUM) == group_desc_checksum(cs, group, desc);
}
void sign_group_desc(const volume_checksums& cs, uint32_t group, uint8_t* desc) {
    if (cs.kind != checksum_kind::none) put_le16(desc + BG_CHECKSUM, group_desc_checksum(cs, group, desc));
}

// Whether 16 or 32 bits are compared is decided by the inode's own i_extra_isize, not by the
// volume alone.
bool inode_checksum_ok(const volume_checksums& cs, uint32_t inode_nr, const uint8_t* raw) {
    if (cs.kind != checksum_kind::metadata) return true;
    const bool has_hi = inode_has_hi(cs, raw);
    uint32_t calculated = inode_crc(cs, inode_nr, raw, has_hi);
    uint32_t provided = get_le16(raw + I_CHECKSUM_LO);
    if (has_hi)
        provided |= static_cast<uint32_t>(get_le16(raw + I_CHECKSUM_HI)) << 16;
    else
        calculated &= 0xFFFF;
    if (provided == calculated) return true;
    // Reached only after a mismatch, so an inode that matches never pays for the scan. The first
    // 128 bytes decide; the extra part is not looked at.
    return std::all_of(raw, raw + GOOD_OLD_INODE, [](uint8_t b) { return b == 0; });
}
void sign_inode(const volume_checksums& cs, uint32_t inode_nr, uint8_t* raw) {
    if (cs.kind != checksum_kind::metadata) return;
    // Read from the record being signed, so i_extra_isize and i_generation have to be set before
    // this call. Old checksum values do not matter, since inode_crc counts them as zero.
    const bool has_hi = inode_has_hi(cs, raw);
    const uint32_t crc = inode_crc(cs, inode_nr, raw, has_hi);
    put_le16(raw + I_CHECKSUM_LO, static_cast<uint16_t>(crc));
    if (has_hi) put_le16(raw + I_CHECKSUM_HI, static_cast<uint16_t>(crc >> 16));
}

bool extent_block_checksum_ok(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                              const uint8_t* block) {
    if (cs.kind != checksum_kind::metadata) return true;
    const size_t tail = extent_tail_offset(cs, block);
    // The crc covers all eh_max slots, not just those in use, so a change in an unused slot also
    // calls for a new signature.
    return tail != 0 && get_le32(block + tail) == crc32c(inode_seed(cs, inode_nr, generation), block, tail);
}
void sign_extent_block(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation, uint8_t* block) {
    if (cs.kind != checksum_kind::metadata) return;
    const size_t tail = extent_tail_offset(cs, block);
    // With no room for a tail the block is left as it was, and the caller is not told.
    if (tail != 0) put_le32(block + tail, crc32c(inode_seed(cs, inode_nr, generation), block, tail));
}

bool dir_leaf_has_tail(const volume_checksums& cs, const uint8_t* block) {
    // The entries must lead exactly to the tail: an index root converted
    // from a leaf keeps the old tail's bytes in its own reserved field.
    const size_t top = cs.block_size - DIR_TAIL_SIZE;
    // In a 1024-byte block top is 1012: entries of 12, 12 and 988 bytes land on it and pass. In an
    // index root the second entry spans 1012 bytes, the walk ends at 1024 and the block is not
    // taken for a leaf.
    size_t at = 0;
    while (at < top) {
        const uint32_t rec_len = get_le16(block + at + 4);
        // A length of zero would never advance, so it has to be refused here. Multiples of four
        // also keep the next length field inside the block.
        if (rec_len < 8 || rec_len % 4 != 0) return false;
        at += rec_len;
    }
    if (at != top) return false;
    const uint8_t* t = block + top;
    // The tail is disguised as an unused entry: inode 0, length 12, no name, and the special file
    // type as its mark.
    return get_le32(t) == 0 && get_le16(t + 4) == DIR_TAIL_SIZE && t[6] == 0 && t[7] == DIR_TAIL_FILE_TYPE;
}

// Recognises the two index shapes by their disguise as directory entries: a node is one empty
// entry spanning the block, a root begins with a 12-byte entry followed by one that claims the
// rest. The root's 8-byte info follows at 24, so its count and limit sit at 32.
uint32_t dx_count_offset(const volume_checksums& cs, const uint8_t* block) {
    uint32_t count_offset = 0;
    const uint32_t rec_len = get_le16(block + 4);
    if (rec_len == cs.block_size && get_le16(block + 6) == 0) {
        count_offset = 8;
    } else if (rec_len == 12) {
        const uint8_t* dotdot = block + 12;
        const uint8_t* info = dotdot + 12;
        if (get_le16(dotdot + 4) != cs.block_size - 12 || get_le32(info) != 0 || info[5] != 8) return 0;
        count_offset = 32;
    } else {
        return 0;
    }
    // For 4096-byte blocks this is 508 in a root and 511 in a node. Bounding the count here keeps
    // dx_crc inside the block.
    const auto max_entries = static_cast<uint32_t>((cs.block_size - count_offset) / DX_ENTRY);
    const uint8_t* c = block + count_offset;
    if (get_le16(c) > max_entries || get_le16(c + 2) > max_entries) return 0;
    // The bound above still allows a limit that fills the block completely, such as 508 in that
    // root, where no tail fits; this turns it away.
    return dx_tail_offset(cs, block, count_offset) != 0 ? count_offset : 0;
}

bool dir_block_checksum_ok(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation,
                           const uint8_t* block) {
    if (cs.kind != checksum_kind::metadata) return true;
    // The leaf test goes first; the index layout is tried only when the entries do not lead to a
    // tail.
    if (dir_leaf_has_tail(cs, block))
        return get_le32(block + cs.block_size - 4) == leaf_crc(cs, inode_nr, generation, block);
    const uint32_t count_offset = dx_count_offset(cs, block);
    if (count_offset == 0) return false;
    const size_t tail = dx_tail_offset(cs, block, count_offset);
    return get_le32(block + tail + 4) == dx_crc(cs, inode_nr, generation, block, count_offset, tail);
}
bool sign_dir_block(const volume_checksums& cs, uint32_t inode_nr, uint32_t generation, uint8_t* block) {
    if (cs.kind != checksum_kind::metadata) return true;
    if (dir_leaf_has_tail(cs, block)) {
        put_le32(block + cs.block_size - 4, leaf_crc(cs, inode_nr, generation, block));
        return true;
    }
    const uint32_t count_offset = dx_count_offset(cs, block);
    if (count_offset == 0) return false;
    const size_t tail = dx_tail_offset(cs, block, count_offset);
    // The tail's first word is reserved and hashed as found; the checksum goes into the second,
    // which dx_crc counts as zero.
    put_le32(block + tail + 4, dx_crc(cs, inode_nr, generation, block, count_offset, tail));
    return true;
}

bool xattr_block_checksum_ok(const volume_checksums& cs, uint64_t block_nr, const uint8_t* block) {
    return cs.kind != checksum_kind::metadata || get_le32(block + XATTR_CHECKSUM) == xattr_crc(cs, block_nr, block);
}
void sign_xattr_block(const volume_checksums& cs, uint64_t block_nr, uint8_t* block) {
    // block_nr has to be the place the block will be written to, since it is part of the crc.
    if (cs.kind == checksum_kind::metadata) put_le32(block + XATTR_CHECKSUM, xattr_crc(cs, block_nr, block));
}

bool block_bitmap_checksum_ok(const volume_checksums& cs, const uint8_t* desc, const uint8_t* bitmap,
                              size_t size) {
    return bitmap_ok(cs, desc, BG_BLOCK_BITMAP_CSUM_LO, BG_BLOCK_BITMAP_CSUM_HI, bitmap, size);
}
bool inode_bitmap_checksum_ok(const volume_checksums& cs, const uint8_t* desc, const uint8_t* bitmap,
                              size_t size) {
    return bitmap_ok(cs, desc, BG_INODE_BITMAP_CSUM_LO, BG_INODE_BITMAP_CSUM_HI, bitmap, size);
}
void sign_block_bitmap(const volume_checksums& cs, uint8_t* desc, const uint8_t* bitmap, size_t size) {
    bitmap_sign(cs, desc, BG_BLOCK_BITMAP_CSUM_LO, BG_BLOCK_BITMAP_CSUM_HI, bitmap, size);
}
void sign_inode_bitmap(const volume_checksums& cs, uint8_t* desc, const uint8_t* bitmap, size_t size) {
    bitmap_sign(cs, desc, BG_INODE_BITMAP_CSUM_LO, BG_INODE_BITMAP_CSUM_HI, bitmap, size);
}

}  // namespace xtls
