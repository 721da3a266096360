// The services the program was written against: the PC BIOS disk services
// (INT 13h), the few DOS services it calls (INT 21h, INT 2Fh), the DOS run
// time's file handles, the console, the clock and the environment.
//
// Everything above this interface is written as if a BIOS and DOS were
// there. Two sides implement it: host_platform (image files or disks of the
// host, over the host's own calls) and scripted_platform (an in-memory
// stand-in for tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace xtls {

// BIOS status bytes as INT 13h returns them.
enum bios_status : uint8_t {
    BIOS_OK = 0x00,
    BIOS_BAD_REQUEST = 0x01,
    BIOS_WRITE_PROTECTED = 0x03,
    BIOS_SECTOR_NOT_FOUND = 0x04,
    BIOS_IO_ERROR = 0x20,
};

// INT 13h function 08h answer: the largest cylinder and head numbers and the
// sectors per track, in the widths the BIOS registers carry them.
struct bios_parameters {
    uint16_t max_cylinder = 0;  // 10 bits
    uint8_t max_head = 0;       // 8 bits
    uint8_t sectors = 0;        // 6 bits
};

// A cylinder/head/sector address of one BIOS request.
struct chs_address {
    uint16_t cylinder = 0;  // 0 to 1023
    uint8_t head = 0;
    uint8_t sector = 0;  // 1 to 63
};

// The disk address packet of the extended services (functions 42h, 43h):
// how many sectors, and the first of them as a 64-bit sector number
// counted from 0.
struct disk_address_packet {
    uint8_t count = 0;  // 1 to 127
    uint64_t sector = 0;
};

// INT 13h function 48h answer, as far as the program uses it.
struct bios_extended_parameters {
    uint64_t total_sectors = 0;
    uint16_t bytes_per_sector = 0;
};

// Registers of a DOS software interrupt, as far as the program uses them.
struct dos_registers {
    uint16_t ax = 0;
    uint16_t bx = 0;
    uint16_t cx = 0;
    uint16_t dx = 0;
    bool carry = false;
};

// DOS handles of the standard streams.
constexpr int DOS_STDOUT = 1;

// --- Host trees: what copying whole trees out and in needs of the host ---

// The kinds of objects a host tree holds.
enum class host_node : uint8_t {
    none,  // nothing of that name
    regular,
    directory,
    symlink,
    char_device,
    block_device,
    fifo,
    socket,
};

// A time to the nanosecond, seconds counted from 1970 (negative before).
struct host_time {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// What the host knows of one object, its links not followed.
struct host_object {
    host_node node = host_node::none;
    uint32_t mode = 0;  // permission bits with set-user-ID, set-group-ID, sticky
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0;
    // A regular file the host may keep with holes: it holds less space than
    // its size. A file that holds all of it has no hole worth looking for.
    bool sparse = false;
    host_time atime, mtime;
    uint32_t major = 0, minor = 0;  // devices
    // Identity: the objects of one hard-link group share it.
    uint64_t device = 0, inode = 0;
    uint64_t links = 0;
};

// An extended attribute by its whole name ("user.x",
// "system.posix_acl_access"), the value as the host's calls give it.
struct host_attribute {
    std::string name;
    std::vector<uint8_t> value;
};

class platform {
public:
    virtual ~platform() = default;

    // --- BIOS disk services (INT 13h) ---
    // Function 08h. Returns the status byte; fills params on success.
    virtual uint8_t bios_get_parameters(uint8_t drive, bios_parameters& params) = 0;
    // Function 02h: read count sectors starting at address into buffer.
    virtual uint8_t bios_read(uint8_t drive, chs_address address, uint8_t count,
                              uint8_t* buffer) = 0;
    // Function 03h: write count sectors from buffer starting at address.
    virtual uint8_t bios_write(uint8_t drive, chs_address address, uint8_t count,
                               const uint8_t* buffer) = 0;
    // Function 41h, installation check of the extended services: BIOS_OK
    // when the drive offers functions 42h, 43h and 48h, BIOS_BAD_REQUEST
    // (invalid function) when it does not.
    virtual uint8_t bios_check_extensions(uint8_t drive) = 0;
    // Function 48h. Returns the status byte; fills params on success.
    virtual uint8_t bios_get_extended_parameters(uint8_t drive,
                                                 bios_extended_parameters& params) = 0;
    // Function 42h: read packet.count sectors from packet.sector into buffer.
    virtual uint8_t bios_extended_read(uint8_t drive, const disk_address_packet& packet,
                                       uint8_t* buffer) = 0;
    // Function 43h: write packet.count sectors from buffer at packet.sector.
    virtual uint8_t bios_extended_write(uint8_t drive, const disk_address_packet& packet,
                                        const uint8_t* buffer) = 0;
    // Bring what was written to the drive to stable storage. True on success
    // (also when nothing was written).
    virtual bool flush_drive(uint8_t drive) = 0;
    // Called by a writing command before its first disk access: from then on
    // the drives are held exclusively (no other process reads or writes them
    // in between), so what the command read stays true until it has written.
    virtual void claim_drives_for_writing() = 0;
    // True when the drive's medium ends before absolute sector `end` (the
    // sector behind a request), so that the request cannot be served; false
    // when it does not or when the end is not known. When the medium ends
    // before claimed_end (where the partition table or the volume says the
    // partition ends), the layer may say so once, on standard error.
    virtual bool medium_ends_before(uint8_t drive, uint64_t end, uint64_t claimed_end) = 0;

    // --- DOS services ---
    // INT 21h. Functions used: 30h (version: AL = major), 6Ch and 716Ch
    // (extended create; path is DS:SI), 440Dh (lock and unlock of a physical
    // volume).
    virtual void int21(dos_registers& regs, const char* path) = 0;
    // INT 2Fh. Function 1600h: AL non-zero when Windows runs.
    virtual void int2f(dos_registers& regs) = 0;

    // --- DOS run time: files by handle ---
    // True when a file of that name can be opened for reading.
    virtual bool file_exists(const std::string& path) = 0;
    // Opens a file for reading, untranslated. Returns a handle or -1.
    virtual int open_for_reading(const std::string& path) = 0;
    // Reads up to length bytes; returns the count read, 0 at the end, -1 on error.
    virtual long read_file(int handle, uint8_t* buffer, size_t length) = 0;
    // Low-level write; returns the count written (DOS_STDOUT is standard output).
    virtual long write_file(int handle, const uint8_t* buffer, size_t length) = 0;
    virtual void close_file(int handle) = 0;
    // A file open for writing: moves its position length bytes on without
    // writing them, so that they stay a hole (zeros once the file reaches
    // past them). False where the handle cannot move (standard output, a
    // pipe, a device): nothing moved, the caller writes the zeros.
    virtual bool skip_in_file(int handle, uint64_t length) = 0;
    // Sets the size of a file open for writing, as a file that ends in a
    // hole needs. False when refused.
    virtual bool set_file_size(int handle, uint64_t size) = 0;
    // A file read front to back, now at position: when a hole (a range the
    // file does not store) starts there, moves the position to the next
    // data, rounded down to a multiple of align but never below position,
    // and returns the new position. A hole reads as zeros. Where the host
    // cannot tell holes from data, nothing moves.
    virtual uint64_t skip_hole(int handle, uint64_t position, uint64_t align) = 0;

    // --- Host trees ---
    // Each returns an empty text when it did what was asked, else the
    // host's reason ("Permission denied"). Paths are the host's own; links
    // are never followed in the last component.
    virtual std::string tree_stat(const std::string& path, host_object& out) = 0;
    // The names in a directory, "." and ".." left out, in no set order.
    virtual std::string tree_list(const std::string& path, std::vector<std::string>& names) = 0;
    virtual std::string tree_read_link(const std::string& path, std::string& target) = 0;
    // Every extended attribute; none where the host keeps none.
    virtual std::string tree_read_attributes(const std::string& path, std::vector<host_attribute>& out) = 0;
    // A regular file of the tree opened for reading (read_file, skip_hole,
    // close_file), its link not followed: a handle, or -1.
    virtual int tree_open_file(const std::string& path) = 0;
    // Makes a directory, FIFO, socket or device node (mode as given, less
    // what the host's creation mask takes; tree_set_mode sets it whole).
    virtual std::string tree_make(const std::string& path, host_node node, uint32_t mode, uint32_t major,
                                  uint32_t minor) = 0;
    virtual std::string tree_make_symlink(const std::string& target, const std::string& path) = 0;
    virtual std::string tree_make_hard_link(const std::string& existing, const std::string& path) = 0;
    // Removes a non-directory (to make room for the object that replaces it).
    virtual std::string tree_remove(const std::string& path) = 0;
    // A new regular file, empty, open for writing: its handle, or -1 with
    // the reason in `reason`.
    virtual int tree_create_file(const std::string& path, std::string& reason) = 0;
    // Writes at offset; what lies between writes stays a hole where the
    // host keeps holes.
    virtual std::string tree_write_at(int handle, uint64_t offset, const uint8_t* data, size_t length) = 0;
    // Gives the file its size (a trailing hole) and closes it.
    virtual std::string tree_finish_file(int handle, uint64_t size) = 0;
    virtual std::string tree_set_attribute(const std::string& path, const host_attribute& attribute) = 0;
    virtual std::string tree_set_owner(const std::string& path, uint32_t uid, uint32_t gid) = 0;
    virtual std::string tree_set_mode(const std::string& path, uint32_t mode) = 0;
    virtual std::string tree_set_times(const std::string& path, host_time atime, host_time mtime) = 0;
    // Whether objects may be given any owner (the super-user); otherwise
    // they stay the user's, and no attempt is made.
    virtual bool tree_owners_settable() = 0;
    // The number of a user (group: of a group) the host knows by name, as
    // archives name them in ACLs; nothing when it knows none.
    virtual std::optional<uint32_t> tree_id_of_name(const std::string& name, bool group) = 0;
    // Whether standard output is a terminal (an archive is never written
    // there).
    virtual bool stdout_is_terminal() = 0;

    // --- Console ---
    // Standard output for the program's messages and listings.
    virtual void write_stdout(const char* text, size_t length) = 0;
    // Standard error: the messages of a run whose file contents go to
    // standard output, so that those contents stay exactly the file's bytes.
    virtual void write_stderr(const char* text, size_t length) = 0;
    // One answer to a question: a character, or -1 at the end of input.
    virtual int read_answer() = 0;
    // Whether a progress line can be shown: only to a user who watches it
    // (standard error a terminal), and never across file contents that go
    // to the same screen (contents_on_stdout).
    virtual bool progress_possible(bool contents_on_stdout) = 0;
    // Replaces the progress line with text; an empty text clears it.
    virtual void show_progress(const std::string& text) = 0;
    // A clock in milliseconds that never goes back, for rates.
    virtual int64_t monotonic_ms() = 0;

    // --- Stops and the running system ---
    // While held, a request to stop the program (interrupt, termination,
    // hang-up, broken pipe) does not end it: it is noted, and a writing
    // command asks interrupted() at the points where it can still complete
    // or undo its change. Released, such a request ends the program at once,
    // as it did before the hold.
    virtual void hold_interruptions(bool hold) = 0;
    // True once a stop was requested while held; stays true for the run.
    virtual bool interrupted() = 0;
    // True when the running system itself uses the drive's disk (mounted,
    // or held by another device) where the sectors [first, first + count)
    // lie: a writing command must leave it alone. A host that cannot tell
    // parts of a disk apart answers for the whole disk.
    virtual bool drive_in_use(uint8_t drive, uint64_t first, uint64_t count) = 0;
    // Empty when the host can hold name (one component, UTF-8) as the name
    // of a file it makes; otherwise the host's rule that name breaks.
    virtual std::string unholdable_name(const std::string& name) {
        (void)name;
        return {};
    }

    // --- Environment, clock and companion program ---
    // Value of an environment variable, or nullptr when it is not set.
    virtual const char* get_env(const char* name) = 0;
    virtual int64_t current_time() = 0;
    // Local broken-down time of t in the host's time zone.
    virtual void local_time(int64_t t, std::tm& out) = 0;
    // Starts the companion program with the argument vector (argv[0] is its
    // path), waits for it. Returns false when it could not be started.
    virtual bool run_companion(const std::vector<std::string>& argv) = 0;
};

}  // namespace xtls
