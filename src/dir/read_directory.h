// A directory's data, read whole, for the search, the listing and the
// modification of directories.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// What is printed when a directory cannot be read whole.
struct dir_read_messages {
    std::string memory;  // its size is beyond the volume, or no memory for it
    std::string read;    // read_inode failed
};

// The messages of the directory search, which the modification and the
// delete command give too.
dir_read_messages search_read_messages();

// The directory's i_size bytes. The size is trusted only up to the size of
// the volume and of the partition that holds it (a damaged inode or
// superblock can claim any size). A size beyond that, or memory that cannot
// be had, prints messages.memory; a failed read prints messages.read; either
// ends the process with status -1.
std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory,
                                    const dir_read_messages& messages);

// Refuses (message, status -1) a whole directory block whose checksum does
// not match on a metadata_csum volume; index is its logical number.
void check_dir_block(run_context& ctx, const ext2_inode& directory, uint64_t index, const uint8_t* block);

// The same data handed out one block at a time (the last one possibly
// short), with the offset of its first byte, until visit returns false: a
// lookup that stops at its match reads no further. Size checks and messages
// as read_directory.
void scan_directory(run_context& ctx, const ext2_inode& directory, const dir_read_messages& messages,
                    const std::function<bool(std::span<const uint8_t> block, uint32_t offset)>& visit);

}  // namespace xtls
