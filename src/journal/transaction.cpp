// A transaction's commit, in the order the kernel's ordered mode keeps:
// the blocks written in place are flushed (when there are any); the
// superblock as it stands gets needs_recovery, the journal superblock
// points at the log, and the descriptor blocks with the copies are
// written, flush; the commit block, flush; the blocks written home (the
// superblock still with needs_recovery), flush; the log emptied, flush;
// needs_recovery cleared, flush. Cut off before the commit block is on the
// disk, the log holds no committed transaction (its first block is the
// uncommitted one's, or a stale one of an older id) and the change is
// absent; after it, recovery (ours, the kernel's, e2fsck's) writes it home
// whole. needs_recovery is never clear while the log holds a transaction.
#include "journal/transaction.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "disk/le_bytes.h"
#include "ext2/checksums.h"
#include "ext2/features.h"
#include "ext2/records.h"
#include "journal/journal.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t SUPER_INCOMPAT_AT = 96;  // s_feature_incompat in the volume's superblock

[[noreturn]] void disk_failed(run_context& ctx, const char* what) {
    say(ctx, "Disk problem while writing through the journal (%s)\n", what);
    end_process(-1);
}

// The blocks written in place since the last flush, flushed if there are
// any (false when the flush failed).
bool flush_in_place(run_context& ctx) {
    journal_state& j = ctx.journal;
    if (!j.written_in_place) return true;
    j.written_in_place = false;
    return ctx.plat.flush_drive(static_cast<uint8_t>(ctx.drive.drive));
}

void flush(run_context& ctx, const char* what) {
    if (!ctx.plat.flush_drive(static_cast<uint8_t>(ctx.drive.drive))) disk_failed(ctx, what);
}

// Tags one descriptor block holds.
uint32_t tags_per_descriptor(const journal_super& js) {
    const uint32_t space = js.block_size - JOURNAL_HEADER_SIZE - (csum_v2or3(js) ? JOURNAL_TAIL_SIZE : 0);
    return 1 + (space - tag_bytes(js) - JOURNAL_UUID_SIZE) / tag_bytes(js);
}

// Log blocks a transaction of `copies` blocks takes: descriptors, copies
// and the commit block.
uint64_t log_blocks(const journal_super& js, uint64_t copies) {
    const uint32_t per = tags_per_descriptor(js);
    return (copies + per - 1) / per + copies + 1;
}

void put_header(uint8_t* block, uint32_t type, uint32_t sequence) {
    put_be32(block, JOURNAL_MAGIC);
    put_be32(block + 4, type);
    put_be32(block + 8, sequence);
}

void put_tag(const journal_super& js, uint8_t* tag, uint64_t block, uint32_t flags, uint32_t checksum) {
    put_be32(tag, static_cast<uint32_t>(block));
    if (js.feature_incompat & JINCOMPAT_CSUM_V3) {
        put_be32(tag + 4, flags);
        put_be32(tag + 8, static_cast<uint32_t>(block >> 32));
        put_be32(tag + 12, checksum);
        return;
    }
    put_be16(tag + 4, (js.feature_incompat & JINCOMPAT_CSUM_V2) ? static_cast<uint16_t>(checksum) : 0);
    put_be16(tag + 6, static_cast<uint16_t>(flags));
    if (js.feature_incompat & JINCOMPAT_64BIT) put_be32(tag + 8, static_cast<uint32_t>(block >> 32));
}

// The journal's features for writing: checksums version 3 on a volume
// with metadata checksums, as Linux sets them when it mounts one.
void choose_features(run_context& ctx) {
    journal_super& js = ctx.journal.super;
    if (js.blocktype != JOURNAL_SUPER_V2 || csum_v2or3(js)) return;
    if (!(ctx.volume.super.s_feature_ro_compat & RO_COMPAT_METADATA_CSUM)) return;
    js.feature_incompat |= JINCOMPAT_CSUM_V3;
    js.feature_compat &= ~JCOMPAT_CHECKSUM;
    js.checksum_type = CRC32C_CHECKSUM;
}

class log_writer {
public:
    explicit log_writer(run_context& ctx) : ctx_(ctx), js_(ctx.journal.super), bs_(ctx.volume.block_size) {}

    void write(const uint8_t* block) {
        const uint32_t index = at_++;
        if (write_disk_as_is(ctx_, block, static_cast<byte_location>(ctx_.journal.blocks[index]) * bs_, bs_) !=
            static_cast<int32_t>(bs_))
            disk_failed(ctx_, "writing the log");
        if (js_.feature_compat & JCOMPAT_CHECKSUM) crc_ = crc32_be(crc_, block, bs_);
    }

    uint32_t crc() const { return crc_; }

private:
    run_context& ctx_;
    const journal_super& js_;
    const uint32_t bs_;
    uint32_t at_ = ctx_.journal.super.first;
    uint32_t crc_ = ~0u;
};

// Writes the collected blocks to the log as transaction `sequence`, with
// its commit block.
void write_log(run_context& ctx, uint32_t sequence) {
    journal_state& j = ctx.journal;
    const journal_super& js = j.super;
    const uint32_t bs = ctx.volume.block_size;
    const bool csum = csum_v2or3(js);
    const uint32_t seed = csum ? journal_seed(js) : 0;
    const uint32_t per = tags_per_descriptor(js);
    log_writer log(ctx);
    std::vector<uint8_t> descriptor(bs), copy(bs);
    std::vector<const std::pair<const uint64_t, std::vector<uint8_t>>*> batch;
    for (auto it = j.collected.begin(); it != j.collected.end();) {
        batch.clear();
        for (; it != j.collected.end() && batch.size() < per; ++it) batch.push_back(&*it);
        std::fill(descriptor.begin(), descriptor.end(), 0);
        put_header(descriptor.data(), JOURNAL_DESCRIPTOR, sequence);
        uint32_t at = JOURNAL_HEADER_SIZE;
        for (size_t k = 0; k < batch.size(); ++k) {
            const std::vector<uint8_t>& data = batch[k]->second;
            uint32_t flags = k == 0 ? 0 : TAG_SAME_UUID;
            if (k + 1 == batch.size()) flags |= TAG_LAST;
            // A copy that starts as a log block would is escaped.
            if (get_be32(data.data()) == JOURNAL_MAGIC) flags |= TAG_ESCAPE;
            const uint32_t checksum = csum ? tag_checksum(seed, sequence, data.data(), bs) : 0;
            put_tag(js, descriptor.data() + at, batch[k]->first, flags, checksum);
            at += tag_bytes(js);
            if (k == 0) {
                std::copy(js.uuid.begin(), js.uuid.end(), descriptor.begin() + at);
                at += JOURNAL_UUID_SIZE;
            }
        }
        if (csum) sign_block_tail(seed, descriptor.data(), bs);
        log.write(descriptor.data());
        for (const auto* entry : batch) {
            std::copy(entry->second.begin(), entry->second.end(), copy.begin());
            if (get_be32(copy.data()) == JOURNAL_MAGIC) put_be32(copy.data(), 0);
            log.write(copy.data());
        }
    }
    flush(ctx, "flushing the log");
    std::vector<uint8_t> commit(bs, 0);
    put_header(commit.data(), JOURNAL_COMMIT, sequence);
    if (js.feature_compat & JCOMPAT_CHECKSUM) {
        commit[12] = COMMIT_CRC32;
        commit[13] = 4;
        put_be32(commit.data() + 16, log.crc());
    }
    put_be64(commit.data() + 48, static_cast<uint64_t>(ctx.plat.current_time()));
    if (csum) sign_commit_block(seed, commit.data(), bs);
    log.write(commit.data());
    flush(ctx, "committing");
}

// The volume's superblock as the transaction leaves it (newest) or as it
// lies on the disk, with needs_recovery set or not, signed.
std::array<uint8_t, EXT2_SUPER_SIZE> super_with(run_context& ctx, bool newest, bool recover) {
    std::array<uint8_t, EXT2_SUPER_SIZE> raw{};
    const uint32_t read = newest ? readdisk(ctx, raw.data(), EXT2_SUPER_OFFSET, EXT2_SUPER_SIZE)
                                 : read_disk_as_is(ctx, raw.data(), EXT2_SUPER_OFFSET, EXT2_SUPER_SIZE);
    if (read != EXT2_SUPER_SIZE) disk_failed(ctx, "reading the superblock");
    uint32_t incompat = get_le32(raw.data() + SUPER_INCOMPAT_AT);
    incompat = recover ? (incompat | INCOMPAT_RECOVER) : (incompat & ~INCOMPAT_RECOVER);
    put_le32(raw.data() + SUPER_INCOMPAT_AT, incompat);
    sign_super(ctx.volume.checksums, raw.data());
    return raw;
}

void write_super_as(run_context& ctx, const std::array<uint8_t, EXT2_SUPER_SIZE>& raw) {
    if (write_disk_as_is(ctx, raw.data(), EXT2_SUPER_OFFSET, EXT2_SUPER_SIZE) != static_cast<int32_t>(EXT2_SUPER_SIZE))
        disk_failed(ctx, "writing the superblock");
}

}  // namespace

bool begin_transaction(run_context& ctx) {
    journal_state& j = ctx.journal;
    if (!j.loaded) return false;
    j.transaction_open = true;
    j.written_in_place = false;
    j.collected.clear();
    return true;
}

bool transaction_open(const run_context& ctx) { return ctx.journal.transaction_open; }

void note_write_in_place(run_context& ctx) {
    if (ctx.journal.transaction_open) ctx.journal.written_in_place = true;
}

bool collected_whole(const run_context& ctx, byte_location location, uint32_t length) {
    const journal_state& j = ctx.journal;
    if (j.collected.empty() || length == 0) return false;
    const uint32_t bs = ctx.volume.block_size;
    for (uint64_t block = location / bs; block * bs < location + length; ++block)
        if (j.collected.count(block) == 0) return false;
    return true;
}

bool collecting_metadata(const run_context& ctx) {
    return ctx.journal.transaction_open && ctx.journal.in_place == 0;
}

int32_t collect_write(run_context& ctx, const uint8_t* source, byte_location location, uint32_t length) {
    journal_state& j = ctx.journal;
    const uint32_t bs = ctx.volume.block_size;
    if (length == 0) return 0;
    loc_to_chs(ctx, location + length - 1);  // the partition's bound, as a write checks it
    try {
        for (uint64_t block = location / bs; block * bs < location + length; ++block) {
            auto found = j.collected.find(block);
            if (found == j.collected.end()) {
                std::vector<uint8_t> data(bs);
                if (readdisk(ctx, data.data(), block * bs, bs) != bs) return 0;
                found = j.collected.emplace(block, std::move(data)).first;
            }
            const uint64_t start = std::max<uint64_t>(block * bs, location);
            const uint64_t end = std::min<uint64_t>((block + 1) * bs, location + length);
            std::copy(source + (start - location), source + (end - location),
                      found->second.begin() + static_cast<long>(start - block * bs));
        }
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory allocation failed in writedisk\n");
        return -1;
    }
    return static_cast<int32_t>(length);
}

uint64_t transaction_room(const run_context& ctx) {
    const journal_state& j = ctx.journal;
    if (!j.transaction_open) return UINT64_MAX;
    // The most copies whose log fits: n copies take n / per descriptors
    // (rounded up) and a commit block besides, so about (capacity - 1) *
    // per / (per + 1); the rounding is settled by a step or two.
    const uint64_t capacity = log_end(j.super) - j.super.first;
    if (capacity < 1) return 0;
    const uint64_t per = tags_per_descriptor(j.super);
    uint64_t copies = (capacity - 1) * per / (per + 1);
    while (copies > 0 && log_blocks(j.super, copies) > capacity) --copies;
    while (log_blocks(j.super, copies + 1) <= capacity) ++copies;
    return copies > j.collected.size() ? copies - j.collected.size() : 0;
}

void drop_transaction(run_context& ctx) {
    journal_state& j = ctx.journal;
    j.transaction_open = false;
    j.collected.clear();
}

void commit_transaction(run_context& ctx) {
    journal_state& j = ctx.journal;
    if (!j.transaction_open) return;
    if (j.collected.empty()) {
        if (!flush_in_place(ctx)) disk_failed(ctx, "flushing the new blocks");
        j.transaction_open = false;
        return;
    }
    // The blocks written in place (new data, nothing names them yet) reach
    // the disk under the log's flush, before the commit block: ordered, as
    // the kernel orders them.
    j.written_in_place = false;
    choose_features(ctx);
    if (log_blocks(j.super, j.collected.size()) > log_end(j.super) - j.super.first) {
        const size_t blocks = j.collected.size();
        drop_transaction(ctx);
        say(ctx, "The change needs %lu metadata blocks, more than the volume's journal holds: nothing was changed\n",
            static_cast<unsigned long>(blocks));
        end_process(-1);
    }
    const uint32_t bs = ctx.volume.block_size;
    const uint32_t sequence = j.super.sequence;
    const std::array<uint8_t, EXT2_SUPER_SIZE> marked = super_with(ctx, true, true);
    const std::array<uint8_t, EXT2_SUPER_SIZE> home = super_with(ctx, true, false);
    // The log may hold blocks of the last transaction of this number from
    // an earlier run cut off before its commit: they are overwritten here.
    write_super_as(ctx, super_with(ctx, false, true));
    j.super.start = j.super.first;
    if (!write_journal_super(ctx)) disk_failed(ctx, "marking the log");
    write_log(ctx, sequence);

    const uint64_t super_block = EXT2_SUPER_OFFSET / bs;
    const uint32_t super_at = EXT2_SUPER_OFFSET % bs;
    for (auto& [block, data] : j.collected) {
        if (block == super_block) std::copy(marked.begin(), marked.end(), data.begin() + super_at);
        if (write_disk_as_is(ctx, data.data(), block * bs, bs) != static_cast<int32_t>(bs))
            disk_failed(ctx, "writing home");
    }
    flush(ctx, "writing home");
    j.transaction_open = false;
    j.collected.clear();

    // The log emptied and needs_recovery cleared under one flush: either
    // alone, or both, leaves a volume that mounts and checks clean (a log
    // without the flag is passed over, the flag without a log finds
    // nothing to replay), and the blocks are home already.
    j.super.start = 0;
    j.super.sequence = sequence + 1;
    if (!write_journal_super(ctx)) disk_failed(ctx, "emptying the log");
    write_super_as(ctx, home);
    flush(ctx, "emptying the log");
}

new_blocks_in_place::new_blocks_in_place(run_context& ctx) : ctx_(ctx) { ++ctx_.journal.in_place; }
new_blocks_in_place::~new_blocks_in_place() { --ctx_.journal.in_place; }

}  // namespace xtls
