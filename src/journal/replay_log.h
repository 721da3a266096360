// The three passes over the journal's log that recovery makes, from
// s_start and s_sequence: the scan finds where the committed log ends
// (checking the checksums the journal's features ask for), the revoke
// pass gathers the revoke records, and the replay pass lays every
// committed, unrevoked copy into the overlay, newest last. Nothing is
// written: the overlay names the journal blocks that hold each copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "journal/journal_format.h"
#include "journal/journal_state.h"

namespace xtls {

// Reads journal block `index` (0 is the journal superblock) into out, a
// buffer of the journal's block size. False when it cannot be read.
using journal_block_reader = std::function<bool(uint32_t index, uint8_t* out)>;

struct log_replay {
    std::map<uint64_t, replayed_block> overlay;  // journal_block: index in the journal
    uint32_t transactions = 0;      // committed transactions replayed
    uint32_t end_transaction = 0;   // the first transaction the log does not hold
    bool failed = false;            // the log is damaged: nothing can be replayed
    uint32_t bad_blocks = 0;        // copies left out for a wrong checksum or a failed read
    bool newer_fast_commits = false;  // the fast-commit area holds records past the last commit
};

// js must have passed journal_super_problem; with s_start 0 nothing is
// replayed.
log_replay replay_log(const journal_super& js, const journal_block_reader& read);

}  // namespace xtls
