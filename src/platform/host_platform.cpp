#include "platform/host_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <filesystem>
#include <set>
#include <vector>


extern char** environ;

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
// Writes of consecutive sectors are gathered into one pwrite of at most this
// many bytes: a diskette copy asks for one block at a time, and a system
// call per block would cost more than the bytes it moves.
constexpr uint64_t GATHER_MAX = 1024 * 1024;
// Local time of the DOS run time when TZ is not set: five hours behind UTC
// with the US daylight-saving rule of its day.
constexpr const char* DOS_TIME_ZONE = "EST5EDT,M4.1.0/2,M10.5.0/2";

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
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
}

// Writes all of length bytes unless the descriptor refuses; the count written.
size_t write_all(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// pread/pwrite until all bytes moved; false on an error, with short set when
// the file ended first.
bool pread_all(int fd, uint8_t* data, size_t length, uint64_t offset, bool& short_read) {
    short_read = false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            short_read = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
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

bool pwrite_all(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The one record a signal handler can reach: set when a stop was requested
// while the writing command held stops off.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void note_stop(int) { stop_requested = 1; }

}  // namespace

// --- The running system's use of a disk ---

namespace {

namespace fs = std::filesystem;

// A small file (a sysfs attribute, the mount table) read whole, with plain
// system calls: a stream costs more than the read for the handful of
// absent files every write looks at; empty when it cannot be read.
std::string whole_file(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string first_line(const fs::path& file) {
    std::string text = whole_file(file.c_str());
    text.resize(std::min(text.size(), text.find('\n')));
    return text;
}

std::string device_number(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A device ("major:minor") and its partitions, as sysfs lists them.
void add_with_partitions(const std::string& root, const std::string& device, std::set<std::string>& devices) {
    devices.insert(device);
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(root) / "dev/block" / device, ec)) {
        if (fs::exists(e.path() / "partition", ec)) {
            const std::string part = first_line(e.path() / "dev");
            if (!part.empty()) devices.insert(part);
        }
    }
}

// The "major:minor" field (the third) of every line of the mount table.
std::set<std::string> mounted_devices(const std::string& mountinfo) {
    std::set<std::string> mounted;
    const std::string table = whole_file(mountinfo.c_str());
    for (size_t line = 0; line < table.size();) {
        size_t end = table.find('\n', line);
        if (end == std::string::npos) end = table.size();
        // Fields are separated by single spaces; the third is the device.
        size_t field = line;
        for (int k = 0; k < 2 && field < end; ++k) {
            field = table.find(' ', field);
            field = field == std::string::npos || field > end ? end : field + 1;
        }
        const size_t stop = std::min(table.find(' ', field), end);
        if (field < stop) mounted.insert(table.substr(field, stop - field));
        line = end + 1;
    }
    return mounted;
}

}  // namespace

bool used_by_system(const struct stat& st, const std::string& sys_root, const std::string& mountinfo) {
    std::set<std::string> devices;
    std::error_code ec;
    if (S_ISBLK(st.st_mode)) {
        add_with_partitions(sys_root, device_number(st.st_rdev), devices);
    } else if (S_ISREG(st.st_mode)) {
        for (const fs::directory_entry& e : fs::directory_iterator(fs::path(sys_root) / "block", ec)) {
            if (e.path().filename().string().rfind("loop", 0) != 0) continue;
            const std::string backing = first_line(e.path() / "loop/backing_file");
            struct stat b {};
            if (backing.empty() || ::stat(backing.c_str(), &b) != 0) continue;
            if (b.st_dev != st.st_dev || b.st_ino != st.st_ino) continue;
            const std::string loop = first_line(e.path() / "dev");
            if (!loop.empty()) add_with_partitions(sys_root, loop, devices);
        }
    }
    if (devices.empty()) return false;
    const std::set<std::string> mounted = mounted_devices(mountinfo);
    for (const std::string& device : devices) {
        if (mounted.count(device)) return true;
        const fs::path holders = fs::path(sys_root) / "dev/block" / device / "holders";
        if (fs::directory_iterator(holders, ec) != fs::directory_iterator()) return true;
    }
    return false;
}

// One open image. Drives naming the same file share it, so that the process
// never holds two conflicting locks on one file.
struct host_platform::image {
    std::string path;
    int lock_fd = -1;   // read-only; holds the lock for the whole run
    int write_fd = -1;  // read-write, opened on the first write
    bool exclusive = false;
    bool read_only_said = false;  // the hint, once (a write is tried again)
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    // The read-ahead window: bytes of the image from window_offset on, kept
    // up to date by every write, so that it never holds what was overwritten.
    std::vector<uint8_t> window;
    uint64_t window_offset = 0;
    uint32_t window_reads = 0;  // requests the window has served since it was read
    // Written bytes not yet on the image (from gathered_offset on): one run
    // of consecutive sectors, the requests' bytes in their order. Issued as
    // one pwrite before the next write that does not continue the run,
    // before every flush, on every refused request and when the process
    // ends; until then reads find them laid over the file's bytes.
    std::vector<uint8_t> gathered;
    uint64_t gathered_offset = 0;
    // A gathered pwrite failed (errno write_error): the image answers every
    // later request with an I/O error and nothing more is written to it, so
    // that the failure cannot be retried away and no write lands after it.
    bool failed = false;
    int write_error = 0;

    // What probes of the image file found: ranges that hold no data (holes
    // of a sparse image) and ranges that do. A hole reads as zeros without a
    // read: the system would otherwise fill page cache with zeros for it,
    // and a fresh volume image is mostly holes that a copy reads (the
    // window, the preliminary read of each diskette write) right before
    // writing them, which also slows the flush that follows. Only our own
    // writes change the file (it is locked): a pwrite takes its range out
    // of the holes.
    range_set holes, data_ranges;

    // Issues the gathered bytes; false once a pwrite of them has failed.
    bool drain() {
        if (failed) return false;
        if (gathered.empty()) return true;
        const bool written = pwrite_all(write_fd, gathered.data(), gathered.size(), gathered_offset);
        if (!written) {
            failed = true;
            write_error = errno != 0 ? errno : EIO;
        }
        holes.remove(gathered_offset, gathered_offset + gathered.size());
        gathered.clear();
        return written;
    }

    // After a write the read-write descriptor is the one that sees it
    // first; both describe the same file, so either serves.
    int fd() const { return write_fd >= 0 ? write_fd : lock_fd; }

    // Learns what the file holds at offset: a hole or data, and how far.
    // Where the system cannot tell (no SEEK_DATA), everything is data.
    void probe(uint64_t offset) {
#ifdef SEEK_DATA
        errno = 0;
        const off_t next_data = ::lseek(fd(), static_cast<off_t>(offset), SEEK_DATA);
        if (next_data < 0 && errno == ENXIO) {  // a hole up to the end of the file
            holes.add(offset, size);
        } else if (next_data < 0) {
            data_ranges.add(0, UINT64_MAX);
        } else if (static_cast<uint64_t>(next_data) > offset) {
            holes.add(offset, static_cast<uint64_t>(next_data));
        } else {
            const off_t next_hole = ::lseek(fd(), next_data, SEEK_HOLE);
            data_ranges.add(offset, next_hole > next_data ? static_cast<uint64_t>(next_hole) : UINT64_MAX);
        }
#else
        (void)offset;
        data_ranges.add(0, UINT64_MAX);
#endif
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
            else if (!pread_all(fd(), buffer + (at - offset), static_cast<size_t>(to - at), at, short_read))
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
        if (write_fd >= 0) ::close(write_fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }
};

host_platform::host_platform() {
    // A reader that goes away (xtcat file | head) must end in a short write,
    // not in a signal.
    ::signal(SIGPIPE, SIG_IGN);
}

host_platform::~host_platform() {
    drain_all();
    flush_stdout();
    for (const auto& [name, copy] : drained_) ::close(copy);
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
    write_all(1, reinterpret_cast<const uint8_t*>(out_.data()), out_.size());
    out_.clear();
}

// --- Disks ---

std::shared_ptr<host_platform::image> host_platform::open_image(const std::string& variable,
                                                                const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        hint(variable + ": cannot open '" + path + "': " + std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        hint(variable + ": cannot open '" + path + "': " + std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        hint(variable + ": '" + path + "' is not a disk image file or block device");
        ::close(fd);
        return nullptr;
    }
    for (auto& [number, d] : drives_) {
        if (d.file && d.file->device == st.st_dev && d.file->inode == st.st_ino) {
            ::close(fd);
            return d.file;
        }
    }
    auto img = std::make_shared<image>();
    img->path = path;
    img->lock_fd = fd;
    img->device = st.st_dev;
    img->inode = st.st_ino;
    img->exclusive = claimed_;
    const int mode = claimed_ ? LOCK_EX : LOCK_SH;
    if (::flock(fd, mode | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        hint("waiting for another process to release '" + img->path + "'");
        while (::flock(fd, mode) != 0 && errno == EINTR) {
        }
    }
    // Where the file system has no locks the image is used unlocked.
    img->in_use = used_by_system(st, "/sys", "/proc/self/mountinfo");
    if (img->in_use && !claimed_)
        hint("'" + img->path + "' is in use by the running system (mounted): what is shown may be stale");
    const off_t end = ::lseek(fd, 0, SEEK_END);
    img->size = end > 0 ? static_cast<uint64_t>(end) : 0;
    return img;
}

host_platform::drive_state* host_platform::open_drive(uint8_t drive) {
    const char* variable = drive_variable(drive);
    if (variable == nullptr) return nullptr;
    drive_state& d = drives_[drive];
    if (d.tried) return d.file ? &d : nullptr;
    d.tried = true;

    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') {
        if (unset_hint_.empty())
            unset_hint_ = std::string("no disk image: set ") + variable +
                          " to a disk image file or block device";
        return nullptr;
    }
    const std::string chs_variable = std::string(variable) + "_CHS";
    const char* chs_text = std::getenv(chs_variable.c_str());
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
                          pread_all(img->lock_fd, first.data(), first.size(), 0, short_read);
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
            hint("writing to '" + d.file->path + "' failed: " + std::strerror(d.file->write_error));
        d.file->write_error = 0;
        written = false;
    }
    return written;
}

uint8_t host_platform::read_at(image& img, uint64_t offset, uint64_t length, uint8_t* buffer) {
    if (img.failed) return BIOS_IO_ERROR;
    bool short_read = false;
    if (length <= READ_AHEAD_MAX_REQUEST) {
        const bool inside = offset >= img.window_offset &&
                            offset + length <= img.window_offset + img.window.size();
        if (!inside) {
            // Reads far apart (a file's map blocks, one every 257 blocks)
            // would each read a whole window for one block: after a window
            // that served only the read that filled it, the next one holds
            // just the request's 4 KiB, unless the read continues where
            // that window ended (a file read block by block).
            const bool continues = offset == img.window_offset + img.window.size();
            const uint64_t want =
                img.window_reads == 1 && !continues ? READ_AHEAD_MAX_REQUEST : READ_AHEAD;
            // locate() has checked that the request ends inside the image.
            // A window stops where a hole begins after the request: past
            // it, it would hold zeros only, and filling pages with zeros
            // costs more than the reads they would serve.
            const uint64_t size =
                std::max(length, img.data_reach(offset + length, offset + std::min(want, img.size - offset)) - offset);
            img.window_reads = 0;
            img.window.resize(static_cast<size_t>(size));
            img.window_offset = offset;
            if (!img.read(img.window.data(), img.window.size(), offset, short_read)) img.window.clear();
        }
        if (!img.window.empty()) {
            ++img.window_reads;
            std::memcpy(buffer, img.window.data() + (offset - img.window_offset),
                        static_cast<size_t>(length));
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
    if (img.write_fd < 0) {
        const int fd = ::open(img.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // The BIOS status alone reads as a diskette's write-protect tab.
            if (!img.read_only_said)
                hint("the image file is read-only: " + img.path + " (" + std::strerror(errno) + ")");
            img.read_only_said = true;
            return BIOS_WRITE_PROTECTED;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != img.device || st.st_ino != img.inode) {
            // The name now leads to another file than the one read and locked.
            ::close(fd);
            return BIOS_IO_ERROR;
        }
        img.write_fd = fd;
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
    const size_t at = static_cast<size_t>(offset - img.gathered_offset);
    if (at + length > img.gathered.size()) img.gathered.resize(at + static_cast<size_t>(length));
    std::memcpy(img.gathered.data() + at, buffer, static_cast<size_t>(length));
    // The window keeps what it holds of the written range up to date.
    const uint64_t window_end = img.window_offset + img.window.size();
    const uint64_t from = std::max(offset, img.window_offset);
    const uint64_t to = std::min(offset + length, window_end);
    if (from < to)
        std::memcpy(img.window.data() + (from - img.window_offset), buffer + (from - offset),
                    static_cast<size_t>(to - from));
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
    if (img.write_fd < 0) return true;
    return img.drain() && ::fsync(img.write_fd) == 0;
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

bool host_platform::drive_in_use(uint8_t drive) {
    const drive_state* d = open_drive(drive);
    return d != nullptr && d->file->in_use;
}

// --- Stops ---

void host_platform::hold_interruptions(bool hold) {
    if (hold == holding_) return;
    holding_ = hold;
    for (size_t k = 0; k < STOP_SIGNALS.size(); ++k) {
        if (hold) {
            struct sigaction noted {};
            noted.sa_handler = note_stop;
            sigemptyset(&noted.sa_mask);
            noted.sa_flags = SA_RESTART;  // the disk and file transfers go on
            ::sigaction(STOP_SIGNALS[k], &noted, &before_hold_[k]);
        } else {
            ::sigaction(STOP_SIGNALS[k], &before_hold_[k], nullptr);
        }
    }
}

bool host_platform::interrupted() { return stop_requested != 0; }

// --- DOS services ---

void host_platform::int21(dos_registers& regs, const char* path) {
    const uint16_t ax = regs.ax;
    if ((ax >> 8) == 0x30) {  // DOS version 7.0
        regs.ax = 0x0007;
        regs.carry = false;
    } else if (ax == 0x6C00 || ax == 0x716C) {  // extended create, long names allowed
        const int fd =
            path == nullptr ? -1 : ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || fd > 0xFFFF) {
            const int error = path == nullptr ? ENOENT : errno;
            if (fd >= 0) ::close(fd);
            regs.carry = true;
            regs.ax = (error == ENOENT || error == ENOTDIR) ? 0x0003   // path not found
                      : error == EMFILE                     ? 0x0004   // no handle left
                                                            : 0x0005;  // access denied
            return;
        }
        regs.ax = static_cast<uint16_t>(fd);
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

bool host_platform::file_exists(const std::string& path) {
    // Any name, long or short; a dangling link counts too, as creating the
    // file would go through it.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int host_platform::open_for_reading(const std::string& path) {
    // A stream already read through is served from its copy: opening it
    // again would wait for a writer that is gone, or find it empty.
    if (const auto known = drained_.find(path); known != drained_.end()) return reopen_drained(known->second);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return fd;
    return drain_source(path, fd);
}

int host_platform::drain_source(const std::string& path, int fd) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xtls-source.XXXXXX";
    const int copy = ::mkstemp(name.data());
    if (copy < 0) {
        hint("cannot make a temporary copy of '" + path + "' in " + name + ": " + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Nothing is left behind, however the run ends.
    ::unlink(name.c_str());
    ::fcntl(copy, F_SETFD, FD_CLOEXEC);
    std::vector<uint8_t> buffer(64 * 1024);
    std::string failure;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = "cannot read '" + path + "': " + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        if (write_all(copy, buffer.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            failure = "cannot keep a copy of '" + path + "' in " + name + ": " + std::strerror(errno);
            break;
        }
    }
    ::close(fd);
    if (!failure.empty()) {
        hint(failure);
        ::close(copy);
        return -1;
    }
    drained_[path] = copy;
    return reopen_drained(copy);
}

// A handle of its own on the copy, at its start. Handles of one copy share
// their position: the write command reads it through one handle at a time.
int host_platform::reopen_drained(int copy) {
    const int fd = ::fcntl(copy, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
    return fd;
}

long host_platform::read_file(int handle, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(handle, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long host_platform::write_file(int handle, const uint8_t* buffer, size_t length) {
    if (handle == DOS_STDOUT) flush_stdout();  // keep messages and contents in order
    return static_cast<long>(write_all(handle, buffer, length));
}

void host_platform::close_file(int handle) {
    source_data_.erase(handle);
    if (handle > 2) ::close(handle);
}

uint64_t host_platform::skip_hole(int handle, uint64_t position, uint64_t align) {
#ifdef SEEK_DATA
    // A file is read front to back: one probe finds a run of data that
    // serves every call inside it.
    source_data& known = source_data_[handle];
    if (position >= known.begin && position < known.end) return position;
    uint64_t data = position;
    const off_t found = ::lseek(handle, static_cast<off_t>(position), SEEK_DATA);
    if (found >= 0) {
        data = static_cast<uint64_t>(found);
        const off_t hole = ::lseek(handle, found, SEEK_HOLE);
        known = {data, hole > found ? static_cast<uint64_t>(hole) : UINT64_MAX};
    } else if (errno == ENXIO) {  // nothing but a hole up to the end
        struct stat st {};
        if (::fstat(handle, &st) == 0 && st.st_size > 0) data = static_cast<uint64_t>(st.st_size);
    } else {
        // SEEK_DATA is not known here (a file system without it): the
        // whole file is data.
        known = {0, UINT64_MAX};
        return position;
    }
    uint64_t target = align != 0 ? data - data % align : data;
    if (target < position) target = position;
    if (::lseek(handle, static_cast<off_t>(target), SEEK_SET) < 0) {
        ::lseek(handle, static_cast<off_t>(position), SEEK_SET);
        known = {};
        return position;
    }
    return target;
#else
    (void)handle;
    (void)align;
    return position;
#endif
}

// --- Console ---

void host_platform::write_stdout(const char* text, size_t length) {
    // A message never lands behind the progress line on the same screen.
    if (progress_width_ > 0) show_progress(std::string());
    out_.append(text, length);
    if (out_.size() >= STDOUT_BUFFER) flush_stdout();
}

void host_platform::write_stderr(const char* text, size_t length) {
    write_all(2, reinterpret_cast<const uint8_t*>(text), length);
}

int host_platform::read_answer() {
    flush_stdout();
    unsigned char c = 0;
    termios saved{};
    if (::isatty(0) && ::tcgetattr(0, &saved) == 0) {
        // One key press, without waiting for Enter. The signals that end the
        // process are held back while the terminal is changed, and let through
        // only after it is restored.
        sigset_t held, before;
        sigemptyset(&held);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&held, s);
        ::sigprocmask(SIG_BLOCK, &held, &before);
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(0, TCSANOW, &raw);
        int answer = -1;
        for (;;) {
            pollfd p{0, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                const ssize_t n = ::read(0, &c, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n == 1) answer = c;
                break;
            }
            if (ready < 0 && errno != EINTR) break;
            sigset_t pending;
            sigpending(&pending);
            bool signalled = false;
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
                if (sigismember(&pending, s)) signalled = true;
            if (signalled) break;
        }
        ::tcsetattr(0, TCSANOW, &saved);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return answer;
    }
    // Not a terminal: the first character of the next line, the whole line
    // consumed, one byte at a time so that nothing after it is taken.
    int first = -1;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (first < 0) first = c;
        if (c == '\n') break;
    }
    return first;
}

bool host_platform::progress_possible(bool contents_on_stdout) {
    return ::isatty(2) == 1 && !(contents_on_stdout && ::isatty(1) == 1);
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
    write_all(2, reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

int64_t host_platform::monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// --- Environment, clock, companion ---

const char* host_platform::get_env(const char* name) { return std::getenv(name); }

int64_t host_platform::current_time() { return static_cast<int64_t>(::time(nullptr)); }

void host_platform::local_time(int64_t t, std::tm& out) {
    if (!time_zone_ready_) {
        if (std::getenv("TZ") == nullptr) ::setenv("TZ", DOS_TIME_ZONE, 1);
        ::tzset();
        time_zone_ready_ = true;
    }
    const time_t value = static_cast<time_t>(t);
    ::localtime_r(&value, &out);
}

bool host_platform::run_companion(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    flush_stdout();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace xtls
