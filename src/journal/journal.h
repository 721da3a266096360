// The volume's journal as the rest of the program meets it.
//
// Reading: on a volume whose journal needs recovery, open_journal replays
// the committed transactions into an overlay in memory; readdisk lays it
// over every read, so the superblock, the descriptors and everything else
// read as Linux shows them after its replay. The image is never written.
//
// Writing: a writing command first has the overlay written home
// (recover_journal), then writes each change as one transaction (see
// transaction.h).
#pragma once

#include <cstdint>

#include "disk/sector_access.h"

namespace xtls {

struct run_context;

// True when the volume carries a journal in one of its inodes.
bool has_internal_journal(const run_context& ctx);

// Reads the journal superblock and the list of the journal's blocks and,
// when the volume needs recovery, replays the log into the overlay and
// says so in one hint line (with another when newer fast commits are left
// out). for_writing: a journal that cannot be used is refused (false after
// a message); for reading, the volume is then read as it stands, with a
// hint line. The caller reloads the superblock and descriptors after it.
bool open_journal(run_context& ctx, bool for_writing);

// Lays the overlay and the open transaction's blocks over what a read of
// the disk returned.
void lay_over(run_context& ctx, uint8_t* destination, byte_location location, uint32_t length);

// Writes the overlay home as recovery does: every block, flush, the log
// emptied, flush, needs_recovery cleared (and the free counts summed from
// the descriptors, as Linux does when it mounts), flush. Ends the process
// after a message when a write fails; a later run then recovers again.
void recover_journal(run_context& ctx);

// Journal block `index` (0: the journal superblock) into out, as it lies
// on the disk. False after a failed read.
bool read_journal_block(run_context& ctx, uint32_t index, uint8_t* out);
// The journal superblock written back (sequence, start, features), signed.
bool write_journal_super(run_context& ctx);

}  // namespace xtls
