// Fuzz target: the partition scan (master table and the chain of extended
// tables, the GUID partition table's headers and entry arrays, the disk
// without a table) and the sector access of the partition it selects.
//
// Input: 4 header bytes, then the whole hard disk from sector 0.
//   [0] drive name: 0 "/dev/hda", 1-9 "/dev/hdaN", 10 "/dev/sda", 11-15
//       partition numbers of more than one digit
//   [1] heads - 1 (1 to 16 heads)
//   [2] sectors per track - 1 (1 to 63)
//   [3] bit 0: the partition listing (-part) instead of the selection
//       bit 1: the drive offers the extended services (sector numbers)
//       bit 2: the GUID headers and entry arrays get their checksums made
//              right first, so that what lies behind the checks is reached
#include <cstdint>
#include <string>

#include "disk/gpt.h"
#include "disk/le_bytes.h"
#include "disk/partitions.h"
#include "disk/sector_access.h"
#include "ext2/volume.h"
#include "fuzz_disk.h"

using namespace xtls;
using namespace xtls::fuzz;

namespace {

std::string name_of(uint8_t choice) {
    static const char* const LONG_NUMBERS[] = {"10", "11", "12", "128", "1000"};
    const unsigned n = choice % 16u;
    if (n == 10) return "/dev/sda";
    if (n == 0) return "/dev/hda";
    if (n > 10) return std::string("/dev/hda") + LONG_NUMBERS[n - 11];
    return "/dev/hda" + std::to_string(n);
}

// Gives the headers in sector 1 and in the last sector the checksums their
// fields call for (entry array first, where it lies on the disk).
void seal_gpt(std::vector<uint8_t>& disk) {
    const uint64_t total = disk.size() / SECTOR_SIZE;
    if (total < 3) return;
    for (uint64_t at : {uint64_t{1}, total - 1}) {
        uint8_t* h = disk.data() + at * SECTOR_SIZE;
        const uint64_t entries_lba = get_le64(h + GPT_ENTRIES_LBA_AT);
        const uint64_t bytes = static_cast<uint64_t>(get_le32(h + GPT_ENTRY_COUNT_AT)) *
                               get_le32(h + GPT_ENTRY_SIZE_AT);
        if (bytes <= GPT_MAX_ARRAY_BYTES && entries_lba < total &&
            bytes <= (total - entries_lba) * SECTOR_SIZE)
            put_le32(h + GPT_ENTRIES_CRC_AT,
                     gpt_crc32(disk.data() + entries_lba * SECTOR_SIZE, static_cast<size_t>(bytes)));
        put_le32(h + GPT_HEADER_CRC_AT, gpt_header_crc(h));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const header<4> h(data, size);
    const uint16_t heads = static_cast<uint16_t>(1 + h.bytes[1] % 16);
    const uint8_t sectors = static_cast<uint8_t>(1 + h.bytes[2] % 63);
    const uint64_t per_cylinder = static_cast<uint64_t>(heads) * sectors;
    uint64_t cylinders = ((h.rest_size + SECTOR_SIZE - 1) / SECTOR_SIZE + per_cylinder - 1) / per_cylinder;
    if (cylinders == 0) cylinders = 1;
    if (cylinders > 1024) cylinders = 1024;

    fuzz_machine m;
    m.drive = HARD_DISK;
    scripted_platform& plat = m.plat;
    std::vector<uint8_t> bytes = std::move(disk_pool());
    bytes.assign(static_cast<size_t>(cylinders * per_cylinder * SECTOR_SIZE), 0);
    const size_t copied = std::min(h.rest_size, bytes.size());
    if (copied > 0) std::memcpy(bytes.data(), h.rest, copied);
    if (h.bytes[3] & 4) seal_gpt(bytes);
    plat.add_disk(HARD_DISK, std::move(bytes), static_cast<uint16_t>(cylinders), heads, sectors)
        .extensions = (h.bytes[3] & 2) != 0;

    run_context ctx(plat);
    ctx.settings.drive_name = name_of(h.bytes[0]);
    try {
        if (h.bytes[3] & 1) {
            ctx.settings.operating_mode = MODE_PART;
            ctx.drive.drive = HARD_DISK;
            ctx.drive.partition_number = 0;
            scan_partitions(ctx);
            return 0;
        }
        parse_drive_name(ctx);
        if (scan_partitions(ctx) != 0) return 0;
    } catch (const process_exit&) {
        return 0;
    }

    // The partition chosen: every request from here on must stay inside it,
    // the two-sector minimum of a hard disk included.
    const drive_info& d = ctx.drive;
    if (d.part_length == 0) return 0;
    const size_t scan_requests = plat.requests.size();
    std::vector<uint8_t> buffer(2048);
    try {
        readdisk(ctx, buffer.data(), 0, 1024);
        readdisk(ctx, buffer.data(), static_cast<byte_location>(d.part_length - 1) * SECTOR_SIZE, 512);
        readdisk(ctx, buffer.data(), static_cast<byte_location>(d.part_length - 1) * SECTOR_SIZE + 100, 1);
        if (load_super(ctx) == 1) load_groups(ctx);
    } catch (const process_exit&) {
    }
    for (size_t i = scan_requests; i < plat.requests.size(); ++i) {
        const scripted_platform::request& r = plat.requests[i];
        const uint64_t lba =
            r.extended ? r.sector
                       : (static_cast<uint64_t>(r.address.cylinder) * heads + r.address.head) * sectors +
                             r.address.sector - 1u;
        if (r.op != 'r') broken("a write during the scan");
        if (lba < d.part_start || lba + r.count > d.part_start + d.part_length)
            broken("read outside the partition");
    }
    return 0;
}
