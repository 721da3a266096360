// Changes written through the journal, at the level of sector access.
//
// How a writing command uses it (the commands never see the journal's
// format):
// - begin_held_change (commands/held_change.h) opens a transaction on a
//   volume with a journal. From then on every writedisk is collected in
//   it, block by block, and every readdisk sees the collected blocks.
// - New blocks that nothing names until the change is done (a new file's
//   data, and its map or extent tree blocks) go straight to their place:
//   write them while a new_blocks_in_place guard lives. Their order before
//   the metadata is kept by flush_change.
// - flush_change (held_change.h) is the command's ordering point: on a
//   volume without a journal it flushes the drive as before; inside a
//   transaction it flushes the blocks written in place, and the metadata
//   waits for the end of the change.
// - end_held_change commits: the collected blocks are written to the log
//   and committed, then written home, and the log is emptied. A change that
//   ends otherwise (end_undone_change, an error ending the process) writes
//   nothing of its metadata: the transaction is dropped, and what was
//   written in place lies in blocks still free.
// - A long change (a batch of many files) may commit in the middle: where
//   the volume is consistent, call end_held_change and begin_held_change
//   again; transaction_room tells whether another file's metadata fits.
//   A transaction too large for the journal is refused whole at its end,
//   before anything of its metadata is written.
#pragma once

#include <cstdint>

#include "disk/sector_access.h"

namespace xtls {

struct run_context;

// Opens a transaction when the volume has a journal; false when it has none
// (the writes then go in place, in order, as on ext2).
bool begin_transaction(run_context& ctx);
bool transaction_open(const run_context& ctx);
// Commits the open transaction and writes it home (see above). Ends the
// process after a message when the disk fails; the journal then holds or
// drops the change whole.
void commit_transaction(run_context& ctx);
// Forgets the open transaction's metadata: nothing of it was written.
void drop_transaction(run_context& ctx);
// Blocks the open transaction may still take before it no longer fits the
// journal.
uint64_t transaction_room(const run_context& ctx);

// While one lives, writes go to their place on the disk even inside a
// transaction: for blocks that nothing names before the change commits.
class new_blocks_in_place {
public:
    explicit new_blocks_in_place(run_context& ctx);
    ~new_blocks_in_place();
    new_blocks_in_place(const new_blocks_in_place&) = delete;
    new_blocks_in_place& operator=(const new_blocks_in_place&) = delete;

private:
    run_context& ctx_;
};

// For sector access: true when a write is to be collected, and the
// collecting itself (result as writedisk's); a write that goes in place
// inside a transaction is noted, to be flushed before the commit block.
bool collecting_metadata(const run_context& ctx);
int32_t collect_write(run_context& ctx, const uint8_t* source, byte_location location, uint32_t length);
void note_write_in_place(run_context& ctx);
// True when every block of the range is held by the open transaction: a
// read of it needs nothing from the disk.
bool collected_whole(const run_context& ctx, byte_location location, uint32_t length);

}  // namespace xtls
