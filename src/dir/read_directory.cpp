/*
 * Delivers a directory's contents as raw blocks, either whole in one vector (read_directory) or
 * block by block to a visitor (scan_directory). Both first refuse an inode that cannot be decoded,
 * then turn an inline directory into one ordinary block, or check the size and read through the
 * file map. Whole blocks have their checksum compared before a caller sees them. Errors print a
 * message and end the process, so callers get no failure result; the wording for memory and read
 * errors comes from the caller.
 */
#include "dir/read_directory.h"

#include <algorithm>
#include <new>

#include "disk/le_bytes.h"
#include "ext2/block_map.h"
#include "ext2/features.h"
#include "ext2/file_map.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

dir_read_messages search_read_messages() {
    return {"Memory problem in search_dir.\n", "Problem in search_dir\n"};
}

namespace {

// An inline directory as one directory block: "." and ".." first (the
// inode keeps only the parent's number, in its first 4 bytes), then its
// entries, the last one stretched to the end of the block.
bool inline_directory(run_context& ctx, const ext2_inode& directory, std::vector<uint8_t>& block) {
    std::vector<uint8_t> bytes;
    if (!inline_contents(ctx, directory, bytes)) return false;
    const uint32_t bs = ctx.volume.block_size;
    const bool types = (ctx.volume.super.s_feature_incompat & INCOMPAT_FILETYPE) != 0;
    // The first 4 bytes are the parent's number and are not copied as an entry; "." and ".." take
    // 12 bytes each. So 60 inline bytes need 24 + 60 - 4 = 80 bytes of the block.
    if (bytes.size() < 4 || 24 + bytes.size() - 4 > bs) {
        say(ctx, "Inline data of inode %lu is damaged (volume damaged)\n", static_cast<unsigned long>(directory.number));
        return false;
    }
    block.assign(bs, 0);
    // Writes one entry: inode at 0, rec_len at 4, name length at 6, type at 7, name from 8.
    // Without the filetype feature byte 7 keeps the zero that assign gave it.
    const auto entry = [&](size_t at, uint32_t inode, uint16_t rec_len, const char* name, uint8_t len) {
        put_le32(block.data() + at, inode);
        put_le16(block.data() + at + 4, rec_len);
        block[at + 6] = len;
        if (types) block[at + 7] = 2;  // a directory
        std::copy(name, name + len, block.data() + at + 8);
    };
    entry(0, directory.number, 12, ".", 1);
    entry(12, get_le32(bytes.data()), 12, "..", 2);
    std::copy(bytes.begin() + 4, bytes.end(), block.begin() + 24);
    const size_t end = 24 + bytes.size() - 4;
    // Starts at the ".." entry, which is the one to stretch when no entries follow it.
    size_t last = 12;
    for (size_t at = 24; at < end;) {
        const uint16_t rec_len = get_le16(block.data() + at + 4);
        // A rec_len below 8 could not cover the entry's own header, and 0 would keep the loop at
        // the same place for ever. An entry may not reach past the inline data either.
        if (at + 8 > end || rec_len < 8 || at + rec_len > end) {
            say(ctx, "Inline data of inode %lu is damaged (volume damaged)\n",
                static_cast<unsigned long>(directory.number));
            return false;
        }
        last = at;
        at += rec_len;
    }
    // With a block of 1024 and the last entry at 24, its rec_len becomes 1000, so a walk by
    // rec_len ends exactly at the block's end. last is at least 12, so even a block of 65536 gives
    // 65524, which fits 16 bits.
    put_le16(block.data() + last + 4, static_cast<uint16_t>(bs - last));
    return true;
}

// The size is trusted only up to what the volume can hold.
void check_size(run_context& ctx, uint64_t size, const dir_read_messages& messages) {
    // The 32-bit bound is also what lets read_directory pass the size to read_inode as uint32_t
    // and scan_directory count its offset in 32 bits.
    if (size > volume_byte_limit(ctx) || size > UINT32_MAX) {
        say_text(ctx, messages.memory);
        end_process(-1);
    }
}

}  // namespace

// Every whole block carries its checksum on a metadata_csum volume: a leaf
// in its tail entry, an index node after its entries.
void check_dir_block(run_context& ctx, const ext2_inode& directory, uint64_t index, const uint8_t* block) {
    const volume_info& vol = ctx.volume;
    if (vol.checksums.kind != checksum_kind::metadata) return;
    // The inode's number and generation go into the comparison, so directory.number must be set
    // before a directory is read. index serves only the message.
    if (!dir_block_checksum_ok(vol.checksums, directory.number, directory.i_generation, block)) {
        say(ctx, "Directory block %lu of inode %lu checksum does not match (volume damaged)\n",
            static_cast<unsigned long>(index), static_cast<unsigned long>(directory.number));
        end_process(-1);
    }
}

std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory,
                                    const dir_read_messages& messages) {
    if (refuse_undecodable(ctx, directory)) end_process(-1);
    std::vector<uint8_t> data;
    if (file_map_kind(ctx, directory) == map_kind::inline_data) {
        if (!inline_directory(ctx, directory, data)) end_process(-1);
        return data;
    }
    const uint64_t size = inode_size(ctx, directory);
    check_size(ctx, size, messages);
    bool allocated = true;
    try {
        // The zeros matter: where read_inode delivers fewer bytes than the size, the rest of the
        // directory stays zero.
        data.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        say_text(ctx, messages.memory);
        end_process(-1);
    }
    if (size > 0 &&
        read_inode(ctx, &directory, data.data(), static_cast<uint32_t>(size), READ_RELEASE_AFTER) == -1) {
        say_text(ctx, messages.read);
        end_process(-1);
    }
    // Only whole blocks are checked. A size of 2500 with blocks of 1024 checks blocks 0 and 1 and
    // leaves the last 452 bytes unchecked.
    for (uint64_t b = 0; (b + 1) * ctx.volume.block_size <= data.size(); ++b)
        check_dir_block(ctx, directory, b, data.data() + b * ctx.volume.block_size);
    return data;
}

// visit returns false to stop early. Its span points into a buffer that the next round overwrites,
// so it must not be kept after the call. An inline directory gives a single call with offset 0; an
// empty one gives none.
void scan_directory(run_context& ctx, const ext2_inode& directory, const dir_read_messages& messages,
                    const std::function<bool(std::span<const uint8_t> block, uint32_t offset)>& visit) {
    if (refuse_undecodable(ctx, directory)) end_process(-1);
    if (file_map_kind(ctx, directory) == map_kind::inline_data) {
        std::vector<uint8_t> data;
        if (!inline_directory(ctx, directory, data)) end_process(-1);
        visit(std::span<const uint8_t>(data.data(), data.size()), 0);
        return;
    }
    const uint64_t size = inode_size(ctx, directory);
    check_size(ctx, size, messages);
    const uint32_t bs = ctx.volume.block_size;
    std::vector<uint8_t> block(bs);
    uint32_t offset = 0;
    while (offset < size) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(bs, size - offset));
        // The first call names the inode; later calls pass null to go on from there, with
        // READ_KEEP holding the read open between rounds.
        const int64_t got = read_inode(ctx, offset == 0 ? &directory : nullptr, block.data(), length, READ_KEEP);
        if (got < 0) {
            read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE);
            say_text(ctx, messages.read);
            end_process(-1);
        }
        // A map that ends before the size reads as zeros, as read_directory has it.
        std::fill(block.begin() + got, block.begin() + length, uint8_t{0});
        if (length == bs) check_dir_block(ctx, directory, offset / bs, block.data());
        if (!visit(std::span<const uint8_t>(block.data(), length), offset)) break;
        offset += length;
    }
    // Reached both at the end of the directory and after an early stop, so the read kept open is
    // released either way.
    read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE);
}

}  // namespace xtls
