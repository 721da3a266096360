// Fuzz target: the writing commands (xtmod, xtrm, xtput) on a damaged
// volume. They may refuse it, or change it, but never crash, and never
// write outside the partition; a listing afterwards ends with a status too.
//
// Input: 32 header bytes, then the volume from its first byte.
//   [0]     bit 0: a hard disk (the volume in partition 1) instead of a
//           diskette; bits 1-2: 0 xtmod -f600, 1 xtrm, 2 and 3 xtput;
//           bits 3-7: the size of the file xtput copies in, in 700-byte steps
//   [1..30] the Linux path, up to the first zero byte ("/*" when empty)
//   [31]    bit 0: the volume's checksums are made right before the run
//           (superblock, descriptors, bitmaps, inodes), so that a damaged
//           checksummed volume reaches the commands past its checksums
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "ext2/checksums.h"
#include "fuzz_disk.h"

using namespace xtls;
using namespace xtls::fuzz;

namespace {

// Signs what the volume at vol (size bytes) checksums, as far as its own
// numbers lead inside those bytes: the superblock, each group's bitmaps
// and descriptor, and every inode in use of its inode table.
void sign_volume(uint8_t* vol, size_t size) {
    if (size < 2048) return;
    uint8_t* sb = vol + 1024;
    const volume_checksums cs = checksums_of_super(sb);
    if (cs.kind == checksum_kind::none) return;
    const uint64_t bs = cs.block_size;
    const uint32_t first = get_le32(sb + 20), count = get_le32(sb + 4);
    const uint32_t per_group = get_le32(sb + 32), inodes_per_group = get_le32(sb + 40);
    if (bs < 1024 || bs > 65536 || per_group == 0 || first >= count || cs.desc_size < 32 || cs.inode_size < 128)
        return;
    const uint64_t groups = std::min<uint64_t>((count - first + per_group - 1) / per_group, 1024);
    const uint64_t table = (static_cast<uint64_t>(first) + 1) * bs;
    const auto at = [&](uint64_t offset, uint64_t length) {
        return offset <= size && length <= size - offset ? vol + offset : nullptr;
    };
    for (uint32_t g = 0; g < groups; ++g) {
        uint8_t* desc = at(table + g * cs.desc_size, cs.desc_size);
        if (!desc) break;
        if (cs.kind == checksum_kind::metadata) {
            if (const uint8_t* bitmap = at(get_le32(desc) * bs, per_group / 8))
                sign_block_bitmap(cs, desc, bitmap, per_group / 8);
            if (const uint8_t* bitmap = at(get_le32(desc + 4) * bs, inodes_per_group / 8))
                sign_inode_bitmap(cs, desc, bitmap, inodes_per_group / 8);
            const uint64_t inodes = get_le32(desc + 8) * bs;
            for (uint32_t i = 0; i < std::min<uint32_t>(inodes_per_group, 4096); ++i) {
                uint8_t* inode = at(inodes + static_cast<uint64_t>(i) * cs.inode_size, cs.inode_size);
                if (!inode) break;
                if (get_le16(inode + 26) != 0) sign_inode(cs, g * inodes_per_group + i + 1, inode);
            }
        }
        sign_group_desc(cs, g, desc);
    }
    sign_super(cs, sb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const header<32> h(data, size);
    fuzz_machine m;
    if (h.bytes[31] & 1) {
        std::vector<uint8_t> volume(h.rest, h.rest + h.rest_size);
        sign_volume(volume.data(), volume.size());
        load_disk(m, volume.data(), volume.size(), h.bytes[0] & 1);
    } else {
        load_disk(m, h.rest, h.rest_size, h.bytes[0] & 1);
    }
    m.writes_allowed = true;
    const std::string drive = std::string("-s") + drive_name(m);

    std::string path(reinterpret_cast<const char*>(h.bytes + 1),
                     strnlen(reinterpret_cast<const char*>(h.bytes + 1), 30));
    if (path.empty()) path = "/*";
    std::vector<uint8_t> contents(static_cast<size_t>(h.bytes[0] >> 3) * 700);
    for (size_t k = 0; k < contents.size(); ++k) contents[k] = static_cast<uint8_t>('a' + k % 26);
    m.plat.files["in.txt"] = contents;

    switch ((h.bytes[0] >> 1) & 3) {
        case 0: run_command(m, {"xtls", "-WRITE", drive, "-f600", path}); break;
        case 1: run_command(m, {"xtls", "-WRITE", drive, "-q", "-del", path}); break;
        default: run_command(m, {"xtls", "-WRITE", drive, "-q", "-copy", "in.txt", path}); break;
    }
    m.writes_allowed = false;
    run_command(m, {"xtls", drive, "/"});
    return 0;
}
