// An in-memory stand-in for the BIOS, DOS and the console, for tests. Disks
// are byte vectors with a geometry; statuses can be injected per request;
// every BIOS request is logged; DOS can play version 6, 7 or a Windows 9x box.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace xtls {

class scripted_platform : public platform {
public:
    struct disk {
        std::vector<uint8_t> bytes;
        bios_parameters params;  // as function 08h reports them
        uint8_t parameters_status = BIOS_OK;
        bool write_protected = false;
        int flushes = 0;
        // The extended services (functions 41h, 42h, 43h, 48h): offered or
        // not; function 48h reports the sectors of bytes.
        bool extensions = false;
    };

    struct request {
        char op;  // 'r' read, 'w' write, 'f' flush (count and address unused)
        uint8_t drive;
        chs_address address;
        uint8_t count;
        uint8_t status;
        // Extended requests (functions 42h, 43h) give their sector number
        // here, with address left at zero.
        bool extended = false;
        uint64_t sector = 0;
    };

    // Adds a drive whose image is bytes, with cylinders/heads/sectors.
    disk& add_disk(uint8_t drive, std::vector<uint8_t> bytes, uint16_t cylinders, uint16_t heads,
                   uint8_t sectors);

    std::map<uint8_t, disk> disks;

    // Statuses for the next read or write requests, taken one per request
    // (any drive); a non-zero status fails that request without a transfer.
    std::deque<uint8_t> read_statuses;
    std::deque<uint8_t> write_statuses;
    // Statuses by request number (the request's index in `requests`), read,
    // write or flush: that request fails with the status, without a transfer
    // (a flush: without reaching stable storage), and the queues above are
    // left as they are.
    std::map<size_t, uint8_t> request_statuses;
    std::vector<request> requests;
    // With keep_writes set, the bytes of every write that went through, in
    // order: which drive, where (byte offset on the disk) and what.
    struct kept_write {
        uint8_t drive;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    bool keep_writes = false;
    std::vector<kept_write> kept_writes;
    size_t count_requests(char op) const;
    bool claimed_for_writing = false;
    // With medium_end_known set, a disk's medium ends with its bytes, and
    // the short-medium notes land in medium_notes (end, claimed end);
    // without it the end is not known, as a BIOS without extensions has it.
    bool medium_end_known = false;
    // Progress: shown when progress_terminal is set; every line in order
    // (an empty one clears). The clock moves clock_step_ms at each reading.
    // With files_have_holes set, every run of zero bytes of a file is a
    // hole that skip_hole passes over; without it no hole is known.
    bool files_have_holes = false;
    std::vector<uint64_t> skipped_holes;  // the positions skip_hole moved to
    bool progress_terminal = false;
    std::vector<std::string> progress_lines;
    int64_t clock_ms = 0;
    int64_t clock_step_ms = 0;
    std::vector<std::pair<uint64_t, uint64_t>> medium_notes;

    // DOS: version and Windows, as the machine plays them.
    uint8_t dos_major = 7;
    bool windows = false;
    // Answers of the lock and unlock calls (INT 21h 440Dh): carry, and the
    // AX value returned (440Dh unless changed).
    bool lock_carry = false;
    uint16_t lock_ax = 0x440D;
    bool unlock_carry = false;
    uint16_t unlock_ax = 0x440D;
    bool create_fails = false;
    std::vector<dos_registers> int21_calls;  // as issued (before the answer)

    // The lengths skip_in_file passed over, in order; with files_seek
    // unset it refuses, as on a pipe.
    std::vector<uint64_t> skipped_in_files;
    bool files_seek = true;
    // DOS files by name; handles index open_files.
    std::map<std::string, std::vector<uint8_t>> files;
    // Bytes a write to a file (not standard output) may take before it
    // falls short, for disk-full tests; -1: no limit.
    long file_space = -1;

    // Host trees: every object by its whole path ("/out/a/b"), as made or
    // as a test lays it out; the parent directories are not required. A
    // reason in tree_refusals refuses every making or setting call on that
    // path with it.
    struct tree_node {
        host_object object;
        std::vector<uint8_t> contents;        // regular files
        std::vector<std::pair<uint64_t, uint64_t>> written;  // (offset, length) of each write
        std::string target;                   // symbolic links
        std::vector<host_attribute> attributes;
    };
    std::map<std::string, tree_node> tree;
    std::map<std::string, std::string> tree_refusals;
    bool owners_settable = true;
    bool stdout_terminal = false;

    // Console.
    std::string stdout_text;
    std::string stderr_text;
    std::deque<int> answers;  // characters; empty: end of input
    size_t questions_read = 0;
    // When set, writes to standard output take at most this many bytes.
    long stdout_space = -1;

    // Environment and clock.
    std::map<std::string, std::string> env;
    int64_t now = 946684800;  // 2000-01-01 00:00:00 UTC
    int utc_offset_seconds = 0;  // local_time = UTC + offset
    std::vector<std::vector<std::string>> companion_runs;

    // Stops: a stop is requested once `requests` has reached
    // interrupt_at_request entries; it is noted only while held (unheld it
    // would have ended the program, which a test does not play).
    size_t interrupt_at_request = SIZE_MAX;
    bool holding_interruptions = false;
    bool stop_noted = false;
    // Drives the running system is playing to have mounted.
    std::vector<uint8_t> drives_in_use;
    // Names the host is playing not to hold as file names, with its rule.
    std::map<std::string, std::string> unholdable;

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
    bool progress_possible(bool contents_on_stdout) override;
    void show_progress(const std::string& text) override;
    int64_t monotonic_ms() override;
    bool medium_ends_before(uint8_t drive, uint64_t end, uint64_t claimed_end) override;
    void claim_drives_for_writing() override { claimed_for_writing = true; }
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
    const char* get_env(const char* name) override;
    int64_t current_time() override;
    void local_time(int64_t t, std::tm& out) override;
    bool run_companion(const std::vector<std::string>& argv) override;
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
    bool tree_owners_settable() override { return owners_settable; }
    std::optional<uint32_t> tree_id_of_name(const std::string&, bool) override { return std::nullopt; }
    bool stdout_is_terminal() override { return stdout_terminal; }

private:
    // A making or setting call on path: its node (made when `make`), or
    // the reason it is refused.
    std::string tree_reach(const std::string& path, bool make, tree_node*& node);
    std::vector<std::string> tree_open_;  // open tree files' paths; handle = index + TREE_FIRST_HANDLE
    uint64_t tree_next_inode_ = 1;
    struct open_file {
        std::string name;
        size_t position = 0;
        bool open = false;
    };
    std::vector<open_file> open_files_;  // handle = index + 5
    // Sector index of a CHS address on the drive, or a status on a bad request.
    uint8_t locate(uint8_t drive, chs_address address, uint8_t count, size_t& offset);
    // Byte offset of an extended request, or a status on a bad one.
    uint8_t locate_packet(uint8_t drive, const disk_address_packet& packet, size_t& offset);
    uint8_t next_status(std::deque<uint8_t>& statuses);
    open_file* handle_file(int handle);
};

}  // namespace xtls
