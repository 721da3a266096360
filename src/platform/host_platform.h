// The BIOS, DOS and console services on the host, what any host shares:
// drives on image files or disks, their geometry, the read-ahead window and
// the gathered writes, learnt holes, DOS files by handle, sources read once,
// standard output. The host's own calls are below it (host_calls.h).
//
// BIOS drives are disk image files or disks named by environment variables
// (XTLS_HD0..XTLS_HD3 for 0x80..0x83, XTLS_FD0/XTLS_FD1 for 0x00/0x01),
// opened on first use. An image is opened read-only and holds an advisory
// lock on that first handle for the whole run: shared, or exclusive once
// claim_drives_for_writing() was called before the image was opened. The
// first write opens a second, read-write handle on the same file and does
// its I/O there without locking it again (the lock belongs to the first
// open; a second lock in the same process would conflict with it). A shared
// lock is never upgraded: a write to an image that is held only shared is
// refused as write protected.
//
// A source file that is not a regular file (a pipe, a FIFO, a character
// device, a process substitution) can be read only once: its first opening
// reads it to its end into a temporary file, gone as soon as the run is,
// and every opening of that name is served from the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/host_calls.h"
#include "platform/host_geometry.h"
#include "platform/platform.h"

namespace xtls {

class host_platform : public platform {
public:
    host_platform();
    ~host_platform() override;
    host_platform(const host_platform&) = delete;
    host_platform& operator=(const host_platform&) = delete;

    // Issues the writes still gathered, flushes buffered standard output and
    // adds the drive hint on standard error when a run found no drive at
    // all. False when written bytes could not reach their image (said on
    // standard error).
    bool finish();

    uint8_t bios_get_parameters(uint8_t drive, bios_parameters& params) override;
    uint8_t bios_read(uint8_t drive, chs_address address, uint8_t count, uint8_t* buffer) override;
    uint8_t bios_write(uint8_t drive, chs_address address, uint8_t count,
                       const uint8_t* buffer) override;
    uint8_t bios_check_extensions(uint8_t drive) override;
    uint8_t bios_get_extended_parameters(uint8_t drive, bios_extended_parameters& params) override;
    uint8_t bios_extended_read(uint8_t drive, const disk_address_packet& packet,
                               uint8_t* buffer) override;
    uint8_t bios_extended_write(uint8_t drive, const disk_address_packet& packet,
                                const uint8_t* buffer) override;
    bool flush_drive(uint8_t drive) override;
    void claim_drives_for_writing() override;
    bool medium_ends_before(uint8_t drive, uint64_t end, uint64_t claimed_end) override;
    void int21(dos_registers& regs, const char* path) override;
    void int2f(dos_registers& regs) override;
    bool file_exists(const std::string& path) override;
    int open_for_reading(const std::string& path) override;
    long read_file(int handle, uint8_t* buffer, size_t length) override;
    long write_file(int handle, const uint8_t* buffer, size_t length) override;
    void close_file(int handle) override;
    bool skip_in_file(int handle, uint64_t length) override;
    bool set_file_size(int handle, uint64_t size) override;
    uint64_t skip_hole(int handle, uint64_t position, uint64_t align) override;
    void write_stdout(const char* text, size_t length) override;
    void write_stderr(const char* text, size_t length) override;
    void hold_interruptions(bool hold) override;
    bool interrupted() override;
    bool drive_in_use(uint8_t drive, uint64_t first, uint64_t count) override;
    std::string unholdable_name(const std::string& name) override;
    int read_answer() override;
    bool progress_possible(bool contents_on_stdout) override;
    void show_progress(const std::string& text) override;
    int64_t monotonic_ms() override;
    const char* get_env(const char* name) override;
    int64_t current_time() override;
    void local_time(int64_t t, std::tm& out) override;
    bool run_companion(const std::vector<std::string>& argv) override;
    // Host trees (host_tree.cpp).
    std::string tree_stat(const std::string& path, host_object& out) override;
    std::string tree_list(const std::string& path, std::vector<std::string>& names) override;
    std::string tree_read_link(const std::string& path, std::string& target) override;
    std::string tree_read_attributes(const std::string& path, std::vector<host_attribute>& out) override;
    int tree_open_file(const std::string& path) override;
    std::string tree_make(const std::string& path, host_node node, uint32_t mode, uint32_t major,
                          uint32_t minor) override;
    std::string tree_make_symlink(const std::string& target, const std::string& path) override;
    std::string tree_make_hard_link(const std::string& existing, const std::string& path) override;
    std::string tree_remove(const std::string& path) override;
    int tree_create_file(const std::string& path, std::string& reason) override;
    std::string tree_write_at(int handle, uint64_t offset, const uint8_t* data, size_t length) override;
    std::string tree_finish_file(int handle, uint64_t size) override;
    std::string tree_set_attribute(const std::string& path, const host_attribute& attribute) override;
    std::string tree_set_owner(const std::string& path, uint32_t uid, uint32_t gid) override;
    std::string tree_set_mode(const std::string& path, uint32_t mode) override;
    std::string tree_set_times(const std::string& path, host_time atime, host_time mtime) override;
    bool tree_owners_settable() override;
    std::optional<uint32_t> tree_id_of_name(const std::string& name, bool group) override;
    bool stdout_is_terminal() override;

private:
    struct image;
    struct drive_state {
        bool tried = false;  // opened (or found absent) already
        std::shared_ptr<image> file;
        disk_geometry geometry;
    };

    drive_state* open_drive(uint8_t drive);
    std::shared_ptr<image> open_image(const std::string& variable, const char* path);
    // Byte offset of a request, or a status byte when it is refused.
    uint8_t locate(drive_state& d, chs_address address, uint8_t count, uint64_t& offset);
    // The same for a disk address packet of the extended services.
    uint8_t locate_packet(uint8_t drive, const disk_address_packet& packet, drive_state*& d,
                          uint64_t& offset);
    // The bytes of a located request, through the read-ahead window and the
    // gathered writes of the image.
    uint8_t read_at(image& img, uint64_t offset, uint64_t length, uint8_t* buffer);
    uint8_t write_at(image& img, uint64_t offset, uint64_t length, const uint8_t* buffer);
    // The status of a request, once gathered writes are issued when it failed.
    uint8_t settle(uint8_t status);
    // Issues every image's gathered writes; false if any could not be written.
    bool drain_all();
    void flush_stdout();
    // Reads the stream open on h to its end into a temporary file; returns
    // a DOS handle on the copy, or -1 (with a hint) when it cannot be made.
    int drain_source(const std::string& path, host::handle h);
    // A DOS handle of its own on a copy, at its start.
    int reopen_drained(host::handle copy);
    // A DOS handle for a host handle.
    int add_file(host::handle h);

    std::map<uint8_t, drive_state> drives_;
    bool claimed_ = false;
    bool short_medium_said_ = false;  // the short-image hint, once a run
    bool any_drive_present_ = false;
    std::string unset_hint_;  // first drive variable found unset
    std::string out_;         // buffered standard output
    size_t progress_width_ = 0;  // characters of the progress line on screen
    bool time_zone_ready_ = false;
    // Source name: its temporary copy, or NO_HANDLE when it could not be
    // had (said once).
    std::map<std::string, host::handle> drained_;
    // DOS files by handle (numbered from 5 up, as DOS numbers them after
    // its five standard handles), each with a run known to hold data.
    struct dos_file {
        host::handle h = host::NO_HANDLE;
        uint64_t data_begin = 0, data_end = 0;
        uint64_t written_to = 0;  // a file written front to back: its position
    };
    std::map<int, dos_file> files_;
    bool holding_ = false;
    // Host trees: the files being written, by the number handed out (from
    // 1000 up, apart from DOS handles), each with how far it was written;
    // whether owners may be set (-1: not asked yet).
    struct tree_file {
        host::handle h = host::NO_HANDLE;
        uint64_t written_end = 0;
    };
    std::map<int, tree_file> tree_files_;
    int next_tree_file_ = 1000;
    int owners_settable_ = -1;
};

}  // namespace xtls
