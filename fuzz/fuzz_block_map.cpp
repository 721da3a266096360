// Fuzz target: the block map walk (direct, single, double and triple
// indirect blocks, or an extent tree, or inline data), the whole-map check,
// and the content stream of read_inode, on inodes of the image (ext4
// volumes with 64-byte descriptors and checksums included).
//
// Input: 8 header bytes, then the volume from its first byte.
//   [0]    bit 0: a hard disk (the volume in partition 1) instead of a
//          diskette; bit 1: checksums sealed first (fuzz_seal.h)
//   [1..4] an inode number (little-endian); 0: inodes 1 to 32
//   [5..6] the length of each read_inode call, minus 1 (little-endian)
#include <cstdint>
#include <optional>
#include <vector>

#include "dir/link_target.h"
#include "disk/le_bytes.h"
#include "ext2/block_map.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "fuzz_disk.h"
#include "fuzz_seal.h"

using namespace xtls;
using namespace xtls::fuzz;

namespace {

// Blocks walked and bytes streamed per inode; a damaged size can name
// millions of blocks, nearly all holes.
constexpr uint64_t MAX_WALK = 1 << 14;
constexpr uint64_t MAX_STREAM = 1 << 18;

// The volume opened in a fresh context, or null when it cannot be.
std::unique_ptr<run_context> open_volume(fuzz_machine& m) {
    std::unique_ptr<run_context> ctx = select_drive(m);
    if (!ctx) broken("the partition of the fuzz disk was not found");
    try {
        if (load_super(*ctx) == 1 && load_groups(*ctx) == 1) return ctx;
    } catch (const process_exit&) {
    }
    return nullptr;
}

// Walks, checks and streams inode n. False when the run ended (the context
// is then in the middle of something and is not used again).
bool exercise_inode(run_context& ctx, uint32_t n, uint32_t length) {
    try {
        const ext2_inode* loaded = load_inode(ctx, n);
        if (!loaded) return true;
        const ext2_inode inode = *loaded;
        const ext2_super_block& sb = ctx.volume.super;

        if (inode_type(inode) == S_LNK) read_link_target(ctx, inode);

        uint64_t walked = 0;
        for (std::optional<uint32_t> b = block_list(ctx, &inode); b && walked < MAX_WALK;
             b = block_list(ctx, nullptr), ++walked) {
            if (*b != 0 && (*b < sb.s_first_data_block || *b >= sb.s_blocks_count))
                broken("block_list handed out a block outside the volume");
        }
        check_file_map(ctx, inode);

        std::vector<uint8_t> buffer(length);
        uint64_t streamed = 0;
        int64_t got = read_inode(ctx, &inode, buffer.data(), length, READ_KEEP);
        while (got > 0 && streamed < MAX_STREAM) {
            if (static_cast<uint64_t>(got) > length) broken("read_inode delivered more than asked");
            streamed += static_cast<uint64_t>(got);
            got = read_inode(ctx, nullptr, buffer.data(), length, READ_KEEP);
        }
        if (streamed > inode_size(ctx, inode)) broken("read_inode delivered more than the file holds");
        read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE);
        return true;
    } catch (const process_exit&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const header<8> h(data, size);
    fuzz_machine m;
    const std::vector<uint8_t> volume = sealed_volume(h.rest, h.rest_size, h.bytes[0] & 2);
    load_disk(m, volume.data(), volume.size(), h.bytes[0] & 1);
    const uint32_t chosen = get_le32(h.bytes + 1);
    const uint32_t length = 1u + get_le16(h.bytes + 5);
    const uint32_t first = chosen != 0 ? chosen : 1;
    const uint32_t last = chosen != 0 ? chosen : 32;
    std::unique_ptr<run_context> ctx = open_volume(m);
    for (uint32_t n = first; ctx && n <= last; ++n) {
        // After the end of a run the next inode starts from a fresh one.
        if (!exercise_inode(*ctx, n, length)) ctx = open_volume(m);
        m.check_requests();
    }
    m.check_requests();
    return 0;
}
