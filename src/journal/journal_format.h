// The journal's on-disk records (all fields big-endian): the journal
// superblock, the block header every log block starts with, descriptor
// tags, revoke records and the commit block, with the checksums the
// journal's features ask for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace xtls {

constexpr uint32_t JOURNAL_MAGIC = 0xC03B3998;

// h_blocktype of a log block.
constexpr uint32_t JOURNAL_DESCRIPTOR = 1;
constexpr uint32_t JOURNAL_COMMIT = 2;
constexpr uint32_t JOURNAL_SUPER_V1 = 3;
constexpr uint32_t JOURNAL_SUPER_V2 = 4;
constexpr uint32_t JOURNAL_REVOKE = 5;

constexpr uint32_t JOURNAL_HEADER_SIZE = 12;
constexpr uint32_t JOURNAL_SUPER_SIZE = 1024;
constexpr uint32_t JOURNAL_TAIL_SIZE = 4;    // the checksum ending descriptor and revoke blocks
constexpr uint32_t JOURNAL_REVOKE_HEADER = 16;  // header and r_count
constexpr uint32_t JOURNAL_UUID_SIZE = 16;
constexpr uint32_t JOURNAL_MIN_BLOCKS = 1024;
constexpr uint32_t JOURNAL_DEFAULT_FC_BLOCKS = 256;

// Features.
constexpr uint32_t JCOMPAT_CHECKSUM = 0x1;    // crc32 of a transaction in its commit block
constexpr uint32_t JINCOMPAT_REVOKE = 0x1;
constexpr uint32_t JINCOMPAT_64BIT = 0x2;
constexpr uint32_t JINCOMPAT_ASYNC_COMMIT = 0x4;
constexpr uint32_t JINCOMPAT_CSUM_V2 = 0x8;
constexpr uint32_t JINCOMPAT_CSUM_V3 = 0x10;
constexpr uint32_t JINCOMPAT_FAST_COMMIT = 0x20;
constexpr uint32_t JINCOMPAT_KNOWN = JINCOMPAT_REVOKE | JINCOMPAT_64BIT | JINCOMPAT_ASYNC_COMMIT |
                                     JINCOMPAT_CSUM_V2 | JINCOMPAT_CSUM_V3 | JINCOMPAT_FAST_COMMIT;

// Tag flags.
constexpr uint32_t TAG_ESCAPE = 0x1;     // the block's first four bytes were the magic
constexpr uint32_t TAG_SAME_UUID = 0x2;  // no UUID follows the tag
constexpr uint32_t TAG_LAST = 0x8;

// Commit block checksum kinds (h_chksum_type) and the superblock's.
constexpr uint8_t COMMIT_CRC32 = 1;
constexpr uint8_t CRC32C_CHECKSUM = 4;

inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t get_be64(const uint8_t* p) {
    return (static_cast<uint64_t>(get_be32(p)) << 32) | get_be32(p + 4);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// Transaction ids wrap at 2^32: a is after b when the difference, as a
// signed number, is positive.
inline bool tid_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The journal superblock, as far as reading and writing the log need it.
struct journal_super {
    uint32_t blocktype = 0;
    uint32_t block_size = 0;  // s_blocksize
    uint32_t maxlen = 0;      // blocks of the journal
    uint32_t first = 0;       // first block of the log
    uint32_t sequence = 0;    // first transaction expected in the log
    uint32_t start = 0;       // block of that transaction; 0: the log is empty
    uint32_t feature_compat = 0;
    uint32_t feature_incompat = 0;
    uint32_t feature_ro_compat = 0;
    std::array<uint8_t, JOURNAL_UUID_SIZE> uuid{};
    uint32_t nr_users = 0;
    uint8_t checksum_type = 0;
    uint32_t fc_blocks = 0;   // fast-commit blocks at the end (with FAST_COMMIT)
    std::array<uint8_t, JOURNAL_SUPER_SIZE> raw{};
};

journal_super decode_journal_super(const uint8_t* raw);
// Puts sequence, start and the features back into raw and signs it.
void encode_journal_super(journal_super& js);

// The checks a journal must pass before its log is read (fs_block_size is
// the volume's, journal_blocks what the journal inode holds). Empty when
// it passes; otherwise why not, for a hint or a refusal.
std::string journal_super_problem(const journal_super& js, uint32_t fs_block_size, uint64_t journal_blocks);

bool csum_v2or3(const journal_super& js);
// Bytes of one descriptor tag (without the UUID that may follow it).
uint32_t tag_bytes(const journal_super& js);
// crc32c seed of the log's checksums: the UUID's checksum.
uint32_t journal_seed(const journal_super& js);
// The end of the log proper: the fast-commit area lies behind it.
uint32_t log_end(const journal_super& js);

// crc32 (big-endian, polynomial 0x04C11DB7) continued from crc: the
// transaction checksum of version-1 commit blocks.
uint32_t crc32_be(uint32_t crc, const uint8_t* data, size_t len);

// Descriptor and revoke blocks: crc32c of the block with its tail zeroed.
bool block_tail_ok(uint32_t seed, const uint8_t* block, uint32_t size);
void sign_block_tail(uint32_t seed, uint8_t* block, uint32_t size);
// Commit block: crc32c of the block with h_chksum[0] zeroed.
bool commit_block_ok(uint32_t seed, const uint8_t* block, uint32_t size);
void sign_commit_block(uint32_t seed, uint8_t* block, uint32_t size);
// A tag's checksum of its block's contents, as stored (v2 keeps 16 bits).
uint32_t tag_checksum(uint32_t seed, uint32_t sequence, const uint8_t* block, uint32_t size);

}  // namespace xtls
