// Shared by the fuzz targets: the fuzzer's bytes become a disk on the
// scripted BIOS stand-in, and a command or a routine runs over it the way
// the program runs it, with process_exit (the end of a run) caught.
//
// The disk is served as a diskette (the volume at its first byte) or as a
// hard disk whose master table holds one Linux partition at sector 63 with
// the bytes in it. Either way it is padded with zeros to whole cylinders.
//
// Besides the sanitizers, every target checks the one property a damaged
// image must never break: no request reaches outside the partition.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/partition_table.h"
#include "disk/partitions.h"
#include "frontend/command_line.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls::fuzz {

constexpr uint8_t DISKETTE = 0x00;
constexpr uint8_t HARD_DISK = 0x80;
constexpr uint32_t PART_START = 63;  // head 1 of cylinder 0 on 16 heads, 63 sectors
constexpr uint32_t SECTORS_PER_TRACK = 63;

// Aborts the run the way a sanitizer would: libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// The bytes of the last disk, kept for the next input: a fresh buffer of a
// few MiB for every input would cost more than the run itself.
inline std::vector<uint8_t>& disk_pool() {
    static std::vector<uint8_t> pool;
    return pool;
}

// A scripted machine holding one disk made of the fuzzer's bytes.
struct fuzz_machine {
    fuzz_machine() = default;
    fuzz_machine(const fuzz_machine&) = delete;
    fuzz_machine& operator=(const fuzz_machine&) = delete;
    ~fuzz_machine() {
        auto it = plat.disks.find(drive);
        if (it != plat.disks.end()) disk_pool() = std::move(it->second.bytes);
    }

    scripted_platform plat;
    uint8_t drive = DISKETTE;
    uint64_t first_sector = 0;  // the partition on the disk
    uint64_t sector_count = 0;
    bool writes_allowed = false;  // only the writing commands write
    size_t requests_seen = 0;

    // Every request made since the last check lies inside the partition.
    void check_requests() {
        for (size_t i = requests_seen; i < plat.requests.size(); ++i) {
            const scripted_platform::request& r = plat.requests[i];
            const bios_parameters& p = plat.disks[r.drive].params;
            const uint64_t heads = p.max_head + 1u;
            const uint64_t lba = (static_cast<uint64_t>(r.address.cylinder) * heads + r.address.head) *
                                     p.sectors + r.address.sector - 1u;
            if (r.op == 'w' && !writes_allowed) broken("a write by a reading command");
            // A flush names no sectors.
            if (r.op == 'f') {
                if (!writes_allowed) broken("a flush by a reading command");
                continue;
            }
            // A failed read moved nothing; the partition scan reads the
            // master table (the one table of these disks) in one sector.
            if (r.op == 'r' && r.status != BIOS_OK) continue;
            if (r.op == 'r' && r.drive == HARD_DISK && lba == 0 && r.count == 1) continue;
            if (lba < first_sector || lba + r.count > first_sector + sector_count)
                broken(r.op == 'w' ? "write outside the partition" : "read outside the partition");
        }
        requests_seen = plat.requests.size();
    }
};

// Heads for a disk of that many sectors on 63 sectors per track: 1 while
// 1024 cylinders of one track hold it, else 16.
inline uint16_t heads_for(uint64_t sectors) { return sectors <= 1024ull * SECTORS_PER_TRACK ? 1 : 16; }

// Puts bytes on the machine as the drive chosen. Bytes beyond 1024
// cylinders of 16 heads are dropped.
inline void load_disk(fuzz_machine& m, const uint8_t* data, size_t size, bool hard_disk) {
    m.drive = hard_disk ? HARD_DISK : DISKETTE;
    const uint64_t offset = hard_disk ? static_cast<uint64_t>(PART_START) * SECTOR_SIZE : 0;
    uint64_t volume_sectors = (size + SECTOR_SIZE - 1) / SECTOR_SIZE;
    if (volume_sectors == 0) volume_sectors = 1;
    const uint16_t heads = hard_disk ? 16 : heads_for(volume_sectors);
    const uint64_t per_cylinder = static_cast<uint64_t>(heads) * SECTORS_PER_TRACK;
    uint64_t cylinders = (offset / SECTOR_SIZE + volume_sectors + per_cylinder - 1) / per_cylinder;
    if (cylinders > 1024) cylinders = 1024;
    std::vector<uint8_t> bytes = std::move(disk_pool());
    bytes.assign(static_cast<size_t>(cylinders * per_cylinder * SECTOR_SIZE), 0);
    const size_t copied = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - offset));
    if (copied > 0) std::memcpy(bytes.data() + offset, data, copied);
    if (hard_disk) {
        m.first_sector = PART_START;
        m.sector_count = cylinders * per_cylinder - PART_START;
        partition_entry e;
        e.type = PARTITION_LINUX;
        e.start = chs_of_sector(PART_START, heads, SECTORS_PER_TRACK);
        e.end = chs_of_sector(PART_START + m.sector_count - 1, heads, SECTORS_PER_TRACK);
        e.start_sector = PART_START;
        e.sector_count = static_cast<uint32_t>(m.sector_count);
        set_table_entry(bytes.data(), 1, e);
        set_table_signature(bytes.data());
    } else {
        m.first_sector = 0;
        m.sector_count = cylinders * per_cylinder;
    }
    m.plat.add_disk(m.drive, std::move(bytes), static_cast<uint16_t>(cylinders), heads,
                    SECTORS_PER_TRACK);
    // Files read out go to standard output; a damaged size can make one of
    // many GiB, nearly all holes. Past this the copy fails as on a full disk.
    m.plat.stdout_space = 1 << 20;
}

inline const char* drive_name(const fuzz_machine& m) {
    return m.drive == HARD_DISK ? "/dev/hda1" : "/dev/fd0";
}

// Runs one command line ("xtls" and args) in a fresh run context; its exit
// status (process_exit caught as main catches it).
inline int run_command(fuzz_machine& m, const std::vector<std::string>& args) {
    m.plat.stdout_text.clear();
    run_context ctx(m.plat);
    int status;
    try {
        status = run_program(ctx, args);
    } catch (const process_exit& exit) {
        status = exit.status;
    }
    m.check_requests();
    return status;
}

// The fixed-size header of a fuzz input: leading bytes that choose what runs,
// the disk after them (so that the image's own offsets do not move).
template <size_t N>
struct header {
    uint8_t bytes[N] = {};
    const uint8_t* rest = nullptr;
    size_t rest_size = 0;

    header(const uint8_t* data, size_t size) {
        const size_t n = size < N ? size : N;
        if (n > 0) std::memcpy(bytes, data, n);
        rest = data + n;
        rest_size = size - n;
    }
};

// A fresh context with the drive selected, as the command line leaves it
// before the volume is opened. Null when the partition scan ends the run.
inline std::unique_ptr<run_context> select_drive(fuzz_machine& m) {
    auto ctx = std::make_unique<run_context>(m.plat);
    ctx->settings.drive_name = drive_name(m);
    try {
        parse_drive_name(*ctx);
        if (scan_partitions(*ctx) != 0) return nullptr;
    } catch (const process_exit&) {
        return nullptr;
    }
    return ctx;
}

}  // namespace xtls::fuzz
