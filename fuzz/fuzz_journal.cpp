// Fuzz target: the journal reader on damaged journals: the superblock
// checks, then the scan, revoke and replay passes over the log.
//
// Input: 1 header byte, then the journal from its superblock on, in blocks
// of 1024 bytes; blocks past the input read as zeros (a journal of up to
// 65536 blocks).
//   [0]  bit 0: the checksums of the superblock and of every descriptor,
//        revoke and commit block made right first, so that mutations reach
//        past them
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_disk.h"
#include "journal/journal_format.h"
#include "journal/replay_log.h"

using namespace xtls;
using namespace xtls::fuzz;

namespace {

constexpr uint32_t BS = 1024;
constexpr uint32_t MAX_BLOCKS = 1 << 16;

void seal(std::vector<uint8_t>& journal, journal_super& js) {
    encode_journal_super(js);
    std::copy(js.raw.begin(), js.raw.end(), journal.begin());
    if (!csum_v2or3(js)) return;
    const uint32_t seed = journal_seed(js);
    for (size_t at = BS; at + BS <= journal.size(); at += BS) {
        uint8_t* block = journal.data() + at;
        if (get_be32(block) != JOURNAL_MAGIC) continue;
        const uint32_t type = get_be32(block + 4);
        if (type == JOURNAL_DESCRIPTOR || type == JOURNAL_REVOKE) sign_block_tail(seed, block, BS);
        if (type == JOURNAL_COMMIT) sign_commit_block(seed, block, BS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + BS) return 0;
    const bool sealed = (data[0] & 1) != 0;
    std::vector<uint8_t> journal(data + 1, data + size);
    journal.resize(std::min<size_t>((journal.size() + BS - 1) / BS, MAX_BLOCKS) * BS, 0);
    journal_super js = decode_journal_super(journal.data());
    if (sealed) seal(journal, js);
    if (!journal_super_problem(js, BS, MAX_BLOCKS).empty()) return 0;

    uint64_t reads = 0;
    const log_replay r = replay_log(js, [&](uint32_t index, uint8_t* out) {
        if (index >= js.maxlen) broken("a read past the journal's end");
        if (index != 0 && (index < js.first || index >= log_end(js)) && index != log_end(js) + 1)
            broken("a read outside the log");
        if (++reads > 16ull * MAX_BLOCKS) broken("the log read without end");
        const size_t at = static_cast<size_t>(index) * BS;
        if (at + BS <= journal.size())
            std::memcpy(out, journal.data() + at, BS);
        else
            std::memset(out, 0, BS);
        return true;
    });
    if (r.failed) {
        if (!r.overlay.empty()) broken("a damaged log left copies in the overlay");
        return 0;
    }
    if (r.end_transaction - js.sequence != r.transactions) broken("the count of transactions");
    if (js.start == 0 && (!r.overlay.empty() || r.transactions != 0)) broken("an empty log replayed");
    for (const auto& [target, from] : r.overlay)
        if (from.journal_block < js.first || from.journal_block >= log_end(js)) broken("a copy outside the log");
    return 0;
}
