// The journal's log read in memory: logs built block by block here, the
// overlay replay_log makes of them checked against what recovery must
// write home. The cases the debugfs- and kernel-made journals of the
// end-to-end tests cannot reach: transaction ids wrapping at 2^32, the
// version-1 crc32 of a transaction, 64-bit revoke records, a damaged
// descriptor before a newer commit, a log running into the wrong sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "journal/journal_format.h"
#include "journal/replay_log.h"

namespace xtls {
namespace {

// Writes journals into memory block by block, hands them to replay_log through a read callback and
// compares the resulting overlay with the copies that should survive. The writer's position, the
// decoded superblock and the commit time are shared by its methods, so calls lay blocks down in
// log order: descriptor, copies, any revoke, commit. A table of cases builds one log each, and a
// single test sets the starting sequence from the first block written, replays and compares. The
// last two tests cover an empty log and the superblock checks.
constexpr uint32_t BS = 1024;
constexpr uint32_t BLOCKS = 1024;
using block = std::vector<uint8_t>;

// A journal in memory and a writer of its log.
struct memory_journal {
    // Block 0 is the superblock and the log uses 1 to 1023. Blocks not yet written are zero and
    // carry no journal magic, so a replay finds the end of the log there.
    std::vector<block> blocks = std::vector<block>(BLOCKS, block(BS, 0));
    journal_super js;
    uint32_t at = 1;       // next log block
    // Rises by one with each commit, so a later commit never bears an older time.
    uint64_t time = 100;   // commit time of the next commit

    memory_journal(uint32_t incompat, uint32_t compat, uint32_t sequence) {
        block& raw = blocks[0];
        put_be32(raw.data(), JOURNAL_MAGIC);
        put_be32(raw.data() + 4, JOURNAL_SUPER_V2);
        put_be32(raw.data() + 12, BS);
        put_be32(raw.data() + 16, BLOCKS);
        put_be32(raw.data() + 20, 1);
        put_be32(raw.data() + 36, compat);
        put_be32(raw.data() + 40, incompat);
        // Gives the journal a nonzero UUID before the superblock is decoded.
        for (int k = 0; k < 16; ++k) raw[48 + k] = static_cast<uint8_t>(k + 1);
        put_be32(raw.data() + 64, 1);
        if (incompat & (JINCOMPAT_CSUM_V2 | JINCOMPAT_CSUM_V3)) raw[80] = CRC32C_CHECKSUM;
        js = decode_journal_super(raw.data());
        js.sequence = sequence;
        js.start = 1;
        // Must follow the two assignments above, so that the raw bytes agree with the decoded
        // fields. Tests that change js later do not encode it again, because replay_log is given
        // js itself.
        encode_journal_super(js);
        blocks[0].assign(js.raw.begin(), js.raw.end());
    }

    bool csum() const { return csum_v2or3(js); }
    uint32_t seed() const { return journal_seed(js); }
    // Hands out the current block and advances, wrapping to 1 because block 0 is the superblock.
    // From 1022 the calls return 1022, 1023, 1.
    uint32_t next() {
        const uint32_t here = at++;
        if (at >= BLOCKS) at = 1;
        return here;
    }

    // A descriptor of copies (target block -> fill byte), then the copies;
    // returns the log block of the descriptor. crc runs over what is written
    // for a version-1 commit checksum.
    uint32_t descriptor(uint32_t sequence, const std::vector<std::pair<uint64_t, uint8_t>>& copies, uint32_t& crc) {
        const uint32_t where = next();
        block& d = blocks[where];
        std::fill(d.begin(), d.end(), 0);
        put_be32(d.data(), JOURNAL_MAGIC);
        put_be32(d.data() + 4, JOURNAL_DESCRIPTOR);
        put_be32(d.data() + 8, sequence);
        uint32_t t = JOURNAL_HEADER_SIZE;
        std::vector<uint32_t> places;
        for (size_t k = 0; k < copies.size(); ++k) {
            // The copy's content is built here just for its checksum, since the tag precedes the
            // copy in the log; the same bytes are written to the log further down.
            block data(BS, copies[k].second);
            // The first tag lacks TAG_SAME_UUID and is followed by a UUID, which the later tags
            // omit. A single copy therefore has TAG_LAST alone.
            uint32_t flags = (k ? TAG_SAME_UUID : 0) | (k + 1 == copies.size() ? TAG_LAST : 0);
            const uint32_t sum = csum() ? tag_checksum(seed(), sequence, data.data(), BS) : 0;
            uint8_t* tag = d.data() + t;
            // A target is split into halves: 0x100000010 is stored as 0x10 here and 1 in the high
            // word.
            put_be32(tag, static_cast<uint32_t>(copies[k].first));
            if (js.feature_incompat & JINCOMPAT_CSUM_V3) {
                put_be32(tag + 4, flags);
                put_be32(tag + 8, static_cast<uint32_t>(copies[k].first >> 32));
                put_be32(tag + 12, sum);
            } else {
                // This tag format has room for only the low 16 bits of the checksum; the version-3
                // format above keeps all 32.
                put_be16(tag + 4, static_cast<uint16_t>(sum));
                put_be16(tag + 6, static_cast<uint16_t>(flags));
                if (js.feature_incompat & JINCOMPAT_64BIT) put_be32(tag + 8, static_cast<uint32_t>(copies[k].first >> 32));
            }
            // The step must match the space the first tag's UUID takes, or the reader would look
            // for the second tag in the wrong place.
            t += tag_bytes(js) + (k ? 0 : JOURNAL_UUID_SIZE);
        }
        // The signature covers the whole block, so it comes after the last tag, and the running
        // crc then includes the signed bytes.
        if (csum()) sign_block_tail(seed(), d.data(), BS);
        crc = crc32_be(crc, d.data(), BS);
        for (const auto& c : copies) {
            block& data = blocks[next()];
            std::fill(data.begin(), data.end(), c.second);
            crc = crc32_be(crc, data.data(), BS);
        }
        return where;
    }

    void revoke(uint32_t sequence, const std::vector<uint64_t>& targets) {
        // A revoke block does not enter the running crc, and no case here combines one with
        // JCOMPAT_CHECKSUM.
        block& r = blocks[next()];
        std::fill(r.begin(), r.end(), 0);
        put_be32(r.data(), JOURNAL_MAGIC);
        put_be32(r.data() + 4, JOURNAL_REVOKE);
        put_be32(r.data() + 8, sequence);
        const uint32_t size = (js.feature_incompat & JINCOMPAT_64BIT) ? 8 : 4;
        uint32_t t = JOURNAL_REVOKE_HEADER;
        for (uint64_t b : targets) {
            if (size == 8) put_be64(r.data() + t, b); else put_be32(r.data() + t, static_cast<uint32_t>(b));
            t += size;
        }
        // The count is in bytes and includes the header, so two 64-bit records give the header
        // size plus 16.
        put_be32(r.data() + 12, t);
        if (csum()) sign_block_tail(seed(), r.data(), BS);
    }

    void commit(uint32_t sequence, uint32_t crc) {
        block& c = blocks[next()];
        std::fill(c.begin(), c.end(), 0);
        put_be32(c.data(), JOURNAL_MAGIC);
        put_be32(c.data() + 4, JOURNAL_COMMIT);
        put_be32(c.data() + 8, sequence);
        // Without this feature the crc argument is ignored, so the other journals may pass in
        // whatever descriptor left there.
        if (js.feature_compat & JCOMPAT_CHECKSUM) {
            c[12] = COMMIT_CRC32;
            c[13] = 4;
            put_be32(c.data() + 16, crc);
        }
        put_be64(c.data() + 48, time++);
        // Signed last, because the checksum also covers the commit time.
        if (csum()) sign_commit_block(seed(), c.data(), BS);
    }

    // One whole transaction of copies.
    void transaction(uint32_t sequence, const std::vector<std::pair<uint64_t, uint8_t>>& copies) {
        // The version-1 crc starts from all ones and is carried through the descriptor and its
        // copies into the commit block.
        uint32_t crc = ~0u;
        descriptor(sequence, copies, crc);
        commit(sequence, crc);
    }

    log_replay replay() const {
        return replay_log(js, [this](uint32_t index, uint8_t* out) {
            // at() throws on a block number outside the journal instead of reading past the
            // vector.
            std::memcpy(out, blocks.at(index).data(), BS);
            return true;
        });
    }

    // Target block -> the fill byte of the copy the overlay names.
    std::map<uint64_t, uint8_t> shown(const log_replay& r) const {
        std::map<uint64_t, uint8_t> out;
        // One byte is enough to identify a copy, as descriptor fills each whole block with a
        // single value.
        for (const auto& [target, from] : r.overlay) out[target] = blocks.at(from.journal_block)[0];
        return out;
    }
};

struct replay_case {
    const char* label;
    uint32_t incompat, compat;
    // A plain function pointer, so the builders in the table cannot capture anything and work only
    // on the journal passed in.
    void (*build)(memory_journal&);
    uint32_t transactions;
    bool failed;
    std::map<uint64_t, uint8_t> shown;
};

const replay_case CASES[] = {
    {"transaction ids wrap at 2^32", JINCOMPAT_CSUM_V3, 0,
     [](memory_journal& j) {
         // Id 0 must count as newer than 0xFFFFFFFF: block 11 is in both transactions and has to
         // show 2.
         j.transaction(0xFFFFFFFF, {{10, 1}, {11, 1}});
         j.transaction(0, {{11, 2}});
     },
     2, false, {{10, 1}, {11, 2}}},
    {"the log ends where the next id is not met", JINCOMPAT_CSUM_V3, 0,
     [](memory_journal& j) {
         // After 7 the reader expects 8, so transaction 9 is taken for leftover log content and
         // block 10 keeps 1.
         j.transaction(7, {{10, 1}});
         j.transaction(9, {{10, 2}});
     },
     1, false, {{10, 1}}},
    {"version-1 crc32 right", 0, JCOMPAT_CHECKSUM,
     [](memory_journal& j) {
         j.transaction(7, {{10, 1}});
         j.transaction(8, {{12, 3}});
     },
     2, false, {{10, 1}, {12, 3}}},
    {"version-1 crc32 wrong ends the log before its transaction", 0, JCOMPAT_CHECKSUM,
     [](memory_journal& j) {
         j.transaction(7, {{10, 1}});
         // A single wrong bit in the crc drops transaction 8 without failing the replay, and block
         // 12 stays out of the overlay.
         uint32_t crc = ~0u;
         j.descriptor(8, {{12, 3}}, crc);
         j.commit(8, crc ^ 1);
     },
     1, false, {{10, 1}}},
    {"64-bit revoke records hide older copies, not newer", JINCOMPAT_64BIT | JINCOMPAT_REVOKE, 0,
     [](memory_journal& j) {
         // The revoke in transaction 8 hides 10 and 0x100000010 from transaction 7 but leaves 20.
         // Transaction 9 writes 10 after the revoke, so its 5 is shown.
         j.transaction(7, {{10, 1}, {0x100000010ull, 1}, {20, 1}});
         uint32_t crc = ~0u;
         j.revoke(8, {10, 0x100000010ull});
         j.descriptor(8, {{21, 4}}, crc);
         j.commit(8, crc);
         j.transaction(9, {{10, 5}});
     },
     3, false, {{10, 5}, {20, 1}, {21, 4}}},
    {"a revoke hides a copy of its own transaction", JINCOMPAT_CSUM_V2 | JINCOMPAT_REVOKE, 0,
     [](memory_journal& j) {
         uint32_t crc = ~0u;
         j.descriptor(7, {{10, 1}, {11, 1}}, crc);
         j.revoke(7, {10});
         j.commit(7, crc);
     },
     1, false, {{11, 1}}},
    {"a damaged descriptor before a newer commit: the log is damaged", JINCOMPAT_CSUM_V3, 0,
     [](memory_journal& j) {
         j.transaction(7, {{10, 1}});
         uint32_t crc = ~0u;
         const uint32_t d = j.descriptor(8, {{11, 2}}, crc);
         // Byte 900 lies past the tag and before the checksum tail, so only the checksum reveals
         // the change. The intact commit that follows rules out an interrupted last write, and the
         // whole log is rejected, transaction 7 included.
         j.blocks[d][900] ^= 1;
         j.commit(8, crc);
     },
     0, true, {}},
    {"a damaged commit of the last transaction ends the log", JINCOMPAT_CSUM_V3, 0,
     [](memory_journal& j) {
         j.transaction(7, {{10, 1}});
         j.transaction(8, {{10, 2}});
         // The block before the write position is the commit just written, here block 6. With
         // nothing after it, it counts as an unfinished transaction, so block 10 keeps 1.
         j.blocks[j.at - 1][700] ^= 1;
     },
     1, false, {{10, 1}}},
    {"a log that wraps to s_first", JINCOMPAT_CSUM_V3, 0,
     [](memory_journal& j) {
         // The writer's position and the log's start must move together. Transaction 7 takes 1022,
         // 1023, 1, 2 and 3, splitting its copies across the wrap.
         j.at = BLOCKS - 2;
         j.js.start = BLOCKS - 2;
         j.transaction(7, {{10, 1}, {11, 1}, {12, 1}});
         j.transaction(8, {{12, 2}});
     },
     2, false, {{10, 1}, {11, 1}, {12, 2}}},
};

TEST(JournalReplay, EachLogGivesTheOverlayRecoveryWrites) {
    for (const replay_case& c : CASES) {
        SCOPED_TRACE(c.label);
        memory_journal j(c.incompat, c.compat, 0);
        j.js.sequence = 0;
        c.build(j);
        // The first transaction built names the log's start.
        j.js.sequence = get_be32(j.blocks[j.js.start].data() + 8);
        const log_replay r = j.replay();
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.transactions, c.transactions);
        // A failed replay leaves the id at the start; otherwise it is one past the last
        // transaction. In the wrapping case 0xFFFFFFFF + 2 gives 1.
        EXPECT_EQ(r.end_transaction, c.failed ? j.js.sequence : j.js.sequence + c.transactions);
        EXPECT_EQ(j.shown(r), c.shown);
    }
}

TEST(JournalReplay, AnEmptyLogReplaysNothing) {
    memory_journal j(JINCOMPAT_CSUM_V3, 0, 5);
    j.transaction(5, {{10, 1}});
    // A start of 0 marks the log as empty, so the complete transaction lying in block 1 onwards
    // must be ignored.
    j.js.start = 0;
    const log_replay r = j.replay();
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.transactions, 0u);
    EXPECT_TRUE(r.overlay.empty());
}

TEST(JournalReplay, SuperblockChecksRefuseWhatCannotBeRead) {
    memory_journal good(JINCOMPAT_CSUM_V3, 0, 5);
    // The unspoiled superblock has to pass first, so that each refusal below comes from its one
    // change.
    EXPECT_EQ(journal_super_problem(good.js, BS, BLOCKS), "");
    struct bad_case {
        const char* label;
        void (*spoil)(journal_super&);
    };
    const bad_case bad[] = {
        {"bad magic", [](journal_super& js) { js.raw[0] = 0; }},
        {"unknown incompat bit", [](journal_super& js) { js.feature_incompat |= 0x100; }},
        {"checksum does not match", [](journal_super& js) { js.raw[300] ^= 1; }},
        {"block size", [](journal_super& js) { js.block_size = 4096; }},
        {"two users", [](journal_super& js) { js.nr_users = 2; }},
        {"start outside the log", [](journal_super& js) { js.start = BLOCKS; }},
        {"longer than its inode", [](journal_super& js) { js.maxlen = BLOCKS + 1; }},
    };
    for (const bad_case& b : bad) {
        // Each case spoils a fresh copy. Those that alter a decoded field leave the raw bytes and
        // their checksum intact, so the field itself must be what is refused.
        journal_super js = good.js;
        b.spoil(js);
        EXPECT_NE(journal_super_problem(js, BS, BLOCKS), "") << b.label;
    }
}

}  // namespace
}  // namespace xtls
