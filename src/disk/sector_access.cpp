// Byte locations in the partition become BIOS requests: by 64-bit sector
// number on drives with the extended services, by cylinder/head/sector on
// the others.
// Every request is bound-checked against the partition (first and last
// sector), moves whole sectors through a temporary buffer, and is retried
// up to three times per BIOS call; writes read the touched sectors first so
// that the bytes around the caller's range go back unchanged.
#include "disk/sector_access.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "journal/journal.h"
#include "journal/transaction.h"
#include "run_context.h"

namespace xtls {

namespace {

// The BIOS moves at most this many sectors per call here; longer requests
// are split into consecutive calls.
constexpr uint32_t MAX_SECTORS_PER_CALL = 127;
constexpr int ATTEMPTS = 3;

// The address of an absolute sector with the cylinder not yet narrowed to
// what a BIOS call can carry.
struct disk_address {
    uint64_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;
};

// False when the drive's geometry is unknown (0 heads or sectors), leaving
// the address at zero.
bool address_of(const drive_info& d, uint64_t absolute, disk_address& a) {
    const uint32_t per_cylinder = static_cast<uint16_t>(d.heads * d.sectors_per_track);
    if (per_cylinder == 0 || d.sectors_per_track == 0) {
        a = disk_address{};
        return false;
    }
    a.cylinder = absolute / per_cylinder;
    a.head = static_cast<uint32_t>((absolute / d.sectors_per_track) % d.heads);
    a.sector = static_cast<uint32_t>(absolute % d.sectors_per_track) + 1;
    return true;
}

// Sector (counted from the partition's first) holding the request's last
// byte; the first sector for an empty request.
uint64_t last_sector_of(byte_location location, uint32_t length) {
    if (length == 0) return location / SECTOR_SIZE;
    return (location + length - 1) / SECTOR_SIZE;
}

// Where the partition ends (absolute sector behind it) as the partition
// table and, once loaded, the volume's own size say: a disk image cut short
// holds less than either.
uint64_t claimed_partition_end(const run_context& ctx) {
    const drive_info& d = ctx.drive;
    uint64_t sectors = d.part_length;
    if (ctx.volume.block_size != 0)
        sectors = std::max<uint64_t>(sectors, static_cast<uint64_t>(ctx.volume.super.s_blocks_count) *
                                                  (ctx.volume.block_size / SECTOR_SIZE));
    return d.part_start + sectors;
}

[[noreturn]] void refuse_above_partition(run_context& ctx, byte_location location, uint32_t length) {
    // The platform may tell why: the medium ends before the partition does.
    ctx.plat.medium_ends_before(static_cast<uint8_t>(ctx.drive.drive),
                                ctx.drive.part_start + last_sector_of(location, length) + 1,
                                claimed_partition_end(ctx));
    say(ctx, "You cannot access ABOVE the Linux partition.\n");
    end_process(-1);
}

// A request must lie inside the partition and on the medium: what lies
// beyond the end of a short disk image is out of reach as what lies beyond
// the partition.
void check_request_bounds(run_context& ctx, byte_location location, uint32_t length) {
    const uint64_t last = last_sector_of(location, length);
    if (last >= ctx.drive.part_length ||
        ctx.plat.medium_ends_before(static_cast<uint8_t>(ctx.drive.drive), ctx.drive.part_start + last + 1,
                                    claimed_partition_end(ctx)))
        refuse_above_partition(ctx, location, length);
}

// The sector count of a request at location: the counted sectors, except
// that the hard-disk minimum of two never reaches past the partition's end
// (the sector behind it belongs to someone else, or is not on the disk).
uint32_t sectors_for(run_context& ctx, byte_location location, uint16_t offset, uint32_t length) {
    uint32_t count = request_sector_count(ctx, offset, length);
    const uint64_t first = location / SECTOR_SIZE;
    const uint32_t needed =
        static_cast<uint32_t>(last_sector_of(location, length) - first + 1);
    if (count > needed && first + count > ctx.drive.part_length) count = needed;
    return count;
}

struct transfer_failure {
    uint8_t status = BIOS_OK;
    byte_location location = 0;  // first byte of the failed call
    disk_address address;
    uint32_t count = 0;
};

// Reads ('r') or writes ('w') count sectors from the partition's sector
// first_sector on, in BIOS calls of at most 127 sectors, each with up to
// three attempts. Stops at the first call that still fails.
bool transfer(run_context& ctx, char op, byte_location location, uint64_t first_sector,
              uint32_t count, uint8_t* buffer, transfer_failure& failure) {
    const drive_info& d = ctx.drive;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, MAX_SECTORS_PER_CALL);
        const uint64_t absolute = first_sector + done + d.part_start;
        uint8_t* data = buffer + static_cast<size_t>(done) * SECTOR_SIZE;
        disk_address a;
        uint8_t status = BIOS_BAD_REQUEST;
        const bool addressable = address_of(d, absolute, a);
        if (d.extended) {
            // The address above only names the sector in a failure message.
            const disk_address_packet packet{static_cast<uint8_t>(n), absolute};
            const auto drive = static_cast<uint8_t>(d.drive);
            for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
                status = op == 'r' ? ctx.plat.bios_extended_read(drive, packet, data)
                                   : ctx.plat.bios_extended_write(drive, packet, data);
                if (status == BIOS_OK) break;
            }
        } else if (addressable && a.cylinder <= 0xFFFF) {
            // A cylinder that a BIOS call cannot carry is a bad request: it
            // must never wrap onto a cylinder that can.
            const chs_address chs{static_cast<uint16_t>(a.cylinder), static_cast<uint8_t>(a.head),
                                  static_cast<uint8_t>(a.sector)};
            const auto drive = static_cast<uint8_t>(d.drive);
            const auto sectors = static_cast<uint8_t>(n);
            for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
                status = op == 'r' ? ctx.plat.bios_read(drive, chs, sectors, data)
                                   : ctx.plat.bios_write(drive, chs, sectors, data);
                if (status == BIOS_OK) break;
            }
        }
        if (status != BIOS_OK) {
            failure.status = status;
            failure.location = done == 0 ? location : (first_sector + done) * SECTOR_SIZE;
            failure.address = a;
            failure.count = n;
            return false;
        }
        done += n;
    }
    return true;
}

constexpr uint32_t FEW_SECTORS = 4;

// The temporary buffer of a request, or null when there is no memory. Its
// bytes are left unset: every request fills it before it is used, and a
// listing makes one request per inode.
std::unique_ptr<uint8_t[]> allocate(uint32_t count) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(count) * SECTOR_SIZE]);
}

}  // namespace

chs_location loc_to_chs(run_context& ctx, byte_location location) {
    const drive_info& d = ctx.drive;
    chs_location chs;
    chs.offset = static_cast<uint16_t>(location % SECTOR_SIZE);
    const uint64_t relative = location / SECTOR_SIZE;
    if (relative >= d.part_length) refuse_above_partition(ctx, location, 0);
    disk_address a;
    address_of(d, relative + d.part_start, a);
    chs.cylinder = static_cast<uint16_t>(std::min<uint64_t>(a.cylinder, 0xFFFF));
    chs.head = static_cast<uint16_t>(a.head);
    chs.sector = static_cast<uint16_t>(a.sector);
    return chs;
}

uint32_t request_sector_count(run_context& ctx, uint16_t offset, uint32_t length) {
    uint64_t count = 0;
    if (length != 0) count = (static_cast<uint64_t>(offset) + length - 1) / SECTOR_SIZE + 1;
    if (count < 2) count = is_hard_disk(ctx.drive) ? 2 : 1;
    return static_cast<uint32_t>(count);
}

uint32_t read_disk_as_is(run_context& ctx, void* destination, byte_location location, uint32_t length) {
    const chs_location chs = loc_to_chs(ctx, location);
    check_request_bounds(ctx, location, length);
    const uint32_t count = sectors_for(ctx, location, chs.offset, length);
    // Whole sectors (a file's runs of blocks) go straight to the caller;
    // only a request that starts or ends inside a sector needs a buffer.
    const bool whole_sectors = chs.offset == 0 && static_cast<uint64_t>(count) * SECTOR_SIZE == length;
    // A few sectors (an inode, a map entry) are read into the stack.
    uint8_t few[FEW_SECTORS * SECTOR_SIZE];
    std::unique_ptr<uint8_t[]> buffer;
    if (!whole_sectors && count > FEW_SECTORS && !(buffer = allocate(count))) {
        say(ctx, "Memory allocation failed in readdisk\n");
        return 0;
    }
    uint8_t* const into = whole_sectors ? static_cast<uint8_t*>(destination) : buffer ? buffer.get() : few;
    transfer_failure failure;
    if (!transfer(ctx, 'r', location, location / SECTOR_SIZE, count, into, failure)) {
        say(ctx, "Error %xh in Read Disk - loc:%lu head:%u cyl:%lu sect:%u  no_sect:%u\n",
            static_cast<unsigned>(failure.status), static_cast<unsigned long>(failure.location),
            static_cast<unsigned>(failure.address.head),
            static_cast<unsigned long>(failure.address.cylinder),
            static_cast<unsigned>(failure.address.sector), static_cast<unsigned>(failure.count));
        return 0;
    }
    if (!whole_sectors && length != 0) std::memcpy(destination, into + chs.offset, length);
    return length;
}

int32_t write_disk_as_is(run_context& ctx, const void* source, byte_location location, uint32_t length) {
    const chs_location chs = loc_to_chs(ctx, location);
    check_request_bounds(ctx, location, length);
    const uint32_t count = sectors_for(ctx, location, chs.offset, length);
    const std::unique_ptr<uint8_t[]> buffer = allocate(count);
    if (!buffer) {
        say(ctx, "Memory allocation failed in writedisk\n");
        return -1;
    }
    const uint64_t first_sector = location / SECTOR_SIZE;
    transfer_failure failure;
    // Every touched sector is read first, whole-sector requests included:
    // what lies outside the caller's range must go back as it was, and
    // sectors that could not be read are never written.
    if (!transfer(ctx, 'r', location, first_sector, count, buffer.get(), failure)) {
        say(ctx, "Read Error %xh in Write Disk\n", static_cast<unsigned>(failure.status));
        return 0;
    }
    if (length != 0) std::memcpy(buffer.get() + chs.offset, source, length);
    if (!transfer(ctx, 'w', location, first_sector, count, buffer.get(), failure)) {
        if (failure.status == BIOS_WRITE_PROTECTED) {
            say(ctx,
                "Write Error %xh in Write Disk - Disk is write protected !\nXtput does not work in "
                "a DOS box under Windows 9x\n",
                static_cast<unsigned>(failure.status));
            end_process(-1);
        }
        say(ctx, "Write Error %xh in Write Disk - loc:%lu head:%u cyl:%lu sect:%u  no_sect:%u\n",
            static_cast<unsigned>(failure.status), static_cast<unsigned long>(failure.location),
            static_cast<unsigned>(failure.address.head),
            static_cast<unsigned long>(failure.address.cylinder),
            static_cast<unsigned>(failure.address.sector), static_cast<unsigned>(failure.count));
        return 0;
    }
    return static_cast<int32_t>(length);
}

uint32_t readdisk(run_context& ctx, void* destination, byte_location location, uint32_t length) {
    if (!collected_whole(ctx, location, length) && read_disk_as_is(ctx, destination, location, length) != length)
        return 0;
    lay_over(ctx, static_cast<uint8_t*>(destination), location, length);
    return length;
}

int32_t writedisk(run_context& ctx, const void* source, byte_location location, uint32_t length) {
    if (collecting_metadata(ctx)) return collect_write(ctx, static_cast<const uint8_t*>(source), location, length);
    note_write_in_place(ctx);
    return write_disk_as_is(ctx, source, location, length);
}

}  // namespace xtls
