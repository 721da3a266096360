// The name hashes of indexed directories, checked against debugfs dx_hash
// for every version, with the default seed and with a volume's own seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "dir/dir_hash.h"
#include "disk/le_bytes.h"
#include "ext2/records.h"
#include "image_fixture.h"

namespace xtls {
namespace {

using test::run_shell;
using test::temp_dir;

// Names of every length class: empty-ish, one hash block, exactly 16 and 32
// bytes (block edges of tea and half_md4), past 32, the longest; ASCII and
// bytes with the high bit set (where signed and unsigned chars differ).
std::vector<std::string> sample_names() {
    std::vector<std::string> names = {
        "a", "ab", "abc", "abcd", "hello", "f000", "README.txt",
        "0123456789abcdef",                  // 16
        "0123456789abcdef0",                 // 17
        "0123456789abcdef0123456789abcdef",  // 32
        "0123456789abcdef0123456789abcdef!", // 33
        "\xe9t\xe9", "a\xffz", "\x80\x81\x82\x83\x84", "na\xefve-caf\xe9-\xfc\xf1\xee\xe7\xf8\xf0\xe9-long-name-beyond-32",
    };
    names.push_back(std::string(255, 'x'));
    std::string mixed;
    for (int i = 0; i < 200; ++i) mixed += static_cast<char>(0x21 + (i * 37) % 0xDE);
    names.push_back(mixed);
    return names;
}

struct expected_hash {
    uint32_t major, minor;
};

// debugfs dx_hash for each name (version by number, seed as a UUID text).
std::vector<expected_hash> debugfs_hashes(int version, const std::string& seed,
                                          const std::vector<std::string>& names) {
    temp_dir tmp;
    std::string commands;
    for (const auto& name : names) {
        commands += "dx_hash -h " + std::to_string(version) + (seed.empty() ? "" : " -s " + seed) + " " + name + "\n";
    }
    {
        FILE* f = std::fopen(tmp.file("cmds").c_str(), "wb");
        std::fwrite(commands.data(), 1, commands.size(), f);
        std::fclose(f);
    }
    const std::string out = run_shell("debugfs -f '" + tmp.file("cmds") + "' /dev/null 2>/dev/null");
    std::vector<expected_hash> hashes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.rfind(" is 0x");
        if (at == std::string::npos) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line.c_str() + at, " is 0x%x (minor 0x%x)", &major, &minor) == 2) {
            hashes.push_back({major, minor});
        }
    }
    return hashes;
}

TEST(DirHash, EveryVersionMatchesDebugfsWithDefaultAndOwnSeed) {
    const auto names = sample_names();
    // The seed's 16 bytes as a UUID text and as the superblock's four words
    // (unlike the default seed in every word: tea uses only the first two).
    const std::string seed_text = "f00dcafe-1234-5678-9abc-def012345678";
    const uint8_t seed_bytes[16] = {0xf0, 0x0d, 0xca, 0xfe, 0x12, 0x34, 0x56, 0x78,
                                    0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};
    std::array<uint32_t, 4> seed{};
    for (int i = 0; i < 4; ++i) seed[i] = get_le32(seed_bytes + 4 * i);

    for (const std::string& seed_arg : {std::string(), seed_text}) {
        for (uint8_t version = DX_HASH_LEGACY; version <= DX_HASH_TEA_UNSIGNED; ++version) {
            const auto expected = debugfs_hashes(version, seed_arg, names);
            ASSERT_EQ(expected.size(), names.size()) << "version " << int(version);
            for (size_t i = 0; i < names.size(); ++i) {
                dx_hash got;
                ASSERT_TRUE(name_hash(version, names[i], seed_arg.empty() ? std::array<uint32_t, 4>{} : seed, got));
                EXPECT_EQ(got.major, expected[i].major)
                    << "version " << int(version) << " seed '" << seed_arg << "' name #" << i;
                EXPECT_EQ(got.minor, expected[i].minor)
                    << "version " << int(version) << " seed '" << seed_arg << "' name #" << i;
            }
        }
    }
}

TEST(DirHash, SignednessChangesOnlyHighBitNames) {
    for (uint8_t version : {DX_HASH_LEGACY, DX_HASH_HALF_MD4, DX_HASH_TEA}) {
        dx_hash s, u;
        ASSERT_TRUE(name_hash(version, "plain-ascii", {}, s));
        ASSERT_TRUE(name_hash(static_cast<uint8_t>(version + 3), "plain-ascii", {}, u));
        EXPECT_EQ(s.major, u.major);
        ASSERT_TRUE(name_hash(version, "caf\xe9", {}, s));
        ASSERT_TRUE(name_hash(static_cast<uint8_t>(version + 3), "caf\xe9", {}, u));
        EXPECT_NE(s.major, u.major);
    }
    dx_hash h;
    EXPECT_FALSE(name_hash(6, "x", {}, h));  // a version not known here
}

TEST(DirHash, SetupFollowsTheSuperblock) {
    ext2_super_block sb;
    put_le32(sb.raw.data() + 0xEC, 0x11111111);
    put_le32(sb.raw.data() + 0xF8, 0x44444444);
    sb.raw[0xFC] = DX_HASH_TEA;
    struct case_t {
        uint32_t flags;
        bool unsigned_chars;
        uint8_t root_version, effective;
    };
    const case_t cases[] = {
        {0, false, DX_HASH_HALF_MD4, DX_HASH_HALF_MD4},  // no flag: signed, as on x86
        {EXT2_FLAGS_SIGNED_HASH, false, DX_HASH_TEA, DX_HASH_TEA},
        {EXT2_FLAGS_UNSIGNED_HASH, true, DX_HASH_TEA, DX_HASH_TEA_UNSIGNED},
        {EXT2_FLAGS_UNSIGNED_HASH, true, DX_HASH_LEGACY, DX_HASH_LEGACY_UNSIGNED},
        {EXT2_FLAGS_UNSIGNED_HASH, true, DX_HASH_HALF_MD4_UNSIGNED, DX_HASH_HALF_MD4_UNSIGNED},
    };
    for (const auto& c : cases) {
        put_le32(sb.raw.data() + 0x160, c.flags);
        const dx_hash_setup setup = dx_hash_setup_of(sb);
        EXPECT_EQ(setup.seed[0], 0x11111111u);
        EXPECT_EQ(setup.seed[3], 0x44444444u);
        EXPECT_EQ(setup.default_version, DX_HASH_TEA);
        EXPECT_EQ(setup.unsigned_chars, c.unsigned_chars) << c.flags;
        EXPECT_EQ(effective_hash_version(setup, c.root_version), c.effective) << c.flags;
    }
}

}  // namespace
}  // namespace xtls
