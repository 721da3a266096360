/*
 * Answers BIOS, DOS and console calls out of the object's own members, which a test fills
 * beforehand and inspects afterwards. Reads and writes of a disk go one way: pick a status, check
 * the address against the image, copy between buffer and image, then append to requests. The
 * length of requests is shared state: it keys request_statuses and tells interrupted() whether a
 * stop has come. File calls go through handles into open_files_, while the contents live in files
 * under their name, so two handles on one name see the same bytes.
 */
#include "platform/scripted_platform.h"

#include <algorithm>
#include <cstring>

namespace xtls {

namespace {
// DOS starts a program with handles 0 to 4 already open, so entry 0 of open_files_ is handle 5.
constexpr int FIRST_FILE_HANDLE = 5;
}

// Turns counts into the highest numbers that params holds: 80 cylinders, 2 heads and 18 sectors
// become 79, 1 and 18, sectors being numbered from 1. Cylinders and heads must be at least 1, or
// the subtraction wraps. The image size is not compared with the geometry, and a drive number
// already present is replaced.
scripted_platform::disk& scripted_platform::add_disk(uint8_t drive, std::vector<uint8_t> bytes,
                                                     uint16_t cylinders, uint16_t heads,
                                                     uint8_t sectors) {
    disk d;
    d.bytes = std::move(bytes);
    d.params.max_cylinder = static_cast<uint16_t>(cylinders - 1);
    d.params.max_head = static_cast<uint8_t>(heads - 1);
    d.params.sectors = sectors;
    disks[drive] = std::move(d);
    return disks[drive];
}

// Failed requests count too, and CHS and extended ones share the same letters.
size_t scripted_platform::count_requests(char op) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [op](const request& r) { return r.op == op; }));
}

uint8_t scripted_platform::bios_get_parameters(uint8_t drive, bios_parameters& params) {
    auto it = disks.find(drive);
    if (it == disks.end()) return BIOS_BAD_REQUEST;
    if (it->second.parameters_status != BIOS_OK) return it->second.parameters_status;
    params = it->second.params;
    return BIOS_OK;
}

// The geometry check covers only the first sector; the run may then cross heads and cylinders as
// long as the image holds it. With 2 heads and 18 sectors, cylinder 1, head 0, sector 1 is sector
// 36 of the image, offset 18432.
uint8_t scripted_platform::locate(uint8_t drive, chs_address a, uint8_t count, size_t& offset) {
    auto it = disks.find(drive);
    if (it == disks.end()) return BIOS_BAD_REQUEST;
    const bios_parameters& p = it->second.params;
    const uint32_t heads = p.max_head + 1u;
    if (a.sector == 0 || a.sector > p.sectors || a.head >= heads || a.cylinder > p.max_cylinder ||
        count == 0)
        return BIOS_BAD_REQUEST;
    const uint64_t lba = (static_cast<uint64_t>(a.cylinder) * heads + a.head) * p.sectors +
                         (a.sector - 1u);
    offset = static_cast<size_t>(lba * 512);
    // An image shorter than its geometry fails here. offset is already set by then, so it counts
    // only with BIOS_OK.
    if (offset + count * 512ull > it->second.bytes.size()) return BIOS_SECTOR_NOT_FOUND;
    return BIOS_OK;
}

// An empty queue means success, so a test lists statuses only up to the last failure it wants; a
// BIOS_OK in the queue lets one request pass first.
uint8_t scripted_platform::next_status(std::deque<uint8_t>& statuses) {
    if (statuses.empty()) return BIOS_OK;
    const uint8_t s = statuses.front();
    statuses.pop_front();
    return s;
}

uint8_t scripted_platform::bios_read(uint8_t drive, chs_address address, uint8_t count,
                                     uint8_t* buffer) {
    size_t offset = 0;
    // This request is logged at the end, so the present size of requests is the index it will get.
    // The lookup has to come before the push.
    const auto scripted = request_statuses.find(requests.size());
    uint8_t status = scripted != request_statuses.end() ? scripted->second : next_status(read_statuses);
    if (status == BIOS_OK) status = locate(drive, address, count, offset);
    if (status == BIOS_OK)
        std::memcpy(buffer, disks[drive].bytes.data() + offset, count * 512u);
    // Failures reach this line as well, which keeps request numbers advancing with each attempt.
    requests.push_back({'r', drive, address, count, status, false, 0});
    return status;
}

uint8_t scripted_platform::bios_write(uint8_t drive, chs_address address, uint8_t count,
                                      const uint8_t* buffer) {
    size_t offset = 0;
    const auto scripted = request_statuses.find(requests.size());
    uint8_t status = scripted != request_statuses.end() ? scripted->second : next_status(write_statuses);
    if (status == BIOS_OK) status = locate(drive, address, count, offset);
    // Tested after the address, so a bad address on a protected disk reports the address error.
    if (status == BIOS_OK && disks[drive].write_protected) status = BIOS_WRITE_PROTECTED;
    if (status == BIOS_OK) {
        std::memcpy(disks[drive].bytes.data() + offset, buffer, count * 512u);
        if (keep_writes) kept_writes.push_back({drive, offset, std::vector<uint8_t>(buffer, buffer + count * 512u)});
    }
    requests.push_back({'w', drive, address, count, status, false, 0});
    return status;
}

uint8_t scripted_platform::bios_check_extensions(uint8_t drive) {
    auto it = disks.find(drive);
    return it != disks.end() && it->second.extensions ? BIOS_OK : BIOS_BAD_REQUEST;
}

uint8_t scripted_platform::bios_get_extended_parameters(uint8_t drive,
                                                        bios_extended_parameters& params) {
    auto it = disks.find(drive);
    if (it == disks.end() || !it->second.extensions) return BIOS_BAD_REQUEST;
    // Taken from the image, not from the geometry; a trailing part of a sector is dropped, so 1000
    // bytes make 1 sector.
    params.total_sectors = it->second.bytes.size() / 512;
    params.bytes_per_sector = 512;
    return BIOS_OK;
}

uint8_t scripted_platform::locate_packet(uint8_t drive, const disk_address_packet& packet,
                                         size_t& offset) {
    auto it = disks.find(drive);
    if (it == disks.end() || !it->second.extensions || packet.count == 0 || packet.count > 127)
        return BIOS_BAD_REQUEST;
    const uint64_t sectors = it->second.bytes.size() / 512;
    // Subtracting, instead of adding count to sector, keeps a huge sector number from overflowing.
    // On 100 sectors, a request for 3 from sector 98 fails, since only 2 are left.
    if (packet.sector >= sectors || packet.count > sectors - packet.sector)
        return BIOS_SECTOR_NOT_FOUND;
    offset = static_cast<size_t>(packet.sector * 512);
    return BIOS_OK;
}

uint8_t scripted_platform::bios_extended_read(uint8_t drive, const disk_address_packet& packet,
                                              uint8_t* buffer) {
    size_t offset = 0;
    const auto scripted = request_statuses.find(requests.size());
    // Draws on the same queue and request numbers as bios_read, so a script works whichever way
    // the caller addresses the disk.
    uint8_t status = scripted != request_statuses.end() ? scripted->second : next_status(read_statuses);
    if (status == BIOS_OK) status = locate_packet(drive, packet, offset);
    if (status == BIOS_OK) std::memcpy(buffer, disks[drive].bytes.data() + offset, packet.count * 512u);
    requests.push_back({'r', drive, chs_address{}, packet.count, status, true, packet.sector});
    return status;
}

uint8_t scripted_platform::bios_extended_write(uint8_t drive, const disk_address_packet& packet,
                                               const uint8_t* buffer) {
    size_t offset = 0;
    const auto scripted = request_statuses.find(requests.size());
    uint8_t status = scripted != request_statuses.end() ? scripted->second : next_status(write_statuses);
    if (status == BIOS_OK) status = locate_packet(drive, packet, offset);
    if (status == BIOS_OK && disks[drive].write_protected) status = BIOS_WRITE_PROTECTED;
    if (status == BIOS_OK) {
        std::memcpy(disks[drive].bytes.data() + offset, buffer, packet.count * 512u);
        if (keep_writes)
            kept_writes.push_back({drive, offset, std::vector<uint8_t>(buffer, buffer + packet.count * 512u)});
    }
    requests.push_back({'w', drive, chs_address{}, packet.count, status, true, packet.sector});
    return status;
}

// Takes a status from request_statuses only, never from the queues. Whatever the cause of a
// failure, scripted status or unknown drive, the log shows BIOS_IO_ERROR.
bool scripted_platform::flush_drive(uint8_t drive) {
    const auto scripted = request_statuses.find(requests.size());
    const uint8_t status = scripted != request_statuses.end() ? scripted->second : uint8_t{BIOS_OK};
    auto it = disks.find(drive);
    const bool flushed = status == BIOS_OK && it != disks.end();
    if (flushed) ++it->second.flushes;
    requests.push_back({'f', drive, chs_address{}, 0, flushed ? uint8_t{BIOS_OK} : uint8_t{BIOS_IO_ERROR}, false, 0});
    return flushed;
}

bool scripted_platform::progress_possible(bool) { return progress_terminal; }

void scripted_platform::show_progress(const std::string& text) { progress_lines.push_back(text); }

// Steps before answering: from 0 with a step of 10 the first reading is 10. A step of 0 stops the
// clock.
int64_t scripted_platform::monotonic_ms() {
    clock_ms += clock_step_ms;
    return clock_ms;
}

bool scripted_platform::medium_ends_before(uint8_t drive, uint64_t end, uint64_t claimed_end) {
    auto it = disks.find(drive);
    if (!medium_end_known || it == disks.end()) return false;
    const uint64_t sectors = it->second.bytes.size() / 512;
    // The note depends on the claimed end alone. With 100 sectors, a claim of 200 and an end of
    // 50, it is recorded though the result is false.
    if (sectors < claimed_end) medium_notes.emplace_back(sectors, claimed_end);
    return end > sectors;
}

void scripted_platform::int21(dos_registers& regs, const char* path) {
    int21_calls.push_back(regs);
    const uint16_t ax = regs.ax;
    if ((ax >> 8) == 0x30) {  // get DOS version
        // DOS returns the major version in AL and the minor in AH, so 7 reads as version 7.0.
        regs.ax = dos_major;
        regs.carry = false;
    } else if (ax == 0x6C00 || ax == 0x716C) {  // extended create
        // The long-name form, 716Ch, works only while Windows is played.
        if (create_fails || path == nullptr || (ax == 0x716C && !windows)) {
            regs.carry = true;
            regs.ax = 0x0002;
            return;
        }
        // Creates the file or empties an existing one, whatever action the registers ask for.
        files[path].clear();
        open_files_.push_back({path, 0, true});
        regs.ax = static_cast<uint16_t>(open_files_.size() - 1 + FIRST_FILE_HANDLE);
        regs.carry = false;
    } else if (ax == 0x440D && regs.cx == 0x084B) {  // lock physical volume
        regs.carry = lock_carry;
        regs.ax = lock_ax;
    } else if (ax == 0x440D && regs.cx == 0x086B) {  // unlock physical volume
        regs.carry = unlock_carry;
        regs.ax = unlock_ax;
    } else {
        // Any other function fails with AX left as issued.
        regs.carry = true;
    }
}

void scripted_platform::int2f(dos_registers& regs) {
    // The answer 0004h has major version 4 in AL and minor 0 in AH; 0 in AL means no enhanced-mode
    // Windows. Other functions leave the registers untouched.
    if (regs.ax == 0x1600) regs.ax = windows ? 0x0004 : 0x0000;
}

bool scripted_platform::file_exists(const std::string& path) { return files.count(path) != 0; }

int scripted_platform::open_for_reading(const std::string& path) {
    if (!files.count(path)) return -1;
    open_files_.push_back({path, 0, true});
    return static_cast<int>(open_files_.size() - 1 + FIRST_FILE_HANDLE);
}

// Gives nullptr for numbers below 5, numbers not yet handed out and closed handles. The pointer
// goes into a vector, so a later open may invalidate it.
scripted_platform::open_file* scripted_platform::handle_file(int handle) {
    const int index = handle - FIRST_FILE_HANDLE;
    if (index < 0 || static_cast<size_t>(index) >= open_files_.size()) return nullptr;
    open_file& f = open_files_[static_cast<size_t>(index)];
    return f.open ? &f : nullptr;
}

long scripted_platform::read_file(int handle, uint8_t* buffer, size_t length) {
    open_file* f = handle_file(handle);
    if (!f) return -1;
    const std::vector<uint8_t>& bytes = files[f->name];
    // The inner min keeps the subtraction from wrapping when skip_in_file has moved past the end:
    // size 1000 at position 1200 gives 0. At position 900, a request for 512 gives 100.
    const size_t n = std::min(length, bytes.size() - std::min(bytes.size(), f->position));
    if (n > 0) std::memcpy(buffer, bytes.data() + f->position, n);
    f->position += n;
    return static_cast<long>(n);
}

uint64_t scripted_platform::skip_hole(int handle, uint64_t position, uint64_t align) {
    open_file* f = handle_file(handle);
    if (!f || !files_have_holes || f->position != position) return position;
    const std::vector<uint8_t>& bytes = files[f->name];
    uint64_t data = position;
    while (data < bytes.size() && bytes[static_cast<size_t>(data)] == 0) ++data;
    // Rounds down so that the caller stays aligned: data at 5000 with align 512 gives 4608, and
    // the remaining zeros are read normally.
    uint64_t target = align != 0 ? data - data % align : data;
    // Rounding can land at or before the start, as from 600 with data at 900 and align 512, which
    // gives 512. Then nothing moves.
    if (target <= position) return position;
    f->position = static_cast<size_t>(target);
    skipped_holes.push_back(target);
    return target;
}

long scripted_platform::write_file(int handle, const uint8_t* buffer, size_t length) {
    // Standard output has no entry in open_files_, so it is dealt with before handle_file. A limit
    // of 100 lets a write of 512 take 100, and later ones 0.
    if (handle == DOS_STDOUT) {
        size_t n = length;
        if (stdout_space >= 0) {
            n = std::min(n, static_cast<size_t>(stdout_space));
            stdout_space -= static_cast<long>(n);
        }
        stdout_text.append(reinterpret_cast<const char*>(buffer), n);
        return static_cast<long>(n);
    }
    open_file* f = handle_file(handle);
    if (!f) return -1;
    size_t n = length;
    if (file_space >= 0) {
        n = std::min(n, static_cast<size_t>(file_space));
        file_space -= static_cast<long>(n);
    }
    std::vector<uint8_t>& bytes = files[f->name];
    // After a skip past the end, the gap is filled with zeros: 1024 skipped in an empty file and
    // 512 written make 1536 bytes. Even a write of 0 bytes extends the file to the position.
    if (bytes.size() < f->position + n) bytes.resize(f->position + n);
    if (n > 0) std::memcpy(bytes.data() + f->position, buffer, n);  // an empty file has no data()
    f->position += n;
    return static_cast<long>(n);
}

// Moves the position only; the file grows at the next write or through set_file_size.
bool scripted_platform::skip_in_file(int handle, uint64_t length) {
    open_file* f = handle_file(handle);
    if (!f || !files_seek) return false;
    f->position += static_cast<size_t>(length);
    skipped_in_files.push_back(length);
    return true;
}

// Cuts the file or extends it with zeros, leaving the handle's position alone and file_space
// undrawn.
bool scripted_platform::set_file_size(int handle, uint64_t size) {
    open_file* f = handle_file(handle);
    if (!f) return false;
    files[f->name].resize(static_cast<size_t>(size));
    return true;
}

void scripted_platform::close_file(int handle) {
    // The entry stays in place, since removing it would shift the numbers of later handles. The
    // contents remain in files.
    if (open_file* f = handle_file(handle)) f->open = false;
}

void scripted_platform::write_stdout(const char* text, size_t length) {
    stdout_text.append(text, length);
}

void scripted_platform::write_stderr(const char* text, size_t length) {
    stderr_text.append(text, length);
}

// The check must run before the flag changes: on release the old value still counts the stop as
// held.
void scripted_platform::hold_interruptions(bool hold) {
    interrupted();  // a stop requested up to the release came while held
    holding_interruptions = hold;
}

bool scripted_platform::interrupted() {
    // Once noted, a stop stays noted after the release. With interrupt_at_request at 3, the first
    // held call after the third logged request notes it.
    if (holding_interruptions && requests.size() >= interrupt_at_request) stop_noted = true;
    return stop_noted;
}

bool scripted_platform::drive_in_use(uint8_t drive, uint64_t, uint64_t) {
    return std::find(drives_in_use.begin(), drives_in_use.end(), drive) != drives_in_use.end();
}

std::string scripted_platform::unholdable_name(const std::string& name) {
    const auto rule = unholdable.find(name);
    return rule == unholdable.end() ? std::string() : rule->second;
}

int scripted_platform::read_answer() {
    // Counted even at end of input, so a test sees that the question was asked.
    ++questions_read;
    if (answers.empty()) return -1;
    const int c = answers.front();
    answers.pop_front();
    return c;
}

const char* scripted_platform::get_env(const char* name) {
    auto it = env.find(name);
    // The pointer belongs to the string in env and lasts only until that entry is changed or
    // erased.
    return it == env.end() ? nullptr : it->second.c_str();
}

int64_t scripted_platform::current_time() { return now; }

void scripted_platform::local_time(int64_t t, std::tm& out) {
    // Shifting first and then converting as UTC keeps the host's time zone out of the result.
    const time_t shifted = static_cast<time_t>(t + utc_offset_seconds);
#ifdef _WIN32
    gmtime_s(&out, &shifted);  // the same call, as Windows' C library names it
#else
    gmtime_r(&shifted, &out);
#endif
}

// Records the arguments and reports success; nothing is started.
bool scripted_platform::run_companion(const std::vector<std::string>& argv) {
    companion_runs.push_back(argv);
    return true;
}

}  // namespace xtls
