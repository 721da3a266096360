// Fuzz target: opening a volume, the superblock and the group descriptor
// table with their checks (for reading and for writing), and the inode
// records at the edges of the first groups.
//
// Input: 1 header byte, then the volume from its first byte.
//   [0] bit 0: a hard disk (the volume in partition 1) instead of a
//       diskette; bit 1: checksums sealed first (fuzz_seal.h), so that
//       mutated descriptors (64-byte ones with their high halves) are
//       decoded and checked
#include <cstdint>

#include "ext2/features.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "fuzz_disk.h"
#include "fuzz_seal.h"

using namespace xtls;
using namespace xtls::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const header<1> h(data, size);
    fuzz_machine m;
    const std::vector<uint8_t> volume = sealed_volume(h.rest, h.rest_size, h.bytes[0] & 2);
    load_disk(m, volume.data(), volume.size(), h.bytes[0] & 1);
    std::unique_ptr<run_context> ctx = select_drive(m);
    if (!ctx) broken("the partition of the fuzz disk was not found");
    try {
        if (load_super(*ctx) != 1 || load_groups(*ctx) != 1) {
            m.check_requests();
            return 0;
        }
        // An open volume's descriptors name tables inside it.
        const volume_info& vol = ctx->volume;
        if (vol.groups.size() != vol.group_count) broken("group count and table disagree");
        for (const ext2_group_desc& gd : vol.groups) {
            if (static_cast<uint64_t>(gd.bg_inode_table) + inode_table_blocks(vol) > vol.super.s_blocks_count ||
                gd.bg_block_bitmap >= vol.super.s_blocks_count || gd.bg_inode_bitmap >= vol.super.s_blocks_count)
                broken("a descriptor outside the volume was accepted");
        }
        volume_writable(*ctx);
        // The inodes at the edges of the first groups, and the last one.
        const uint32_t per_group = vol.super.s_inodes_per_group;
        for (uint32_t g = 0; g < vol.group_count && g < 8; ++g) {
            const uint64_t first = static_cast<uint64_t>(g) * per_group + 1;
            for (uint64_t n : {first, first + per_group - 1})
                if (n <= UINT32_MAX) load_inode(*ctx, static_cast<uint32_t>(n));
        }
        load_inode(*ctx, vol.super.s_inodes_count);
        load_inode(*ctx, EXT2_ROOT_INODE);
    } catch (const process_exit&) {
    }
    m.check_requests();
    return 0;
}
