/*
 * Works out in memory what the journal's committed transactions would write. One log_walk runs
 * three times over the same ring of blocks, and the order matters: the scan fixes the end at which
 * the later passes stop, and the revoke pass fills the table that the replay consults. Each pass
 * follows the transaction ids upward from the superblock's sequence. If a pass fails, the overlay
 * gathered so far is thrown away; the fast-commit area is looked at only after all three succeed.
 */
#include "journal/replay_log.h"

#include <unordered_map>
#include <vector>

#include "disk/le_bytes.h"

namespace xtls {

namespace {

enum class pass : uint8_t { scan, revoke, replay };

constexpr uint16_t FAST_COMMIT_HEAD = 9;

// Where a revoked block may no longer be replayed from: copies in this
// transaction and older ones.
using revoke_table = std::unordered_map<uint64_t, uint32_t>;

// With block 40 revoked in transaction 7, its copies from 6 and 7 are skipped and one from 8 is
// replayed.
bool revoked(const revoke_table& table, uint64_t block, uint32_t transaction) {
    const auto found = table.find(block);
    return found != table.end() && !tid_after(transaction, found->second);
}

// One walk over the log; the passes differ only in what they keep.
class log_walk {
public:
    log_walk(const journal_super& js, const journal_block_reader& read, log_replay& out, revoke_table& revokes)
        : js_(js), read_(read), out_(out), revokes_(revokes), bs_(js.block_size), tag_size_(tag_bytes(js)),
          csum_(csum_v2or3(js)), seed_(csum_ ? journal_seed(js) : 0), block_(bs_), copy_(bs_) {}

    // False when the log is damaged past use (the pass failed).
    bool run(pass p) {
        pass_ = p;
        uint32_t next_id = js_.sequence;
        uint32_t at = js_.start;
        uint32_t crc = ~0u;
        bool need_check_time = false;
        uint64_t last_time = 0;
        while (true) {
            // The scan has no end yet and runs until the chain breaks. The later passes leave when
            // next_id reaches end_: with end_ 8, the last transaction they handle is 7.
            if (pass_ != pass::scan && !tid_after(end_, next_id)) break;
            if (!read_at(at, block_.data())) return false;
            // Advanced before the block is examined, so after a descriptor it already names the
            // first copy.
            at = wrapped(at + 1);
            // The ring still holds blocks of earlier rounds. One with another id ends the walk,
            // which for the scan is the ordinary end of the log.
            if (get_be32(block_.data()) != JOURNAL_MAGIC || get_be32(block_.data() + 8) != next_id) break;
            const uint32_t type = get_be32(block_.data() + 4);
            if (type == JOURNAL_DESCRIPTOR) {
                if (csum_ && !block_tail_ok(seed_, block_.data(), bs_)) {
                    // The later passes read only below the scan's end, where a bad descriptor
                    // means damage. In the scan it may be a leftover, so the next commit block's
                    // time decides.
                    if (pass_ != pass::scan) return false;
                    need_check_time = true;
                }
                if (pass_ == pass::replay) {
                    replay_tags(at, next_id);
                } else if (pass_ == pass::scan && (js_.feature_compat & JCOMPAT_CHECKSUM) && !need_check_time &&
                           !end_known_) {
                    // The transaction's crc32 runs over the descriptor and
                    // the copies it lists.
                    crc = crc32_be(crc, block_.data(), bs_);
                    const uint32_t n = count_tags();
                    for (uint32_t k = 0; k < n; ++k) {
                        if (!read_at(at, copy_.data())) return false;
                        at = wrapped(at + 1);
                        crc = crc32_be(crc, copy_.data(), bs_);
                    }
                } else {
                    at = wrapped(at + count_tags());
                }
                continue;
            }
            if (type == JOURNAL_COMMIT) {
                const uint64_t commit_time = get_be64(block_.data() + 48);
                if (need_check_time) {
                    // A block of this transaction failed its checksum: a
                    // commit older than the last is a stale tail, a newer
                    // one a damaged log.
                    if (commit_time >= last_time) return false;
                    break;
                }
                bool bad = false;
                if (pass_ == pass::scan && (js_.feature_compat & JCOMPAT_CHECKSUM)) {
                    // Async commit lets the scan go on past a bad commit; the end noted there must
                    // stand.
                    if (end_known_) break;
                    const uint8_t kind = block_[12], size = block_[13];
                    const uint32_t found = get_be32(block_.data() + 16);
                    // Good when the recorded crc32 matches, or when kind, size and sum are all
                    // zero, which means none was recorded.
                    bad = !((crc == found && kind == COMMIT_CRC32 && size == 4) || (kind == 0 && size == 0 && found == 0));
                    crc = ~0u;
                }
                if (pass_ == pass::scan && !bad && csum_) bad = !commit_block_ok(seed_, block_.data(), bs_);
                if (bad) {
                    if (commit_time < last_time) break;  // stale: the log ended before it
                    end_ = next_id;
                    end_known_ = true;
                    if (!(js_.feature_incompat & JINCOMPAT_ASYNC_COMMIT)) break;
                }
                if (pass_ == pass::scan) last_time = commit_time;
                ++next_id;
                continue;
            }
            if (type == JOURNAL_REVOKE) {
                // Checked in the scan alone: the next commit then fails the scan or ends it before
                // this transaction, so the revoke pass does not reach the block.
                if (pass_ == pass::scan && csum_ && !block_tail_ok(seed_, block_.data(), bs_)) need_check_time = true;
                if (pass_ == pass::revoke && !read_revokes(next_id)) return false;
                continue;
            }
            break;  // no block of the log
        }
        if (pass_ == pass::scan) {
            // With no bad commit, the end is the id at which the chain broke: sequence 5 and
            // commits for 5, 6 and 7 give 8, so three transactions.
            if (!end_known_) end_ = next_id;
            end_known_ = true;
            out_.end_transaction = end_;
            out_.transactions = end_ - js_.sequence;
        } else if (end_ != next_id) {
            // The walk stopped short of the end that the scan had found.
            return false;
        }
        return true;
    }

private:
    // Takes off one log length at most: with first 1 and end 1024, block 1026 becomes 3.
    uint32_t wrapped(uint32_t at) const {
        const uint32_t end = log_end(js_);
        return at >= end ? at - (end - js_.first) : at;
    }

    bool read_at(uint32_t at, uint8_t* out) const { return at < js_.maxlen && read_(at, out); }

    uint32_t limit() const { return bs_ - (csum_ ? JOURNAL_TAIL_SIZE : 0); }

    // Reads the descriptor in block_, so copies must be read into copy_ while it is in use. A tag
    // without TAG_SAME_UUID has a UUID after it, which is stepped over.
    uint32_t count_tags() const {
        uint32_t n = 0;
        for (uint32_t at = JOURNAL_HEADER_SIZE; at + tag_size_ <= limit();) {
            ++n;
            const uint32_t flags = tag_flags(block_.data() + at);
            at += tag_size_ + ((flags & TAG_SAME_UUID) ? 0 : JOURNAL_UUID_SIZE);
            if (flags & TAG_LAST) break;
        }
        return n;
    }

    // Version 3 tags have 32-bit flags at byte 4; the others keep a 16-bit checksum there and
    // 16-bit flags at byte 6.
    uint32_t tag_flags(const uint8_t* tag) const {
        return (js_.feature_incompat & JINCOMPAT_CSUM_V3) ? get_be32(tag + 4) : get_be16(tag + 6);
    }

    void replay_tags(uint32_t& at, uint32_t transaction) {
        for (uint32_t t = JOURNAL_HEADER_SIZE; t + tag_size_ <= limit();) {
            const uint8_t* tag = block_.data() + t;
            const uint32_t flags = tag_flags(tag);
            const uint32_t io = at;
            // Moves on for every tag, even when the copy is skipped, or later tags would be paired
            // with the wrong blocks.
            at = wrapped(at + 1);
            uint64_t target = get_be32(tag);
            if (js_.feature_incompat & JINCOMPAT_64BIT) target |= static_cast<uint64_t>(get_be32(tag + 8)) << 32;
            if (!read_at(io, copy_.data())) {
                ++out_.bad_blocks;
            } else if (!revoked(revokes_, target, transaction)) {
                if (csum_ && !tag_matches(tag, transaction)) {
                    ++out_.bad_blocks;
                } else {
                    // Transactions are walked oldest first, so a later copy of the same block
                    // replaces the earlier one.
                    out_.overlay[target] = replayed_block{io, (flags & TAG_ESCAPE) != 0};
                }
            }
            t += tag_size_ + ((flags & TAG_SAME_UUID) ? 0 : JOURNAL_UUID_SIZE);
            if (flags & TAG_LAST) break;
        }
    }

    // Version 3 compares the full 32-bit sum, version 2 its low 16 bits.
    bool tag_matches(const uint8_t* tag, uint32_t transaction) const {
        const uint32_t sum = tag_checksum(seed_, transaction, copy_.data(), bs_);
        if (js_.feature_incompat & JINCOMPAT_CSUM_V3) return get_be32(tag + 12) == sum;
        return get_be16(tag + 4) == static_cast<uint16_t>(sum);
    }

    bool read_revokes(uint32_t transaction) {
        // Bytes in use, counted from the start of the block, header included.
        const uint32_t count = get_be32(block_.data() + 12);
        if (count > limit()) return false;
        const uint32_t record = (js_.feature_incompat & JINCOMPAT_64BIT) ? 8 : 4;
        for (uint32_t at = JOURNAL_REVOKE_HEADER; at + record <= count; at += record) {
            const uint64_t block = record == 8 ? get_be64(block_.data() + at) : get_be32(block_.data() + at);
            const auto [entry, added] = revokes_.emplace(block, transaction);
            // A block revoked in several transactions keeps the latest, which covers the older
            // ones too.
            if (!added && tid_after(transaction, entry->second)) entry->second = transaction;
        }
        return true;
    }

    // The references must outlive the walk. Members are initialised in this order, and seed_,
    // block_ and copy_ depend on those before them.
    const journal_super& js_;
    const journal_block_reader& read_;
    log_replay& out_;
    revoke_table& revokes_;
    const uint32_t bs_;
    const uint32_t tag_size_;
    const bool csum_;
    const uint32_t seed_;
    std::vector<uint8_t> block_, copy_;
    pass pass_ = pass::scan;
    // Set by the scan and kept for the later runs: the first transaction not to be replayed.
    uint32_t end_ = 0;
    bool end_known_ = false;
};

// A fast commit for the transaction after the last full one starts the
// fast-commit area (from the block after the log's end) with a head naming
// it.
bool newer_fast_commits(const journal_super& js, const journal_block_reader& read, uint32_t end_transaction) {
    if (js.fc_blocks == 0) return false;
    std::vector<uint8_t> block(js.block_size);
    if (log_end(js) + 1 >= js.maxlen || !read(log_end(js) + 1, block.data())) return false;
    // The record must be at least 8 bytes long to reach the id read at byte 8.
    return get_le16(block.data()) == FAST_COMMIT_HEAD && get_le16(block.data() + 2) >= 8 &&
           get_le32(block.data() + 8) == end_transaction;
}

}  // namespace

log_replay replay_log(const journal_super& js, const journal_block_reader& read) {
    log_replay out;
    out.end_transaction = js.sequence;
    // An empty log returns here, before the fast-commit area is looked at.
    if (js.start == 0) return out;
    revoke_table revokes;
    log_walk walk(js, read, out, revokes);
    if (!walk.run(pass::scan) || !walk.run(pass::revoke) || !walk.run(pass::replay)) {
        const uint32_t bad = out.bad_blocks;
        // Drops a half-filled overlay; only the count of bad blocks is carried over.
        out = log_replay{};
        out.failed = true;
        out.bad_blocks = bad;
        out.end_transaction = js.sequence;
        return out;
    }
    out.newer_fast_commits = newer_fast_commits(js, read, out.end_transaction);
    return out;
}

}  // namespace xtls
