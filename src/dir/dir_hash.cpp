/*
 * Turns a file name into the major and minor hash that place it in an indexed directory's index. A
 * caller reads the volume's seed and char signedness with dx_hash_setup_of, passes an index root's
 * version through effective_hash_version, and hands the result to name_hash. That starts from the
 * seed and, for half MD4 and TEA, packs the name chunk by chunk into words and mixes each chunk
 * into the running state; the legacy hash ignores the seed. The results must match what is on disk
 * bit for bit.
 */
#include "dir/dir_hash.h"

#include <algorithm>

#include "disk/le_bytes.h"
#include "ext2/records.h"

namespace xtls {

namespace {

// Superblock offsets of the fields the hashes need.
constexpr uint32_t S_HASH_SEED = 0xEC;          // 4 x u32
constexpr uint32_t S_DEF_HASH_VERSION = 0xFC;   // u8
constexpr uint32_t S_FLAGS = 0x160;             // u32

constexpr std::array<uint32_t, 4> DEFAULT_SEED = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The hash of the end of an index: a name must never hash to it.
constexpr uint32_t END_OF_INDEX_HASH = 0x7fffffffu << 1;

// s must be 1 to 31: with 0 the right shift would be by 32, which C++ leaves undefined.
uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// A name byte as a number, sign-extended when chars are signed.
uint32_t char_value(char c, bool unsigned_chars) {
    // Byte 0xE9 becomes 0x000000E9 here but 0xFFFFFFE9 below; bytes under 0x80 give the same
    // number either way, so plain ASCII names hash alike in both variants.
    if (unsigned_chars) return static_cast<uint8_t>(c);
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

uint32_t legacy_hash(std::string_view name, bool unsigned_chars) {
    uint32_t hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
    for (char c : name) {
        uint32_t hash = hash1 + (hash0 ^ (char_value(c, unsigned_chars) * 7152373u));
        // Folds a value with the top bit set: 0x80000005 becomes 6. 0xFFFFFFFF still keeps its top
        // bit, which the final shift drops.
        if (hash & 0x80000000u) hash -= 0x7fffffffu;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

// Packs up to 4 * words bytes of name into words, big end first, padded with
// a pattern of the remaining length (so that names differing only in
// trailing bytes of length still differ).
void pack_words(std::string_view name, uint32_t* words, int count, bool unsigned_chars) {
    // The pattern comes from the whole remaining length, not the part
    // packed here.
    uint32_t pad = static_cast<uint32_t>(name.size()) | (static_cast<uint32_t>(name.size()) << 8);
    // The length fills all four bytes: 5 gives 0x05050505.
    pad |= pad << 16;
    const size_t len = std::min<size_t>(name.size(), static_cast<size_t>(count) * 4);
    uint32_t value = pad;
    int left = count;
    for (size_t i = 0; i < len; ++i) {
        // An unfinished word keeps pad bytes on top: "ab" gives 0x02020261, then 0x02026162. The
        // byte is added, not ORed, so a sign-extended one also borrows from the bytes above it.
        value = char_value(name[i], unsigned_chars) + (value << 8);
        if (i % 4 == 3) {
            *words++ = value;
            value = pad;
            --left;
        }
    }
    // Writes the unfinished word, or a plain pad word when the name ended on a word boundary;
    // nothing when all count words are already filled.
    if (--left >= 0) *words++ = value;
    while (--left >= 0) *words++ = pad;
}

uint32_t f_select(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The two terms never share a set bit, so the addition carries nothing and equals an OR.
uint32_t g_majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); }
uint32_t h_parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

// Three rounds of MD4 (half the usual work), eight words at a time.
void half_md4_transform(std::array<uint32_t, 4>& buf, const uint32_t in[8]) {
    // The leading 0 makes these octal; they are MD4's round constants 0x5A827999 and 0x6ED9EBA1.
    constexpr uint32_t K2 = 013240474631u, K3 = 015666365641u;
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    auto round = [](auto f, uint32_t& w, uint32_t x, uint32_t y, uint32_t z, uint32_t in_word, int s) {
        w = rotl(w + f(x, y, z) + in_word, s);
    };
    static constexpr int order1[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    static constexpr int order2[8] = {1, 3, 5, 7, 0, 2, 4, 6};
    static constexpr int order3[8] = {3, 7, 2, 6, 1, 5, 0, 4};
    static constexpr int shift1[4] = {3, 7, 11, 19};
    static constexpr int shift2[4] = {3, 5, 9, 13};
    static constexpr int shift3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 8; i += 4) {
        round(f_select, a, b, c, d, in[order1[i]], shift1[0]);
        round(f_select, d, a, b, c, in[order1[i + 1]], shift1[1]);
        round(f_select, c, d, a, b, in[order1[i + 2]], shift1[2]);
        round(f_select, b, c, d, a, in[order1[i + 3]], shift1[3]);
    }
    for (int i = 0; i < 8; i += 4) {
        round(g_majority, a, b, c, d, in[order2[i]] + K2, shift2[0]);
        round(g_majority, d, a, b, c, in[order2[i + 1]] + K2, shift2[1]);
        round(g_majority, c, d, a, b, in[order2[i + 2]] + K2, shift2[2]);
        round(g_majority, b, c, d, a, in[order2[i + 3]] + K2, shift2[3]);
    }
    for (int i = 0; i < 8; i += 4) {
        round(h_parity, a, b, c, d, in[order3[i]] + K3, shift3[0]);
        round(h_parity, d, a, b, c, in[order3[i + 1]] + K3, shift3[1]);
        round(h_parity, c, d, a, b, in[order3[i + 2]] + K3, shift3[2]);
        round(h_parity, b, c, d, a, in[order3[i + 3]] + K3, shift3[3]);
    }
    // Adding to the old state, not replacing it, chains each chunk to those before it.
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

// The chunk serves as the key, and only buf[0] and buf[1] are read or changed.
void tea_transform(std::array<uint32_t, 4>& buf, const uint32_t in[4]) {
    constexpr uint32_t DELTA = 0x9E3779B9;
    uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
    for (int n = 0; n < 16; ++n) {
        sum += DELTA;
        b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
        b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
    }
    buf[0] += b0;
    buf[1] += b1;
}

}  // namespace

dx_hash_setup dx_hash_setup_of(const ext2_super_block& super) {
    dx_hash_setup setup;
    for (uint32_t i = 0; i < 4; ++i) setup.seed[i] = get_le32(super.raw.data() + S_HASH_SEED + 4 * i);
    setup.default_version = super.raw[S_DEF_HASH_VERSION];
    // Neither flag: the volume predates them; its hashes were made on x86,
    // where chars are signed.
    setup.unsigned_chars = (get_le32(super.raw.data() + S_FLAGS) & EXT2_FLAGS_UNSIGNED_HASH) != 0;
    return setup;
}

uint8_t effective_hash_version(const dx_hash_setup& setup, uint8_t root_version) {
    // Half MD4, 1, becomes 4. Versions above 2 pass through unchanged, and name_hash turns down
    // those it does not know.
    if (setup.unsigned_chars && root_version <= DX_HASH_TEA) return static_cast<uint8_t>(root_version + 3);
    return root_version;
}

bool name_hash(uint8_t version, std::string_view name, const std::array<uint32_t, 4>& seed,
               dx_hash& result) {
    std::array<uint32_t, 4> buf = DEFAULT_SEED;
    if (std::any_of(seed.begin(), seed.end(), [](uint32_t w) { return w != 0; })) buf = seed;
    const bool unsigned_chars = version >= DX_HASH_LEGACY_UNSIGNED;
    uint32_t major = 0, minor = 0;
    switch (version) {
        case DX_HASH_LEGACY:
        case DX_HASH_LEGACY_UNSIGNED:
            major = legacy_hash(name, unsigned_chars);
            break;
        case DX_HASH_HALF_MD4:
        case DX_HASH_HALF_MD4_UNSIGNED: {
            uint32_t in[8];
            // A 40-byte name takes two passes, of 32 and 8 bytes, the second padded with 8, the
            // length still left. An empty name leaves the starting state as it is.
            for (std::string_view rest = name; !rest.empty(); rest.remove_prefix(std::min<size_t>(32, rest.size()))) {
                pack_words(rest, in, 8, unsigned_chars);
                half_md4_transform(buf, in);
            }
            major = buf[1];
            minor = buf[2];
            break;
        }
        case DX_HASH_TEA:
        case DX_HASH_TEA_UNSIGNED: {
            uint32_t in[4];
            for (std::string_view rest = name; !rest.empty(); rest.remove_prefix(std::min<size_t>(16, rest.size()))) {
                pack_words(rest, in, 4, unsigned_chars);
                tea_transform(buf, in);
            }
            major = buf[0];
            minor = buf[1];
            break;
        }
        default:
            return false;
    }
    major &= ~1u;
    // 0xFFFFFFFE becomes 0xFFFFFFFC, the next lower value with a clear low bit.
    if (major == END_OF_INDEX_HASH) major = (0x7fffffffu - 1) << 1;
    result = {major, minor};
    return true;
}

}  // namespace xtls
