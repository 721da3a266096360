// The host system's own calls, as host_platform uses them: files and disks,
// the console, stops, the clock, the environment and other programs. One
// implementation per system, chosen at build time (host_posix.cpp); above
// this header nothing knows which one runs.
//
// Texts are UTF-8 throughout; a host whose calls take another encoding
// converts at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace xtls::host {

// An open file, disk or stream of the host (a descriptor on POSIX).
using handle = intptr_t;
constexpr handle NO_HANDLE = -1;

// A host error number, and its text for a hint.
using error_code = int;
std::string error_text(error_code error);
// The error of the host call that failed last.
error_code last_error();

// --- Files and disks ---

enum class file_kind {
    REGULAR,    // a file of the host's file system
    DISK,       // a whole disk or a partition of one (a block device)
    DIRECTORY,
    STREAM,     // readable once only: a pipe, a FIFO, a character device, a console
};

// Who a file is (so that two names of one file are told apart from two
// files) and what it is.
struct file_info {
    file_kind kind = file_kind::REGULAR;
    uint64_t size = 0;  // bytes; 0 for a stream
    uint64_t volume = 0, index = 0;
};

enum class open_mode { READ, READ_WRITE };

// Opens an existing file, disk or stream. NO_HANDLE on failure, with error set.
handle open_file(const std::string& path, open_mode mode, error_code& error);
// Creates a file for reading and writing, or truncates it to length 0.
handle create_file(const std::string& path, error_code& error);
bool describe(handle h, file_info& info, error_code& error);
void close(handle h);
// True when path names anything, a dangling symbolic link included.
bool exists(const std::string& path);

// Sequential transfers at the handle's position. read_some returns the
// count read (0 at the end, -1 on an error before anything was read);
// write_all the count written before the first refusal.
long read_some(handle h, uint8_t* data, size_t length);
size_t write_all(handle h, const uint8_t* data, size_t length);
bool seek(handle h, uint64_t position);
// Sets the size of a file open for writing (longer: the new part a hole).
bool set_size(handle h, uint64_t size);

// Transfers at a byte position, all of length or failure: read_at sets
// short_read when the file ended first; write_at sets error.
bool read_at(handle h, uint8_t* data, size_t length, uint64_t offset, bool& short_read);
bool write_at(handle h, const uint8_t* data, size_t length, uint64_t offset, error_code& error);
// Brings what was written to stable storage.
bool sync(handle h);

// What a file holds at offset, as far as the host can tell.
struct extent {
    enum what_t {
        DATA,         // data up to end
        HOLE,         // a hole (reads as zeros) up to end
        HOLE_TO_END,  // nothing but a hole from offset to the end of the file
        UNKNOWN,      // the host cannot tell holes from data here: all data
    } what = UNKNOWN;
    uint64_t end = 0;
};
extent probe(handle h, uint64_t offset);

// Advisory locks between processes, for the whole file.
enum class lock_result { TAKEN, BUSY, NOT_SUPPORTED };
lock_result lock(handle h, bool exclusive, bool wait);

// Whether the running system itself uses the file or disk open on h: a
// mounted file system on it, or another device built on it.
bool used_by_system(handle h);
// Given that it does, whether that use touches the bytes [begin, end): a
// host that cannot tell the parts of a disk apart says yes.
bool used_in_range(handle h, uint64_t begin, uint64_t end);
// A line of advice beside the failure to open path (a whole disk that
// needs more rights than the user has), or empty.
std::string open_advice(const std::string& path, error_code error);
// Empty when the host's file system can hold name (one component) as the
// name of a new file, else the rule it breaks.
std::string unholdable_name(const std::string& name);

// A new file that nobody else can open and that goes when its last handle
// closes, whatever ends the run; name is set to its name (or the name
// tried), for a hint. NO_HANDLE on failure, with error set.
handle make_temporary(std::string& name, error_code& error);
// Another handle on the same open file, sharing its position.
handle duplicate(handle h);

// --- Host trees (host_tree_posix.cpp) ---
// Each returns an empty text when it did what was asked, else the host's
// reason; links are never followed in the last component. The meanings are
// those of platform's tree_ calls.

std::string tree_stat(const std::string& path, host_object& out);
std::string tree_list(const std::string& path, std::vector<std::string>& names);
std::string tree_read_link(const std::string& path, std::string& target);
std::string tree_read_attributes(const std::string& path, std::vector<host_attribute>& out);
// A regular file of a tree opened for reading, its link not followed.
handle tree_open_file(const std::string& path, error_code& error);
std::string tree_make(const std::string& path, host_node node, uint32_t mode, uint32_t major, uint32_t minor);
std::string tree_make_symlink(const std::string& target, const std::string& path);
std::string tree_make_hard_link(const std::string& existing, const std::string& path);
std::string tree_remove(const std::string& path);
// A new, empty regular file open for writing (creation mask aside, only
// its owner may use it until its mode is set).
handle tree_create_file(const std::string& path, std::string& reason);
// Sets the size of the file open on h (a trailing hole).
std::string tree_set_size(handle h, uint64_t size);
std::string tree_set_attribute(const std::string& path, const host_attribute& attribute);
std::string tree_set_owner(const std::string& path, uint32_t uid, uint32_t gid);
std::string tree_set_mode(const std::string& path, uint32_t mode);
std::string tree_set_times(const std::string& path, host_time atime, host_time mtime);
// Whether this process may give objects any owner.
bool is_super_user();
// A user's (group's) number by name, from the host's user (group) database.
std::optional<uint32_t> tree_id_of_name(const std::string& name, bool group);

// --- Console ---

// The program's arguments in UTF-8, from what main received or from the
// host's own record of the command line.
std::vector<std::string> program_arguments(int argc, char** argv);

enum class stream { STDIN = 0, STDOUT = 1, STDERR = 2 };
handle standard(stream s);
bool is_terminal(stream s);
// The program's messages and listings on standard output or error, as the
// host shows text. Returns the count of bytes of text written.
size_t write_text(stream s, const char* text, size_t length);
// One key pressed on the terminal of standard input, without waiting for
// Enter, the terminal's mode restored after; -1 when a stop came first.
int read_key();

// --- Stops ---

// Called once at the start: a reader that goes away (xtcat file | head)
// ends the process quietly, as it ends cat (by SIGPIPE on POSIX), whatever
// the parent set; a writing command holds it off during its change.
void prepare_process();
// While held, a request to stop (interrupt, termination, hang-up, a reader
// gone) is only noted; released, such requests act as before the hold.
void hold_stops(bool hold);
bool stop_requested();

// --- Clock, environment, other programs ---

int64_t now();
int64_t monotonic_ms();
// Reads the host's time zone (TZ, else the system's; before the first
// local_time of a run), and local_time gives the local broken-down time of
// t in it, as ls shows times.
void set_up_local_time();
void local_time(int64_t t, std::tm& out);
const char* get_env(const char* name);
// Starts argv[0] with argv, each passed as one argument, and waits for it.
// False when it could not be started.
bool run_and_wait(const std::vector<std::string>& argv);

// --- DOS error codes ---

// The DOS error code (3 path not found, 4 no handle left, 5 access denied)
// of a failed create.
uint16_t dos_error_of(error_code error);

}  // namespace xtls::host
