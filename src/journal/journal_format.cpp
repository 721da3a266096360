/*
 * Converts the journal superblock between its disk bytes and a struct, judges whether the journal
 * can be used, and computes the checksums of the log's blocks. Decoding does no checking, so its
 * result has to pass journal_super_problem before the sizes and positions in it are relied on.
 * Checksums that lie inside the block they cover are computed with their own field taken as zeros,
 * in the same way for signing and for verifying.
 */
#include "journal/journal_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ext2/checksums.h"

namespace xtls {

namespace {

constexpr uint32_t SUPER_CHECKSUM_AT = 0xFC;
constexpr uint32_t COMMIT_CHECKSUM_AT = 16;  // h_chksum[0]

// crc32c of the block with the four bytes at `at` taken as zeros.
uint32_t crc32c_without(uint32_t seed, const uint8_t* block, uint32_t size, uint32_t at) {
    // Chaining the three parts gives the same sum as one pass over a copy with the field zeroed,
    // without touching the block. For a 4096-byte block and at 16 the parts are 16, 4 and 4076
    // bytes.
    static constexpr uint8_t zeros[4] = {};
    uint32_t crc = crc32c(seed, block, at);
    crc = crc32c(crc, zeros, 4);
    return crc32c(crc, block + at + 4, size - at - 4);
}

}  // namespace

journal_super decode_journal_super(const uint8_t* raw) {
    journal_super js;
    // The full record is kept so that encode_journal_super can write back the fields not decoded
    // here unchanged.
    std::copy(raw, raw + JOURNAL_SUPER_SIZE, js.raw.begin());
    js.blocktype = get_be32(raw + 4);
    js.block_size = get_be32(raw + 12);
    js.maxlen = get_be32(raw + 16);
    js.first = get_be32(raw + 20);
    js.sequence = get_be32(raw + 24);
    js.start = get_be32(raw + 28);
    if (js.blocktype == JOURNAL_SUPER_V2) {  // version 1 ends at s_errno
        js.feature_compat = get_be32(raw + 36);
        js.feature_incompat = get_be32(raw + 40);
        js.feature_ro_compat = get_be32(raw + 44);
        std::copy(raw + 48, raw + 64, js.uuid.begin());
        js.nr_users = get_be32(raw + 64);
        js.checksum_type = raw[80];
        js.fc_blocks = get_be32(raw + 84);
        // With fast commits, a stored 0 stands for the default of 256 blocks. Without the feature
        // the stored number is ignored, so that log_end equals maxlen.
        if ((js.feature_incompat & JINCOMPAT_FAST_COMMIT) && js.fc_blocks == 0) js.fc_blocks = JOURNAL_DEFAULT_FC_BLOCKS;
        if (!(js.feature_incompat & JINCOMPAT_FAST_COMMIT)) js.fc_blocks = 0;
    }
    return js;
}

void encode_journal_super(journal_super& js) {
    uint8_t* raw = js.raw.data();
    put_be32(raw + 24, js.sequence);
    put_be32(raw + 28, js.start);
    if (js.blocktype == JOURNAL_SUPER_V2) {
        put_be32(raw + 36, js.feature_compat);
        put_be32(raw + 40, js.feature_incompat);
        raw[80] = js.checksum_type;
    }
    // Signed last, because the sum covers the fields just stored. A version 1 superblock decodes
    // with no features and so is left unsigned.
    if (csum_v2or3(js)) put_be32(raw + SUPER_CHECKSUM_AT, crc32c_without(~0u, raw, JOURNAL_SUPER_SIZE, SUPER_CHECKSUM_AT));
}

std::string journal_super_problem(const journal_super& js, uint32_t fs_block_size, uint64_t journal_blocks) {
    if (get_be32(js.raw.data()) != JOURNAL_MAGIC) return "no journal superblock (bad magic number)";
    if (js.blocktype != JOURNAL_SUPER_V1 && js.blocktype != JOURNAL_SUPER_V2)
        return "journal superblock of unknown type " + std::to_string(js.blocktype);
    // Only the unknown bits are reported: features 0x42 give "incompat 0x40", since 0x2 is known.
    if (js.feature_incompat & ~JINCOMPAT_KNOWN)
        return "journal uses features xtls does not understand (incompat 0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", js.feature_incompat & ~JINCOMPAT_KNOWN);
            return std::string(hex);
        }() + ")";
    if (js.nr_users > 1) return "journal shared by " + std::to_string(js.nr_users) + " volumes";
    if ((js.feature_incompat & JINCOMPAT_CSUM_V2) && (js.feature_incompat & JINCOMPAT_CSUM_V3))
        return "journal claims two checksum versions";
    if (csum_v2or3(js)) {
        if ((js.feature_compat & JCOMPAT_CHECKSUM) || js.checksum_type != CRC32C_CHECKSUM)
            return "journal superblock names a wrong checksum kind";
        if (get_be32(js.raw.data() + SUPER_CHECKSUM_AT) !=
            crc32c_without(~0u, js.raw.data(), JOURNAL_SUPER_SIZE, SUPER_CHECKSUM_AT))
            return "journal superblock checksum does not match";
    }
    if (js.block_size != fs_block_size) return "journal block size differs from the volume's";
    if (js.maxlen > journal_blocks) return "journal longer than its inode";
    // The size test must come first, or the unsigned subtraction would wrap for a small journal. A
    // maxlen of 1280 with 256 fast-commit blocks just passes, leaving 1024 for the log.
    if (js.maxlen < JOURNAL_MIN_BLOCKS || js.fc_blocks > js.maxlen - JOURNAL_MIN_BLOCKS)
        return "journal too small";
    // Block 0 holds the superblock, so the log cannot begin there.
    if (js.first == 0 || js.first >= log_end(js)) return "journal log start outside the journal";
    // A start of 0 means an empty log and is let through.
    if (js.start != 0 && (js.start < js.first || js.start >= log_end(js)))
        return "journal log start outside the journal";
    return {};
}

bool csum_v2or3(const journal_super& js) {
    return (js.feature_incompat & (JINCOMPAT_CSUM_V2 | JINCOMPAT_CSUM_V3)) != 0;
}

// Version 3 tags are 16 bytes whatever the 64BIT feature says. Otherwise the size is 8 bytes, plus
// 2 for CSUM_V2 and 4 for 64BIT: both together give 14, CSUM_V2 alone 10.
uint32_t tag_bytes(const journal_super& js) {
    if (js.feature_incompat & JINCOMPAT_CSUM_V3) return 16;
    uint32_t size = 12;
    if (js.feature_incompat & JINCOMPAT_CSUM_V2) size += 2;
    return (js.feature_incompat & JINCOMPAT_64BIT) ? size : size - 4;
}

uint32_t journal_seed(const journal_super& js) { return crc32c(~0u, js.uuid.data(), js.uuid.size()); }

// Exclusive end. The subtraction cannot wrap once journal_super_problem has passed the journal.
uint32_t log_end(const journal_super& js) { return js.maxlen - js.fc_blocks; }

uint32_t crc32_be(uint32_t crc, const uint8_t* data, size_t len) {
    // Built once, on the first call: entry i is the remainder after shifting byte i through eight
    // steps, highest bit first.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    // The sum is neither inverted at the start nor at the end, so a result can be passed back in
    // as crc to continue over the next block.
    for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

bool block_tail_ok(uint32_t seed, const uint8_t* block, uint32_t size) {
    // The tail is the last four bytes, at 4092 in a 4096-byte block.
    const uint32_t at = size - JOURNAL_TAIL_SIZE;
    return get_be32(block + at) == crc32c_without(seed, block, size, at);
}

void sign_block_tail(uint32_t seed, uint8_t* block, uint32_t size) {
    const uint32_t at = size - JOURNAL_TAIL_SIZE;
    put_be32(block + at, crc32c_without(seed, block, size, at));
}

bool commit_block_ok(uint32_t seed, const uint8_t* block, uint32_t size) {
    return get_be32(block + COMMIT_CHECKSUM_AT) == crc32c_without(seed, block, size, COMMIT_CHECKSUM_AT);
}

// Call it after the other fields of the block are filled in, since a later change would make
// commit_block_ok fail.
void sign_commit_block(uint32_t seed, uint8_t* block, uint32_t size) {
    put_be32(block + COMMIT_CHECKSUM_AT, crc32c_without(seed, block, size, COMMIT_CHECKSUM_AT));
}

uint32_t tag_checksum(uint32_t seed, uint32_t sequence, const uint8_t* block, uint32_t size) {
    // The transaction's number goes into the sum ahead of the contents, so the same block logged
    // under another sequence gets a different checksum. It is hashed in big-endian form, which
    // makes the result independent of the host's byte order.
    uint8_t be[4];
    put_be32(be, sequence);
    return crc32c(crc32c(seed, be, 4), block, size);
}

}  // namespace xtls
