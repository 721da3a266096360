#include "platform/host_platform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace xtls {

namespace {

constexpr uint64_t SECTOR = 512;
constexpr size_t STDOUT_BUFFER = 64 * 1024;
// Small reads (an inode, a directory or bitmap block) are served from a
// read-ahead window of the image, as a DOS disk cache would: a listing loads
// thousands of inodes that lie side by side in the inode table, and one
// system call each would cost more than the listing itself. Larger reads
// (the runs of a file's contents) go straight to the caller's buffer.
constexpr uint64_t READ_AHEAD = 64 * 1024;
constexpr uint64_t READ_AHEAD_MAX_REQUEST = 4 * 1024;
constexpr size_t READ_WINDOWS = 4;
// Writes of consecutive sectors are gathered into one write of at most this
// many bytes: a diskette copy asks for one block at a time, and a system
// call per block would cost more than the bytes it moves.
constexpr uint64_t GATHER_MAX = 1024 * 1024;
// DOS numbers the handles of files after its five standard ones.
constexpr int FIRST_FILE_HANDLE = 5;

const char* drive_variable(uint8_t drive) {
    switch (drive) {
        case 0x80: return "XTLS_HD0";
        case 0x81: return "XTLS_HD1";
        case 0x82: return "XTLS_HD2";
        case 0x83: return "XTLS_HD3";
        case 0x00: return "XTLS_FD0";
        case 0x01: return "XTLS_FD1";
        default: return nullptr;
    }
}

void hint(const std::string& text) {
    const std::string line = "xtls: " + text + "\n";
    host::write_text(host::stream::STDERR, line.data(), line.size());
}

// Byte ranges [begin, end), kept apart (a lookup finds the one that
// starts at or before an offset). Bounded: past RANGES_MAX it starts over,
// which costs probes again, never a wrong answer.
class range_set {
public:
    // The end of the range that holds offset; offset itself when none does.
    uint64_t end_of(uint64_t offset) const {
        auto it = ranges_.upper_bound(offset);
        if (it == ranges_.begin()) return offset;
        --it;
        return offset < it->second ? it->second : offset;
    }
    void add(uint64_t begin, uint64_t end) {
        if (begin >= end) return;
        if (ranges_.size() >= RANGES_MAX) ranges_.clear();
        remove(begin, end);
        ranges_[begin] = end;
    }
    // Takes [begin, end) out, cutting the ranges it overlaps.
    void remove(uint64_t begin, uint64_t end) {
        auto it = ranges_.upper_bound(begin);
        if (it != ranges_.begin()) --it;
        while (it != ranges_.end() && it->first < end) {
            const uint64_t from = it->first, to = it->second;
            if (to <= begin) {
                ++it;
                continue;
            }
            it = ranges_.erase(it);
            if (from < begin) ranges_[from] = begin;
            if (end < to) ranges_[end] = to;
        }
    }

private:
    static constexpr size_t RANGES_MAX = 1024;
    std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace

// One open image. Drives naming the same file share it, so that the process
// never holds two conflicting locks on one file.
struct host_platform::image {
    std::string path;
    host::handle lock_handle = host::NO_HANDLE;   // read-only; holds the lock for the whole run
    host::handle write_handle = host::NO_HANDLE;  // read-write, opened on the first write
    bool exclusive = false;
    bool read_only_said = false;  // the hint, once (a write is tried again)
    uint64_t size = 0;
    uint64_t volume = 0, index = 0;  // who the file is (host::file_info)
    // A window's bytes: made larger without being zeroed, as a window is
    // read over whole at once (zeroing 64 KiB first cost more than the
    // reads a delete makes).
    struct window_bytes {
        std::unique_ptr<uint8_t[]> store;
        size_t length = 0, room = 0;
        uint8_t* data() { return store.get(); }
        size_t size() const { return length; }
        bool empty() const { return length == 0; }
        void clear() { length = 0; }
        void resize(size_t n) {
            if (n > room) {
                store = std::make_unique_for_overwrite<uint8_t[]>(n);
                room = n;
            }
            length = n;
        }
    };
    // The read-ahead windows: bytes of the image from their offset on, kept
    // up to date by every write, so that none holds what was overwritten.
    // A few of them, the one used longest ago refilled: a tree copy reads
    // an inode, then that file's data block, then the next inode, and one
    // window would be refilled at each step.
    struct read_window {
        window_bytes bytes;
        uint64_t offset = 0;
        uint32_t reads = 0;      // requests served since it was read
        uint64_t last_use = 0;   // the image's use count when it last served
    };
    std::array<read_window, READ_WINDOWS> windows{};
    uint64_t window_uses = 0;
    // Written bytes not yet on the image (from gathered_offset on): one run
    // of consecutive sectors, the requests' bytes in their order. Issued as
    // one write before the next write that does not continue the run,
    // before every flush, on every refused request and when the process
    // ends; until then reads find them laid over the file's bytes.
    std::vector<uint8_t> gathered;
    uint64_t gathered_offset = 0;
    // A gathered write failed (host error write_error): the image answers every
    // later request with an I/O error and nothing more is written to it, so
    // that the failure cannot be retried away and no write lands after it.
    bool failed = false;
    host::error_code write_error = 0;

    // What probes of the image file found: ranges that hold no data (holes
    // of a sparse image) and ranges that do. A hole reads as zeros without a
    // read: the system would otherwise fill page cache with zeros for it,
    // and a fresh volume image is mostly holes that a copy reads (the
    // window, the preliminary read of each diskette write) right before
    // writing them, which also slows the flush that follows. Only our own
    // writes change the file (it is locked): a write takes its range out
    // of the holes.
    range_set holes, data_ranges;

    // Issues the gathered bytes; false once a write of them has failed.
    bool drain() {
        if (failed) return false;
        if (gathered.empty()) return true;
        const bool written =
            host::write_at(write_handle, gathered.data(), gathered.size(), gathered_offset, write_error);
        if (!written) failed = true;
        holes.remove(gathered_offset, gathered_offset + gathered.size());
        gathered.clear();
        return written;
    }

    // After a write the read-write handle is the one that sees it first;
    // both are on the same file, so either serves.
    host::handle handle() const { return write_handle != host::NO_HANDLE ? write_handle : lock_handle; }

    // Learns what the file holds at offset: a hole or data, and how far.
    // Where the host cannot tell, everything is data.
    void probe(uint64_t offset) {
        const host::extent e = host::probe(handle(), offset);
        switch (e.what) {
            case host::extent::HOLE_TO_END: holes.add(offset, size); break;
            case host::extent::HOLE: holes.add(offset, e.end); break;
            case host::extent::DATA: data_ranges.add(offset, e.end); break;
            case host::extent::UNKNOWN: data_ranges.add(0, UINT64_MAX); break;
        }
    }

    // What the file holds at offset, a hole or data, and where that ends,
    // asking the system once per range. The end is offset itself when
    // nothing can be told (past the end of the file).
    struct extent {
        bool hole;
        uint64_t end;
    };
    extent extent_at(uint64_t offset) {
        for (bool asked = false;; asked = true) {
            if (const uint64_t end = holes.end_of(offset); end > offset) return {true, end};
            if (const uint64_t end = data_ranges.end_of(offset); end > offset) return {false, end};
            if (asked) return {false, offset};
            probe(offset);
        }
    }

    // Where, from `from` on (up to `limit`), the bytes as they stand stop
    // holding data: the start of the first hole, or limit. Gathered bytes
    // count as data.
    uint64_t data_reach(uint64_t from, uint64_t limit) {
        uint64_t at = from;
        while (at < limit) {
            const extent e = extent_at(at);
            if (e.hole) break;
            if (e.end == at) return limit;  // cannot tell
            at = e.end;
        }
        if (!gathered.empty() && gathered_offset < limit && gathered_offset + gathered.size() > at) return limit;
        return std::min(at, limit);
    }

    // The bytes [offset, offset + length) as they stand: the file's, its
    // holes as zeros without reading them, with the gathered writes laid
    // over them, so that a read sees every write before it without
    // issuing them.
    bool read(uint8_t* buffer, size_t length, uint64_t offset, bool& short_read) {
        short_read = false;
        const uint64_t end = offset + length;
        for (uint64_t at = offset; at < end;) {
            const extent e = extent_at(at);
            // Past the end of the file the read itself tells.
            const uint64_t to = e.end > at ? std::min(e.end, end) : end;
            if (e.hole)
                std::memset(buffer + (at - offset), 0, static_cast<size_t>(to - at));
            else if (!host::read_at(handle(), buffer + (at - offset), static_cast<size_t>(to - at), at, short_read))
                return false;
            at = to;
        }
        const uint64_t run_end = gathered_offset + gathered.size();
        const uint64_t from = std::max(offset, gathered_offset);
        const uint64_t to = std::min(end, run_end);
        if (!gathered.empty() && from < to)
            std::memcpy(buffer + (from - offset), gathered.data() + (from - gathered_offset),
                        static_cast<size_t>(to - from));
        return true;
    }
    bool in_use = false;  // the running system uses it (used_by_system)

    ~image() {
        drain();
        if (write_handle != host::NO_HANDLE) host::close(write_handle);
        if (lock_handle != host::NO_HANDLE) host::close(lock_handle);
    }
};

host_platform::host_platform() { host::prepare_process(); }

host_platform::~host_platform() {
    drain_all();
    flush_stdout();
    for (const auto& [handle, file] : files_) host::close(file.h);
    for (const auto& [name, copy] : drained_)
        if (copy != host::NO_HANDLE) host::close(copy);
}

bool host_platform::finish() {
    if (progress_width_ > 0) show_progress(std::string());
    const bool written = drain_all();
    flush_stdout();
    if (!any_drive_present_ && !unset_hint_.empty()) hint(unset_hint_);
    unset_hint_.clear();
    return written;
}

void host_platform::flush_stdout() {
    if (out_.empty()) return;
    host::write_text(host::stream::STDOUT, out_.data(), out_.size());
    out_.clear();
}

// --- Disks ---

std::shared_ptr<host_platform::image> host_platform::open_image(const std::string& variable,
                                                                const char* path) {
    host::error_code error = 0;
    const host::handle h = host::open_file(path, host::open_mode::READ, error);
    if (h == host::NO_HANDLE) {
        hint(variable + ": cannot open '" + path + "': " + host::error_text(error));
        if (const std::string advice = host::open_advice(path, error); !advice.empty()) hint(advice);
        return nullptr;
    }
    host::file_info info;
    if (!host::describe(h, info, error)) {
        hint(variable + ": cannot open '" + path + "': " + host::error_text(error));
        host::close(h);
        return nullptr;
    }
    if (info.kind != host::file_kind::REGULAR && info.kind != host::file_kind::DISK) {
        hint(variable + ": '" + path + "' is not a disk image file or block device");
        host::close(h);
        return nullptr;
    }
    for (auto& [number, d] : drives_) {
        if (d.file && d.file->volume == info.volume && d.file->index == info.index) {
            host::close(h);
            return d.file;
        }
    }
    auto img = std::make_shared<image>();
    img->path = path;
    img->lock_handle = h;
    img->volume = info.volume;
    img->index = info.index;
    img->exclusive = claimed_;
    // Where the file system has no locks the image is used unlocked.
    if (host::lock(h, claimed_, false) == host::lock_result::BUSY) {
        hint("waiting for another process to release '" + img->path + "'");
        host::lock(h, claimed_, true);
    }
    img->in_use = host::used_by_system(h);
    if (img->in_use && !claimed_)
        hint("'" + img->path + "' is in use by the running system (mounted): what is shown may be stale");
    img->size = info.size;
    return img;
}

host_platform::drive_state* host_platform::open_drive(uint8_t drive) {
    const char* variable = drive_variable(drive);
    if (variable == nullptr) return nullptr;
    drive_state& d = drives_[drive];
    if (d.tried) return d.file ? &d : nullptr;
    d.tried = true;

    const char* path = host::get_env(variable);
    if (path == nullptr || *path == '\0') {
        if (unset_hint_.empty())
            unset_hint_ = std::string("no disk image: set ") + variable +
                          " to a disk image file or block device";
        return nullptr;
    }
    const std::string chs_variable = std::string(variable) + "_CHS";
    const char* chs_text = host::get_env(chs_variable.c_str());
    disk_geometry given;
    if (chs_text != nullptr && *chs_text != '\0') {
        if (!parse_chs_text(chs_text, given)) {
            hint(chs_variable + " must be cylinders/heads/sectors, e.g. 1024/16/63");
            return nullptr;
        }
        if (given.sectors == 0) {
            hint(chs_variable + " gives 0 sectors per track: drive treated as absent");
            return nullptr;
        }
    }
    std::shared_ptr<image> img = open_image(variable, path);
    if (!img) return nullptr;
    d.file = img;
    any_drive_present_ = true;

    if (given.sectors != 0) {
        d.geometry = given;
    } else if (drive < 0x80) {
        d.geometry = diskette_geometry(img->size);
    } else {
        std::array<uint8_t, SECTOR> first{};
        bool short_read = false;
        const bool have = img->size >= SECTOR &&
                          host::read_at(img->lock_handle, first.data(), first.size(), 0, short_read);
        d.geometry = hard_disk_geometry(img->size, have ? first.data() : nullptr);
    }
    return &d;
}

uint8_t host_platform::bios_get_parameters(uint8_t drive, bios_parameters& params) {
    drive_state* d = open_drive(drive);
    if (d == nullptr) return BIOS_BAD_REQUEST;
    params.max_cylinder = static_cast<uint16_t>(d->geometry.cylinders - 1);
    params.max_head = static_cast<uint8_t>(d->geometry.heads - 1);
    params.sectors = static_cast<uint8_t>(d->geometry.sectors);
    return BIOS_OK;
}

uint8_t host_platform::locate(drive_state& d, chs_address a, uint8_t count, uint64_t& offset) {
    const disk_geometry& g = d.geometry;
    if (count == 0 || a.sector == 0 || a.sector > g.sectors || a.head >= g.heads ||
        a.cylinder >= g.cylinders)
        return BIOS_BAD_REQUEST;
    const uint64_t first = (static_cast<uint64_t>(a.cylinder) * g.heads + a.head) * g.sectors +
                           (a.sector - 1u);
    const uint64_t end = first + count;
    if (end > static_cast<uint64_t>(g.cylinders) * g.heads * g.sectors ||
        end * SECTOR > d.file->size)
        return BIOS_SECTOR_NOT_FOUND;
    offset = first * SECTOR;
    return BIOS_OK;
}

uint8_t host_platform::bios_read(uint8_t drive, chs_address address, uint8_t count,
                                 uint8_t* buffer) {
    drive_state* d = open_drive(drive);
    uint64_t offset = 0;
    uint8_t status = d == nullptr ? uint8_t{BIOS_BAD_REQUEST} : locate(*d, address, count, offset);
    if (status == BIOS_OK) status = read_at(*d->file, offset, count * SECTOR, buffer);
    return settle(status);
}

uint8_t host_platform::bios_write(uint8_t drive, chs_address address, uint8_t count,
                                  const uint8_t* buffer) {
    drive_state* d = open_drive(drive);
    uint64_t offset = 0;
    uint8_t status = d == nullptr ? uint8_t{BIOS_BAD_REQUEST} : locate(*d, address, count, offset);
    if (status == BIOS_OK) status = write_at(*d->file, offset, count * SECTOR, buffer);
    return settle(status);
}

uint8_t host_platform::settle(uint8_t status) {
    // A refused request may be the last before the program gives up: what
    // was written before it must be on the image by then.
    if (status != BIOS_OK) drain_all();
    return status;
}

bool host_platform::drain_all() {
    bool written = true;
    for (auto& [number, d] : drives_) {
        if (!d.file || d.file->drain()) continue;
        // Told once per image, however many drives name it.
        if (d.file->write_error != 0)
            hint("writing to '" + d.file->path + "' failed: " + host::error_text(d.file->write_error));
        d.file->write_error = 0;
        written = false;
    }
    return written;
}

uint8_t host_platform::read_at(image& img, uint64_t offset, uint64_t length, uint8_t* buffer) {
    if (img.failed) return BIOS_IO_ERROR;
    bool short_read = false;
    if (length <= READ_AHEAD_MAX_REQUEST) {
        image::read_window* window = nullptr;
        for (image::read_window& w : img.windows) {
            if (offset >= w.offset && offset + length <= w.offset + w.bytes.size()) window = &w;
        }
        if (window == nullptr) {
            // The window that continues into the request is refilled
            // (a file read block by block), else the one used longest ago.
            for (image::read_window& w : img.windows) {
                if (offset == w.offset + w.bytes.size() && !w.bytes.empty()) window = &w;
            }
            const bool continues = window != nullptr;
            if (!continues) {
                window = &img.windows[0];
                for (image::read_window& w : img.windows) {
                    if (w.last_use < window->last_use) window = &w;
                }
            }
            // Reads far apart (a file's map blocks, one every 257 blocks)
            // would each read a whole window for one block: after a window
            // that served only the read that filled it, the next one holds
            // just the request's 4 KiB, unless the read continues where
            // that window ended.
            const uint64_t want = window->reads == 1 && !continues ? READ_AHEAD_MAX_REQUEST : READ_AHEAD;
            // locate() has checked that the request ends inside the image.
            // A window stops where a hole begins after the request: past
            // it, it would hold zeros only, and filling pages with zeros
            // costs more than the reads they would serve.
            const uint64_t size =
                std::max(length, img.data_reach(offset + length, offset + std::min(want, img.size - offset)) - offset);
            window->reads = 0;
            window->bytes.resize(static_cast<size_t>(size));
            window->offset = offset;
            if (!img.read(window->bytes.data(), window->bytes.size(), offset, short_read)) window->bytes.clear();
        }
        if (!window->bytes.empty()) {
            ++window->reads;
            window->last_use = ++img.window_uses;
            std::memcpy(buffer, window->bytes.data() + (offset - window->offset), static_cast<size_t>(length));
            return BIOS_OK;
        }
        // The window could not be read whole: the request alone is tried.
    }
    if (!img.read(buffer, static_cast<size_t>(length), offset, short_read))
        return short_read ? BIOS_SECTOR_NOT_FOUND : BIOS_IO_ERROR;
    return BIOS_OK;
}

uint8_t host_platform::write_at(image& img, uint64_t offset, uint64_t length,
                                const uint8_t* buffer) {
    // Writing needs the exclusive hold taken at the first open; a shared
    // one is never upgraded, as what was read under it may be stale by then.
    if (!img.exclusive) return BIOS_WRITE_PROTECTED;
    if (img.write_handle == host::NO_HANDLE) {
        host::error_code error = 0;
        const host::handle h = host::open_file(img.path, host::open_mode::READ_WRITE, error);
        if (h == host::NO_HANDLE) {
            // The BIOS status alone reads as a diskette's write-protect tab.
            if (!img.read_only_said)
                hint("the image file is read-only: " + img.path + " (" + host::error_text(error) + ")");
            img.read_only_said = true;
            return BIOS_WRITE_PROTECTED;
        }
        host::file_info info;
        if (!host::describe(h, info, error) || info.volume != img.volume || info.index != img.index) {
            // The name now leads to another file than the one read and locked.
            host::close(h);
            return BIOS_IO_ERROR;
        }
        img.write_handle = h;
    }
    if (img.failed) return BIOS_IO_ERROR;
    // Writes to another image came first: they reach their image first.
    for (auto& [number, d] : drives_)
        if (d.file && d.file.get() != &img && !d.file->drain()) return BIOS_IO_ERROR;
    const uint64_t run_end = img.gathered_offset + img.gathered.size();
    const bool continues = !img.gathered.empty() && offset >= img.gathered_offset &&
                           offset <= run_end && offset + length - img.gathered_offset <= GATHER_MAX;
    if (!continues) {
        // Another run: the one before reaches the image first.
        if (!img.drain()) return BIOS_IO_ERROR;
        if (img.gathered.capacity() == 0) img.gathered.reserve(GATHER_MAX);
        img.gathered_offset = offset;
    }
    // Over what the run holds already, then on behind it (never filled with
    // zeros first: most writes only add to the run).
    const size_t at = static_cast<size_t>(offset - img.gathered_offset);
    const size_t over = std::min(static_cast<size_t>(length), img.gathered.size() - at);
    std::memcpy(img.gathered.data() + at, buffer, over);
    img.gathered.insert(img.gathered.end(), buffer + over, buffer + length);
    // The windows keep what they hold of the written range up to date.
    for (image::read_window& w : img.windows) {
        const uint64_t from = std::max(offset, w.offset);
        const uint64_t to = std::min(offset + length, w.offset + w.bytes.size());
        if (from < to)
            std::memcpy(w.bytes.data() + (from - w.offset), buffer + (from - offset), static_cast<size_t>(to - from));
    }
    return BIOS_OK;
}

// The extended services address the image by sector number alone: every
// sector of a hard-disk image is reached, whatever its geometry. Diskettes
// answer as a BIOS without the extension does.
uint8_t host_platform::bios_check_extensions(uint8_t drive) {
    if (drive < 0x80 || open_drive(drive) == nullptr) return BIOS_BAD_REQUEST;
    return BIOS_OK;
}

uint8_t host_platform::bios_get_extended_parameters(uint8_t drive,
                                                    bios_extended_parameters& params) {
    if (drive < 0x80) return BIOS_BAD_REQUEST;
    drive_state* d = open_drive(drive);
    if (d == nullptr) return BIOS_BAD_REQUEST;
    params.total_sectors = d->file->size / SECTOR;
    params.bytes_per_sector = SECTOR;
    return BIOS_OK;
}

uint8_t host_platform::locate_packet(uint8_t drive, const disk_address_packet& packet,
                                     drive_state*& d, uint64_t& offset) {
    if (drive < 0x80) return BIOS_BAD_REQUEST;
    d = open_drive(drive);
    if (d == nullptr || packet.count == 0 || packet.count > 127) return BIOS_BAD_REQUEST;
    const uint64_t sectors = d->file->size / SECTOR;
    if (packet.sector >= sectors || packet.count > sectors - packet.sector)
        return BIOS_SECTOR_NOT_FOUND;
    offset = packet.sector * SECTOR;
    return BIOS_OK;
}

uint8_t host_platform::bios_extended_read(uint8_t drive, const disk_address_packet& packet,
                                          uint8_t* buffer) {
    drive_state* d = nullptr;
    uint64_t offset = 0;
    uint8_t status = locate_packet(drive, packet, d, offset);
    if (status == BIOS_OK) status = read_at(*d->file, offset, packet.count * SECTOR, buffer);
    return settle(status);
}

uint8_t host_platform::bios_extended_write(uint8_t drive, const disk_address_packet& packet,
                                           const uint8_t* buffer) {
    drive_state* d = nullptr;
    uint64_t offset = 0;
    uint8_t status = locate_packet(drive, packet, d, offset);
    if (status == BIOS_OK) status = write_at(*d->file, offset, packet.count * SECTOR, buffer);
    return settle(status);
}

bool host_platform::flush_drive(uint8_t drive) {
    auto it = drives_.find(drive);
    if (it == drives_.end() || !it->second.file) return true;
    image& img = *it->second.file;
    if (img.failed) return false;
    if (img.write_handle == host::NO_HANDLE) return true;
    return img.drain() && host::sync(img.write_handle);
}

void host_platform::claim_drives_for_writing() { claimed_ = true; }

bool host_platform::medium_ends_before(uint8_t drive, uint64_t end, uint64_t claimed_end) {
    auto it = drives_.find(drive);
    if (it == drives_.end() || !it->second.file) return false;
    const uint64_t sectors = it->second.file->size / SECTOR;
    // An image cut short (a partial copy, a download that stopped): the
    // refusal alone would not tell why the partition is out of reach.
    if (sectors < claimed_end && !short_medium_said_) {
        hint("the image ends at sector " + std::to_string(sectors) + ", the partition at sector " +
             std::to_string(claimed_end));
        short_medium_said_ = true;
    }
    return end > sectors;
}

bool host_platform::drive_in_use(uint8_t drive, uint64_t first, uint64_t count) {
    const drive_state* d = open_drive(drive);
    return d != nullptr && d->file->in_use &&
           host::used_in_range(d->file->lock_handle, first * SECTOR, (first + count) * SECTOR);
}

std::string host_platform::unholdable_name(const std::string& name) { return host::unholdable_name(name); }

// --- Stops ---

void host_platform::hold_interruptions(bool hold) {
    if (hold == holding_) return;
    holding_ = hold;
    host::hold_stops(hold);
}

bool host_platform::interrupted() { return host::stop_requested(); }

// --- DOS services ---

void host_platform::int21(dos_registers& regs, const char* path) {
    const uint16_t ax = regs.ax;
    if ((ax >> 8) == 0x30) {  // DOS version 7.0
        regs.ax = 0x0007;
        regs.carry = false;
    } else if (ax == 0x6C00 || ax == 0x716C) {  // extended create, long names allowed
        host::error_code error = 0;
        const host::handle h = path == nullptr ? host::NO_HANDLE : host::create_file(path, error);
        if (h == host::NO_HANDLE) {
            // DOS's error code says little ("Error creating long filename"):
            // the host's reason goes beside it.
            if (path != nullptr) hint(std::string("cannot create '") + path + "': " + host::error_text(error));
            regs.carry = true;
            regs.ax = path == nullptr ? 0x0003 : host::dos_error_of(error);
            return;
        }
        regs.ax = static_cast<uint16_t>(add_file(h));
        regs.carry = false;
    } else {
        // Volume lock and unlock (440Dh) belong to a Windows DOS box, which
        // is never running here.
        regs.carry = true;
    }
}

void host_platform::int2f(dos_registers& regs) {
    if (regs.ax == 0x1600) regs.ax = 0x0000;  // Windows enhanced mode: not running
}

// --- Files ---

int host_platform::add_file(host::handle h) {
    int number = FIRST_FILE_HANDLE;
    while (files_.count(number)) ++number;
    files_[number].h = h;
    return number;
}

bool host_platform::file_exists(const std::string& path) {
    // Any name, long or short; a dangling link counts too, as creating the
    // file would go through it.
    return host::exists(path);
}

int host_platform::open_for_reading(const std::string& path) {
    // A stream already read through is served from its copy: opening it
    // again would wait for a writer that is gone, or find it empty.
    if (const auto known = drained_.find(path); known != drained_.end()) return reopen_drained(known->second);
    host::error_code error = 0;
    const host::handle h = host::open_file(path, host::open_mode::READ, error);
    if (h == host::NO_HANDLE) {
        // Said once: a later opening of the name fails without a word.
        hint("cannot open '" + path + "': " + host::error_text(error));
        drained_[path] = host::NO_HANDLE;
        return -1;
    }
    host::file_info info;
    if (!host::describe(h, info, error) || info.kind != host::file_kind::STREAM) return add_file(h);
    return drain_source(path, h);
}

int host_platform::drain_source(const std::string& path, host::handle h) {
    std::string name;
    host::error_code error = 0;
    const host::handle copy = host::make_temporary(name, error);
    if (copy == host::NO_HANDLE) {
        hint("cannot make a temporary copy of '" + path + "' in " + name + ": " + host::error_text(error));
        host::close(h);
        drained_[path] = host::NO_HANDLE;
        return -1;
    }
    std::vector<uint8_t> buffer(64 * 1024);
    std::string failure;
    for (;;) {
        const long n = host::read_some(h, buffer.data(), buffer.size());
        if (n < 0) {
            failure = "cannot read '" + path + "': " + host::error_text(host::last_error());
            break;
        }
        if (n == 0) break;
        if (host::write_all(copy, buffer.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            failure = "cannot keep a copy of '" + path + "' in " + name + ": " + host::error_text(host::last_error());
            break;
        }
    }
    host::close(h);
    if (!failure.empty()) {
        hint(failure);
        host::close(copy);
        // What was read is gone: a later opening finds nothing to read.
        drained_[path] = host::NO_HANDLE;
        return -1;
    }
    drained_[path] = copy;
    return reopen_drained(copy);
}

// Handles of one copy share their position: the write command reads it
// through one handle at a time.
int host_platform::reopen_drained(host::handle copy) {
    if (copy == host::NO_HANDLE) return -1;
    const host::handle h = host::duplicate(copy);
    if (h == host::NO_HANDLE) return -1;
    host::seek(h, 0);
    return add_file(h);
}

long host_platform::read_file(int handle, uint8_t* buffer, size_t length) {
    const auto it = files_.find(handle);
    if (it == files_.end()) return -1;
    return host::read_some(it->second.h, buffer, length);
}

long host_platform::write_file(int handle, const uint8_t* buffer, size_t length) {
    if (handle == DOS_STDOUT) {
        flush_stdout();  // keep messages and contents in order
        return static_cast<long>(host::write_all(host::standard(host::stream::STDOUT), buffer, length));
    }
    const auto it = files_.find(handle);
    if (it == files_.end()) return -1;
    const size_t written = host::write_all(it->second.h, buffer, length);
    it->second.written_to += written;
    return static_cast<long>(written);
}

bool host_platform::skip_in_file(int handle, uint64_t length) {
    const auto it = files_.find(handle);
    if (it == files_.end()) return false;
    // Only a file of the host's file system keeps a hole; a stream or a
    // device cannot move.
    host::file_info info;
    host::error_code error = 0;
    if (!host::describe(it->second.h, info, error) || info.kind != host::file_kind::REGULAR) return false;
    if (!host::seek(it->second.h, it->second.written_to + length)) return false;
    it->second.written_to += length;
    return true;
}

bool host_platform::set_file_size(int handle, uint64_t size) {
    const auto it = files_.find(handle);
    return it != files_.end() && host::set_size(it->second.h, size);
}

void host_platform::close_file(int handle) {
    const auto it = files_.find(handle);
    if (it == files_.end()) return;
    host::close(it->second.h);
    files_.erase(it);
}

uint64_t host_platform::skip_hole(int handle, uint64_t position, uint64_t align) {
    const auto it = files_.find(handle);
    if (it == files_.end()) return position;
    dos_file& f = it->second;
    // A file is read front to back: one probe finds a run of data that
    // serves every call inside it.
    if (position >= f.data_begin && position < f.data_end) return position;
    uint64_t data = position;
    host::extent e = host::probe(f.h, position);
    if (e.what == host::extent::UNKNOWN) {
        // The host cannot tell holes here: the whole file is data.
        f.data_begin = 0;
        f.data_end = UINT64_MAX;
        return position;
    }
    if (e.what == host::extent::HOLE_TO_END) {  // nothing but a hole up to the end
        host::file_info info;
        host::error_code error = 0;
        if (host::describe(f.h, info, error) && info.size > 0) data = info.size;
    } else {
        if (e.what == host::extent::HOLE) {
            data = e.end;
            e = host::probe(f.h, data);
        }
        f.data_begin = data;
        f.data_end = e.what == host::extent::DATA ? e.end : UINT64_MAX;
    }
    uint64_t target = align != 0 ? data - data % align : data;
    if (target < position) target = position;
    if (!host::seek(f.h, target)) {
        host::seek(f.h, position);
        f.data_begin = f.data_end = 0;
        return position;
    }
    return target;
}

// --- Console ---

void host_platform::write_stdout(const char* text, size_t length) {
    // A message never lands behind the progress line on the same screen.
    if (progress_width_ > 0) show_progress(std::string());
    out_.append(text, length);
    if (out_.size() >= STDOUT_BUFFER) flush_stdout();
}

void host_platform::write_stderr(const char* text, size_t length) {
    host::write_text(host::stream::STDERR, text, length);
}

int host_platform::read_answer() {
    flush_stdout();
    if (host::is_terminal(host::stream::STDIN)) return host::read_key();
    // Not a terminal: the first character of the next line, the whole line
    // consumed, one byte at a time so that nothing after it is taken.
    const host::handle in = host::standard(host::stream::STDIN);
    int first = -1;
    for (;;) {
        uint8_t c = 0;
        if (host::read_some(in, &c, 1) != 1) break;
        if (first < 0) first = c;
        if (c == '\n') break;
    }
    return first;
}

bool host_platform::progress_possible(bool contents_on_stdout) {
    return host::is_terminal(host::stream::STDERR) &&
           !(contents_on_stdout && host::is_terminal(host::stream::STDOUT));
}

void host_platform::show_progress(const std::string& text) {
    if (text.empty() && progress_width_ == 0) return;  // nothing on screen
    flush_stdout();
    // Back to the line's start, the new text, blanks over what the last
    // text had more; a cleared line leaves the cursor at its start.
    std::string line = "\r" + text;
    if (progress_width_ > text.size()) line.append(progress_width_ - text.size(), ' ');
    if (text.empty()) line += '\r';
    progress_width_ = text.size();
    host::write_text(host::stream::STDERR, line.data(), line.size());
}

int64_t host_platform::monotonic_ms() { return host::monotonic_ms(); }

// --- Environment, clock, companion ---

const char* host_platform::get_env(const char* name) { return host::get_env(name); }

int64_t host_platform::current_time() { return host::now(); }

void host_platform::local_time(int64_t t, std::tm& out) {
    // The host's zone, as ls shows times: TZ, else the system's local time.
    if (!time_zone_ready_) {
        host::set_up_local_time();
        time_zone_ready_ = true;
    }
    host::local_time(t, out);
}

bool host_platform::run_companion(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    flush_stdout();
    return host::run_and_wait(argv);
}

}  // namespace xtls
