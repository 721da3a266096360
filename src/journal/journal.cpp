/*
 * Finds the volume's own journal through the inode its superblock names, and lets reads and writes
 * work with changes that are committed there but not yet home. Opening maps journal block numbers
 * to volume blocks, checks the journal superblock and, when recovery is needed, fills an overlay
 * that points at the journal's copies. Disk reads then get those copies laid over them, with the
 * open transaction's blocks on top. Recovery copies the overlay home and empties the log. The
 * steps share ctx.journal, whose block list must be filled before a journal block can be read.
 */
#include "journal/journal.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "ext2/block_map.h"
#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "journal/replay_log.h"
#include "run_context.h"

namespace xtls {

namespace {

constexpr uint32_t SUPER_JOURNAL_INUM = 224;  // s_journal_inum in the volume's superblock

uint32_t journal_inode_number(const run_context& ctx) { return get_le32(ctx.volume.super.raw.data() + SUPER_JOURNAL_INUM); }

bool needs_recovery(const run_context& ctx) { return (ctx.volume.super.s_feature_incompat & INCOMPAT_RECOVER) != 0; }

// The volume block of every journal block, from the journal inode's map.
// Empty, with the reason, when the map has holes or is damaged.
std::string list_journal_blocks(run_context& ctx, std::vector<uint32_t>& blocks) {
    const uint32_t number = journal_inode_number(ctx);
    if (number == 0 || number > ctx.volume.super.s_inodes_count) return "no journal inode";
    const ext2_inode* loaded = load_inode(ctx, number);
    if (loaded == nullptr) return "journal inode unreadable";
    const ext2_inode inode = *loaded;
    if (!has_block_map(ctx, inode)) return "journal inode holds no blocks";
    // Whole blocks only: a partial block at the end of the inode is not counted. The bound of 2^24
    // blocks keeps the list within 64 MiB of four-byte entries.
    const uint64_t count = inode_size(ctx, inode) / ctx.volume.block_size;
    if (count < JOURNAL_MIN_BLOCKS || count > (uint64_t{1} << 24)) return "journal of a wrong size";
    try {
        blocks.assign(static_cast<size_t>(count), 0);
    } catch (const std::bad_alloc&) {
        return "no memory for the journal's block list";
    }
    // The walk's position lives in ctx.walk: the first block_list call names the inode, the later
    // ones pass null to go on from there. Resetting it keeps this walk from continuing an earlier
    // one.
    ctx.walk = walk_state{};
    std::optional<uint32_t> block = block_list(ctx, &inode);
    for (uint64_t k = 0; k < count; ++k, block = block_list(ctx, nullptr)) {
        // A hole has no disk block behind it; a 0 kept in the list would send reads of that
        // journal block to volume block 0.
        if (!block || *block == 0) return "journal inode has holes";
        blocks[k] = *block;
    }
    ctx.walk = walk_state{};
    return {};
}

// Reads the journal superblock and checks it; the reason when it fails.
std::string load_journal(run_context& ctx) {
    journal_state& j = ctx.journal;
    // The block list comes first, because read_journal_block looks up index 0 in it.
    if (std::string why = list_journal_blocks(ctx, j.blocks); !why.empty()) return why;
    std::vector<uint8_t> raw(ctx.volume.block_size);
    if (!read_journal_block(ctx, 0, raw.data())) return "journal superblock unreadable";
    j.super = decode_journal_super(raw.data());
    if (std::string why = journal_super_problem(j.super, ctx.volume.block_size, j.blocks.size()); !why.empty())
        return why;
    j.loaded = true;
    return {};
}

}  // namespace

// The flag alone is not enough: with inode number 0, open_journal takes a pending recovery to
// concern a journal on another device.
bool has_internal_journal(const run_context& ctx) {
    return (ctx.volume.super.s_feature_compat & COMPAT_HAS_JOURNAL) && journal_inode_number(ctx) != 0;
}

bool read_journal_block(run_context& ctx, uint32_t index, uint8_t* out) {
    const journal_state& j = ctx.journal;
    if (index >= j.blocks.size()) return false;
    const uint32_t bs = ctx.volume.block_size;
    // With 4096-byte blocks and blocks[10] == 5000, journal block 10 is read from byte 20,480,000.
    // A short read counts as a failure.
    return read_disk_as_is(ctx, out, static_cast<byte_location>(j.blocks[index]) * bs, bs) == bs;
}

// Needs a filled block list, since the target is blocks[0]. Only the 1024 bytes of the superblock
// are written, even when the block is larger.
bool write_journal_super(run_context& ctx) {
    journal_state& j = ctx.journal;
    encode_journal_super(j.super);
    return write_disk_as_is(ctx, j.super.raw.data(), static_cast<byte_location>(j.blocks[0]) * ctx.volume.block_size,
                            JOURNAL_SUPER_SIZE) == static_cast<int32_t>(JOURNAL_SUPER_SIZE);
}

// False is returned only with for_writing set. A reader gets true even when the journal is
// unusable, so true does not mean that j.loaded is set.
bool open_journal(run_context& ctx, bool for_writing) {
    if (!has_internal_journal(ctx)) {
        if (needs_recovery(ctx)) {
            if (for_writing) {
                say(ctx, "Writing refused: the volume's journal lies on another device and needs recovery\n");
                return false;
            }
            hint(ctx, "the volume's journal lies on another device and needs recovery: shown as it stands");
        }
        return true;
    }
    if (const std::string why = load_journal(ctx); !why.empty()) {
        // The block list may already be filled when a later check fails, so the whole state goes
        // back to empty.
        ctx.journal = journal_state{};
        if (for_writing) {
            say(ctx, "Writing refused: the volume's journal cannot be used (%s)\n", why.c_str());
            return false;
        }
        if (needs_recovery(ctx)) hint(ctx, "the volume's journal cannot be read (" + why + "): shown as it stands");
        return true;
    }
    journal_state& j = ctx.journal;
    j.needs_recovery = needs_recovery(ctx);
    // Right for an empty log, where the next expected transaction is also the first one not held;
    // a successful replay replaces it below.
    j.end_transaction = j.super.sequence;
    if (!needs_recovery(ctx) || j.super.start == 0) return true;
    const log_replay replay =
        replay_log(j.super, [&ctx](uint32_t index, uint8_t* out) { return read_journal_block(ctx, index, out); });
    if (replay.failed) {
        if (for_writing) {
            say(ctx, "Writing refused: the volume's journal is damaged (let Linux mount it or run e2fsck first)\n");
            return false;
        }
        hint(ctx, "the volume's journal is damaged: shown as it stands, without its changes");
        return true;
    }
    // Taken over only after a replay that did not fail, so a damaged log leaves the overlay empty
    // and reads show the plain disk.
    j.overlay = replay.overlay;
    j.replayed_transactions = replay.transactions;
    j.end_transaction = replay.end_transaction;
    hint(ctx, "the volume was not cleanly unmounted: what is shown includes " + std::to_string(replay.transactions) +
                  " transaction" + (replay.transactions == 1 ? "" : "s") + " not yet written home");
    if (replay.bad_blocks != 0)
        hint(ctx, std::to_string(replay.bad_blocks) + " block" + (replay.bad_blocks == 1 ? "" : "s") +
                      " of the journal failed a checksum and " + (replay.bad_blocks == 1 ? "is" : "are") +
                      " left out");
    if (replay.newer_fast_commits) hint(ctx, "newer changes in the journal's fast-commit area are not shown");
    return true;
}

namespace {

// The overlay's copies of `count` consecutive volume blocks from `first`
// on, lying in consecutive journal blocks from `index` on: read in one
// request and kept as the recent run. Null when they cannot be read.
const uint8_t* journal_run(run_context& ctx, uint32_t index, uint32_t count) {
    journal_state& j = ctx.journal;
    const uint32_t bs = ctx.volume.block_size;
    // The request must lie wholly inside the kept run. With recent_first 100 and recent_count 8, a
    // request for 2 blocks from 103 is served from 3 blocks into the buffer.
    if (j.recent_count != 0 && index >= j.recent_first && index + count <= j.recent_first + j.recent_count)
        return j.recent.data() + static_cast<size_t>(index - j.recent_first) * bs;
    // Cleared before the buffer changes, so a failed read cannot leave a count that vouches for
    // half-filled data.
    j.recent_count = 0;
    try {
        j.recent.resize(static_cast<size_t>(count) * bs);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Consecutive journal blocks may be scattered on the volume: if they map to 500, 501, 502 and
    // 900, one request reads three blocks and a second reads the last.
    for (uint32_t k = 0; k < count;) {  // one request per run of volume blocks
        uint32_t n = 1;
        while (k + n < count && j.blocks[index + k + n] == j.blocks[index + k] + n) ++n;
        const uint32_t length = n * bs;
        if (read_disk_as_is(ctx, j.recent.data() + static_cast<size_t>(k) * bs,
                            static_cast<byte_location>(j.blocks[index + k]) * bs, length) != length)
            return nullptr;
        k += n;
    }
    j.recent_first = index;
    j.recent_count = count;
    return j.recent.data();
}

}  // namespace

void lay_over(run_context& ctx, uint8_t* destination, byte_location location, uint32_t length) {
    journal_state& j = ctx.journal;
    if ((j.overlay.empty() && j.collected.empty()) || length == 0) return;
    const uint32_t bs = ctx.volume.block_size;
    // Both ends are inclusive, and the length of 0 turned away above would break the subtraction.
    // With 4096-byte blocks, 4096 bytes from 1024 on touch blocks 0 and 1.
    const uint64_t first = location / bs, last = (location + length - 1) / bs;
    const auto copy_part = [&](uint64_t block, const uint8_t* data) {
        // Clips the block to the range read. In that example block 1 gives start 4096 and end
        // 5120, so its first 1024 bytes go to offset 3072 of the destination.
        const uint64_t start = std::max<uint64_t>(block * bs, location);
        const uint64_t end = std::min<uint64_t>((block + 1) * bs, location + length);
        std::copy(data + (start - block * bs), data + (end - block * bs), destination + (start - location));
    };
    for (auto it = j.overlay.lower_bound(first); it != j.overlay.end() && it->first <= last;) {
        // A run of blocks whose copies follow each other in the journal.
        auto end = std::next(it);
        uint32_t count = 1;
        // The cap of 256 blocks bounds the buffer journal_run has to hold, 1 MiB with 4096-byte
        // blocks.
        while (end != j.overlay.end() && end->first <= last && end->first == it->first + count &&
               end->second.journal_block == it->second.journal_block + count && count < 256) {
            ++end;
            ++count;
        }
        const uint8_t* copies = journal_run(ctx, it->second.journal_block, count);
        for (uint32_t k = 0; it != end; ++it, ++k) {
            // Blocks in the open transaction are newer and are laid on by the last loop. If the
            // copies cannot be read, the destination keeps what the disk returned.
            if (copies == nullptr || j.collected.count(it->first) != 0) continue;  // kept as it stands
            const uint8_t* copy = copies + static_cast<size_t>(k) * bs;
            copy_part(it->first, copy);
            // The journal holds other bytes where the magic belongs. It is restored byte by byte
            // because a read may begin or end inside those four: one starting at byte 2 of the
            // block gets just 0x39 and 0x98.
            if (it->second.escaped) {
                uint8_t magic[4];
                put_be32(magic, JOURNAL_MAGIC);
                const uint64_t at = it->first * bs;
                for (uint32_t b = 0; b < 4; ++b)
                    if (at + b >= location && at + b < location + length) destination[at + b - location] = magic[b];
            }
        }
    }
    // Comes after the overlay, so the command's own latest writes win.
    for (auto it = j.collected.lower_bound(first); it != j.collected.end() && it->first <= last; ++it)
        copy_part(it->first, it->second.data());
}

void recover_journal(run_context& ctx) {
    journal_state& j = ctx.journal;
    volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    const auto fail = [&ctx](const char* what) {
        say(ctx, "Disk problem while writing the journal's changes home (%s): nothing lost, the next run tries again\n",
            what);
        end_process(-1);
    };
    std::vector<uint8_t> copy(bs);
    // Nothing in the log changes during this loop. If it stops halfway, the log is still complete
    // and the same blocks can be copied again.
    for (const auto& [block, from] : j.overlay) {
        if (!read_journal_block(ctx, from.journal_block, copy.data())) fail("reading the journal");
        if (from.escaped) put_be32(copy.data(), JOURNAL_MAGIC);
        if (write_disk_as_is(ctx, copy.data(), block * bs, bs) != static_cast<int32_t>(bs)) fail("writing a block");
    }
    const auto flush = [&] {
        if (!ctx.plat.flush_drive(static_cast<uint8_t>(ctx.drive.drive))) fail("flushing");
    };
    // The home copies must be on the disk before the log is emptied; otherwise a power loss could
    // leave neither.
    flush();
    // From here on reads must come from the home blocks, including the superblock and descriptors
    // reloaded below, so the overlay and the kept run both go.
    j.overlay.clear();
    j.recent_count = 0;
    j.needs_recovery = false;
    j.super.start = 0;
    // Moves past the first id the log does not hold: with end_transaction 57 the next sequence is
    // 58. Start 0 marks the log as empty.
    j.super.sequence = j.end_transaction + 1;
    if (!write_journal_super(ctx)) fail("emptying the log");
    // The empty log must be on the disk before needs_recovery is cleared. A stop in between leaves
    // the flag set with start 0, which open_journal takes as nothing to replay.
    flush();
    // The superblock as the log left it, needs_recovery cleared.
    if (load_super(ctx) < 0 || load_groups(ctx) < 0) end_process(-1);
    // Summed from the descriptors just reloaded, so the totals agree with the groups after the
    // replayed changes.
    uint64_t free_blocks = 0, free_inodes = 0;
    for (const ext2_group_desc& gd : vol.groups) {
        free_blocks += gd.bg_free_blocks_count;
        free_inodes += gd.bg_free_inodes_count;
    }
    vol.super.s_free_blocks_count = static_cast<uint32_t>(free_blocks);
    vol.super.s_free_inodes_count = static_cast<uint32_t>(free_inodes);
    vol.super.s_feature_incompat &= ~INCOMPAT_RECOVER;
    if (write_super(ctx) < 0) fail("clearing needs_recovery");
    flush();
}

}  // namespace xtls
