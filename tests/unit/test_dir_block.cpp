// The checked walk over directory blocks, on hand-built blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dir/dir_block.h"
#include "disk/le_bytes.h"

namespace xtls {
namespace {

constexpr uint32_t BS = 64;  // small blocks keep the images readable

struct entry_spec {
    uint32_t inode;
    uint16_t rec_len;
    std::string name;
    uint16_t name_len_field = 0xFFFF;  // default: name.size()
    uint8_t type = 0;
    uint16_t advance = 0;  // where the builder puts the next entry; default rec_len
};

// Blocks of BS bytes, each a list of entries laid one after the other.
std::vector<uint8_t> build(const std::vector<std::vector<entry_spec>>& blocks, bool file_type = false) {
    std::vector<uint8_t> data(blocks.size() * BS, 0);
    for (size_t b = 0; b < blocks.size(); ++b) {
        uint32_t at = static_cast<uint32_t>(b * BS);
        for (const auto& e : blocks[b]) {
            uint8_t* p = data.data() + at;
            put_le32(p, e.inode);
            put_le16(p + 4, e.rec_len);
            const uint16_t len = e.name_len_field == 0xFFFF ? static_cast<uint16_t>(e.name.size()) : e.name_len_field;
            if (file_type) {
                p[6] = static_cast<uint8_t>(len);
                p[7] = e.type;
            } else {
                put_le16(p + 6, len);
            }
            for (size_t k = 0; k < e.name.size() && at + 8 + k < data.size(); ++k) p[8 + k] = static_cast<uint8_t>(e.name[k]);
            at += e.advance ? e.advance : e.rec_len;
        }
    }
    return data;
}

std::string names(const dir_layout& layout, const std::vector<uint8_t>& data, bool used_only = true) {
    std::string out;
    walk_dir_entries(layout, data, [&](const dir_entry_view& e) {
        if (!used_only || e.in_use()) out += std::string(e.name) + "@" + std::to_string(e.offset) + " ";
        return true;
    });
    return out;
}

const dir_layout plain{BS, 100, false};

TEST(DirBlock, WalksBlockByBlockSkippingFreeEntriesAndBigGaps) {
    const auto data = build({
        {{2, 12, "."}, {2, 12, ".."}, {11, 40, "gap"}},        // big rec_len at the end
        {{0, 16, "gone"}, {12, 16, "kept"}, {13, 32, "last"}},  // free entry first
        {{0, BS, ""}},                                          // an empty block
        {{14, BS, "tail"}},
    });
    EXPECT_EQ(names(plain, data), ".@0 ..@12 gap@24 kept@80 last@96 tail@192 ");
    EXPECT_EQ(names(plain, data, false), ".@0 ..@12 gap@24 gone@64 kept@80 last@96 @128 tail@192 ");
}

TEST(DirBlock, PreviousIsTheEntryBeforeInTheSameBlock) {
    const auto data = build({{{2, 12, "."}, {2, 52, ".."}}, {{0, 16, "x"}, {12, 48, "y"}}});
    std::vector<std::optional<uint32_t>> previous;
    walk_dir_entries(plain, data, [&](const dir_entry_view& e) {
        previous.push_back(e.previous);
        return true;
    });
    const std::vector<std::optional<uint32_t>> expected{std::nullopt, 0u, std::nullopt, 64u};
    EXPECT_EQ(previous, expected);
}

TEST(DirBlock, DamageEndsOnlyItsOwnBlock) {
    struct case_t {
        const char* what;
        entry_spec bad;
        dir_damage damage;
    };
    const case_t cases[] = {
        {"zero rec_len", {11, 0, "bad", 0xFFFF, 0, 16}, dir_damage::zero_rec_len},
        {"unaligned", {11, 14, "bad", 0xFFFF, 0, 16}, dir_damage::unaligned_rec_len},
        {"shorter than name", {11, 12, "badname", 0xFFFF, 0, 16}, dir_damage::rec_len_too_short},
        {"past block end", {11, 64, "bad", 0xFFFF, 0, 16}, dir_damage::rec_len_past_block_end},
        {"inode too big", {101, 16, "bad"}, dir_damage::inode_out_of_range},
        {"16-bit name_len", {11, 16, "bad", 0x0203}, dir_damage::rec_len_too_short},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = build({{{2, 12, "."}, {2, 12, ".."}, c.bad, {15, 24, "hid"}}, {{14, BS, "next"}}});
        EXPECT_EQ(names(plain, data), ".@0 ..@12 next@64 ");
        dir_cursor cursor;
        dir_damage damage = dir_damage::none;
        uint32_t where = 0;
        while (next_dir_entry(plain, data, cursor, &damage, &where)) {}
        EXPECT_EQ(damage, c.damage);
        EXPECT_EQ(where, 24u);
    }
}

TEST(DirBlock, HeaderThatDoesNotFitAndShortLastBlock) {
    // An entry chain ending 4 bytes before the block's end leaves a piece
    // too small for a header; data ending inside a block bounds the entries.
    auto data = build({{{2, 12, "."}, {2, 48, ".."}}, {{12, 40, "a"}}});
    EXPECT_EQ(names(plain, data), ".@0 ..@12 a@64 ");
    data.resize(BS + 32);  // "a" now runs past the end of the data
    EXPECT_EQ(names(plain, data), ".@0 ..@12 ");
    const dir_layout no_blocks{0, 100, false};
    EXPECT_EQ(names(no_blocks, data), "");
}

TEST(DirBlock, FileTypeLayoutTakesEightBitNameLength) {
    const auto data = build({{{2, 12, ".", 0xFFFF, 2}, {12, 52, "file", 0xFFFF, 1}}}, true);
    const dir_layout typed{BS, 100, true};
    std::vector<std::pair<std::string, int>> seen;
    walk_dir_entries(typed, data, [&](const dir_entry_view& e) {
        seen.emplace_back(std::string(e.name), e.file_type);
        return true;
    });
    const std::vector<std::pair<std::string, int>> expected{{".", 2}, {"file", 1}};
    EXPECT_EQ(seen, expected);
    // Read without the feature, the type byte lands in name_len's high byte.
    EXPECT_EQ(names(plain, data), "");
}

TEST(DirBlock, NameStopsAtZeroByteAndVisitCanStop) {
    auto data = build({{{2, 12, "."}, {12, 52, "ab"}}});
    data[12 + 6] = 5;  // name_len 5 over "ab\0\0\0"
    int visits = 0;
    std::string name;
    walk_dir_entries(plain, data, [&](const dir_entry_view& e) {
        ++visits;
        name = std::string(e.name);
        return e.name != ".";  // stops at the first entry
    });
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(name, ".");
    EXPECT_EQ(names(plain, data), ".@0 ab@12 ");
}

}  // namespace
}  // namespace xtls
