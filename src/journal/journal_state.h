// What one run knows of the volume's journal: its superblock and where its
// blocks lie, the overlay of committed changes not yet written home (read
// through, never written by reading), and the transaction a writing
// command collects its metadata in.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "journal/journal_format.h"

namespace xtls {

// A block of the volume whose newest committed copy lies in the journal:
// the journal block holding it (a block of the volume), and whether its
// first four bytes were escaped there.
struct replayed_block {
    uint32_t journal_block = 0;
    bool escaped = false;
};

struct journal_state {
    bool loaded = false;            // superblock and block list read and checked
    // needs_recovery as the volume's own superblock has it (a replayed copy
    // of the superblock may say otherwise).
    bool needs_recovery = false;
    journal_super super;
    std::vector<uint32_t> blocks;   // volume block of each journal block
    // Committed transactions not yet written home (needs_recovery).
    std::map<uint64_t, replayed_block> overlay;
    uint32_t replayed_transactions = 0;
    uint32_t end_transaction = 0;   // the first transaction the log does not hold
    // The journal blocks of the overlay read last (a run of inode table or
    // data blocks is read again and again, an inode at a time).
    std::vector<uint8_t> recent;
    uint32_t recent_first = 0, recent_count = 0;

    // The open transaction of a writing command: its metadata blocks, by
    // volume block, as the command last wrote them. Reads see them.
    bool transaction_open = false;
    std::map<uint64_t, std::vector<uint8_t>> collected;
    int in_place = 0;               // new_blocks_in_place guards alive
    bool written_in_place = false;  // blocks written in place since the last flush
};

}  // namespace xtls
