/*
 * Carries out file, disk, console, signal and process requests with POSIX calls, using a
 * descriptor as the handle, and answers whether the system is using a disk or an image. That
 * answer joins sysfs, which gives a device's partitions and holders, with the mount table.
 * Transfers repeat after EINTR and after partial counts, so a caller sees either the whole length
 * or a real end or error. Stop signals share one flag: hold_stops(true) installs a handler that
 * sets it, stop_requested reads it, and hold_stops(false) puts the earlier actions back from a
 * saved array.
 */
#include "platform/host_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/host_calls.h"

extern char** environ;

namespace xtls {

// --- The running system's use of a disk ---

namespace {

namespace fs = std::filesystem;

// A small file (a sysfs attribute, the mount table) read whole, with plain
// system calls: a stream costs more than the read for the handful of
// absent files every write looks at; empty when it cannot be read.
std::string whole_file(const char* path) {
    // Read in chunks until the end and not by the size from stat, which for sysfs and proc files
    // does not tell how much text they hold.
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A failed read ends the loop just as the end of the file does, so text read before it is
        // still returned.
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string first_line(const fs::path& file) {
    std::string text = whole_file(file.c_str());
    // Without a newline find gives npos, the largest size_t, and min keeps the whole text. "8:1\n"
    // is cut at 3 and gives "8:1".
    text.resize(std::min(text.size(), text.find('\n')));
    return text;
}

// Written the way sysfs names entries in dev/block and the mount table writes its third field, so
// the strings compare directly.
std::string device_number(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A device ("major:minor") and its partitions, as sysfs lists them.
void add_with_partitions(const std::string& root, const std::string& device, std::set<std::string>& devices) {
    // The device itself goes in first, so it is still checked when its sysfs directory cannot be
    // listed: the iterator made with ec is then simply at its end.
    devices.insert(device);
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(root) / "dev/block" / device, ec)) {
        // Only a partition's subdirectory has a "partition" attribute; others, such as "holders"
        // or "queue", are passed over.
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
        // Two steps past a space lead to the third field. In "36 35 8:1 / /mnt" field goes 0, 3,
        // 6, and stop is 9, giving "8:1". On a line with fewer fields it stays at end, and nothing
        // is inserted.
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

// Collects the device numbers st stands for, then looks for one that is mounted or held by another
// device. A block device brings itself and its partitions; a regular file brings the loop devices
// backed by it, with theirs. So an image bound to loop device 7:0 counts as used when 7:0 or one
// of its partitions is mounted. The two paths are parameters, so the lookup is not tied to the
// live /sys and /proc.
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
            // The backing file is empty or absent for a loop device with nothing bound to it.
            if (backing.empty() || ::stat(backing.c_str(), &b) != 0) continue;
            // Device and inode are compared, not names, since the same image can be reached
            // through links or another path.
            if (b.st_dev != st.st_dev || b.st_ino != st.st_ino) continue;
            const std::string loop = first_line(e.path() / "dev");
            if (!loop.empty()) add_with_partitions(sys_root, loop, devices);
        }
    }
    if (devices.empty()) return false;
    const std::set<std::string> mounted = mounted_devices(mountinfo);
    for (const std::string& device : devices) {
        if (mounted.count(device)) return true;
        // An entry in holders is a device built on top of this one, such as a device-mapper
        // volume. The disk is then in use even though its own number is not in the mount table.
        const fs::path holders = fs::path(sys_root) / "dev/block" / device / "holders";
        if (fs::directory_iterator(holders, ec) != fs::directory_iterator()) return true;
    }
    return false;
}

namespace host {

namespace {

// Local time of the DOS run time when TZ is not set: five hours behind UTC
// with the US daylight-saving rule of its day.

int fd_of(handle h) { return static_cast<int>(h); }

// The one record a signal handler can reach: set when a stop was requested
// while the writing command held stops off.
volatile std::sig_atomic_t stop_noted = 0;

// Does nothing but set the flag, since little else may be done inside a signal handler.
extern "C" void note_stop(int) { stop_noted = 1; }

// The position of a signal here is also its position in before_hold, so both are walked with one
// index.
constexpr std::array<int, 4> STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// What the stop signals did before the hold: process-wide, as the signals are.
std::array<struct sigaction, STOP_SIGNALS.size()> before_hold{};

}  // namespace

std::string error_text(error_code error) { return std::strerror(error); }

// To be asked right after the call that failed, before another call can change errno.
error_code last_error() { return errno; }

// --- Files and disks ---

handle open_file(const std::string& path, open_mode mode, error_code& error) {
    // Close-on-exec keeps the descriptor out of programs started by run_and_wait. error is set
    // only on failure.
    const int fd = ::open(path.c_str(), (mode == open_mode::READ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) error = errno;
    return fd;
}

handle create_file(const std::string& path, error_code& error) {
    // An existing file of that name is emptied. The mode 0666 is reduced by the process's umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) error = errno;
    return fd;
}

// volume and index together identify the file whatever name it was opened by. size stays 0 for
// directories and streams, which have no length to give here.
bool describe(handle h, file_info& info, error_code& error) {
    struct stat st {};
    if (::fstat(fd_of(h), &st) != 0) {
        error = errno;
        return false;
    }
    info.volume = st.st_dev;
    info.index = st.st_ino;
    info.size = 0;
    if (S_ISREG(st.st_mode)) {
        info.kind = file_kind::REGULAR;
        info.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        // A block device tells its size by where it ends; the position is
        // put back for a reader of it.
        info.kind = file_kind::DISK;
        const off_t at = ::lseek(fd_of(h), 0, SEEK_CUR);
        const off_t end = ::lseek(fd_of(h), 0, SEEK_END);
        if (at >= 0) ::lseek(fd_of(h), at, SEEK_SET);
        info.size = end > 0 ? static_cast<uint64_t>(end) : 0;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = file_kind::DIRECTORY;
    } else {
        info.kind = file_kind::STREAM;
    }
    return true;
}

void close(handle h) { ::close(fd_of(h)); }

// lstat does not follow a symbolic link, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

long read_some(handle h, uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd_of(h), data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // Bytes already read are not given up for a later error: they are returned as a short
        // count, and -1 means that nothing was read.
        if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// Returns how much was written; a count below length is the sign of failure.
size_t write_all(handle h, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_of(h), data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool seek(handle h, uint64_t position) { return ::lseek(fd_of(h), static_cast<off_t>(position), SEEK_SET) >= 0; }

bool set_size(handle h, uint64_t size) { return ::ftruncate(fd_of(h), static_cast<off_t>(size)) == 0; }

// Reads at an offset without using or moving the handle's position. False with short_read set
// means the file ended before length bytes; false without it means a read error.
bool read_at(handle h, uint8_t* data, size_t length, uint64_t offset, bool& short_read) {
    short_read = false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_of(h), data + done, length - done, static_cast<off_t>(offset + done));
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

bool write_at(handle h, const uint8_t* data, size_t length, uint64_t offset, error_code& error) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_of(h), data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as EIO; going on instead could
            // loop forever.
            error = n < 0 && errno != 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync(handle h) { return ::fsync(fd_of(h)) == 0; }

// Tells whether offset lies in data or a hole, and where that run ends. With data in 0..4096, then
// a hole up to 65536, offset 0 gives DATA to 4096 and offset 4096 gives HOLE to 65536. The lseek
// calls move the handle's position, so a sequential reader must seek again afterwards.
extent probe(handle h, uint64_t offset) {
#ifdef SEEK_DATA
    errno = 0;
    const off_t next_data = ::lseek(fd_of(h), static_cast<off_t>(offset), SEEK_DATA);
    // ENXIO means no data from offset on: a trailing hole, or an offset at or past the end.
    if (next_data < 0 && errno == ENXIO) return {extent::HOLE_TO_END, 0};
    if (next_data < 0) return {extent::UNKNOWN, 0};
    if (static_cast<uint64_t>(next_data) > offset) return {extent::HOLE, static_cast<uint64_t>(next_data)};
    const off_t next_hole = ::lseek(fd_of(h), next_data, SEEK_HOLE);
    // When no end of the data can be found, UINT64_MAX stands for a run without a known end.
    return {extent::DATA, next_hole > next_data ? static_cast<uint64_t>(next_hole) : UINT64_MAX};
#else
    (void)h;
    (void)offset;
    return {extent::UNKNOWN, 0};
#endif
}

// flock ties the lock to the open file, not the process: descriptors from duplicate share it,
// while a second open of the same file competes with it. An interrupted wait starts again; BUSY
// can come only when wait is false.
lock_result lock(handle h, bool exclusive, bool wait) {
    const int mode = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (::flock(fd_of(h), mode) == 0) return lock_result::TAKEN;
        if (errno == EINTR && wait) continue;
        return errno == EWOULDBLOCK ? lock_result::BUSY : lock_result::NOT_SUPPORTED;
    }
}

bool used_by_system(handle h) {
    struct stat st {};
    return ::fstat(fd_of(h), &st) == 0 && xtls::used_by_system(st, "/sys", "/proc/self/mountinfo");
}

// The range is not looked at: the answer is yes for any part of the disk.
bool used_in_range(handle, uint64_t, uint64_t) { return true; }

std::string open_advice(const std::string&, error_code) { return {}; }

// Any byte but '/' and NUL, which never reach here as part of one name.
std::string unholdable_name(const std::string&) { return {}; }

handle make_temporary(std::string& name, error_code& error) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp then replaces the six X in place, which is why the
    // string's own buffer is handed to it.
    name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xtls-source.XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = errno;
        return NO_HANDLE;
    }
    // Nothing is left behind, however the run ends.
    ::unlink(name.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The copy gets a number of 3 or more, clear of the standard descriptors even when one of them is
// closed. It shares its file position with the original.
handle duplicate(handle h) { return ::fcntl(fd_of(h), F_DUPFD_CLOEXEC, 3); }

// --- Console ---

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

// The enumerators' values are used directly as descriptor numbers.
handle standard(stream s) { return static_cast<handle>(s); }

bool is_terminal(stream s) { return ::isatty(static_cast<int>(s)) == 1; }

size_t write_text(stream s, const char* text, size_t length) {
    return write_all(standard(s), reinterpret_cast<const uint8_t*>(text), length);
}

// Returns the byte of one key press, or -1 when standard input is no terminal, has ended, or a
// held signal arrives first.
int read_key() {
    termios saved{};
    if (::tcgetattr(0, &saved) != 0) return -1;
    // One key press, without waiting for Enter. The signals that end the
    // process are held back while the terminal is changed, and let through
    // only after it is restored.
    sigset_t held, before;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&held, s);
    ::sigprocmask(SIG_BLOCK, &held, &before);
    termios raw = saved;
    // Only line buffering is turned off. Ctrl-C still raises SIGINT, which stays pending and is
    // found by the loop below.
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
    int answer = -1;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        // A blocked signal does not wake poll, so the wait is cut into 100 ms slices and pending
        // signals are looked at after each.
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            unsigned char c = 0;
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
        // Leaving without an answer lets the terminal be restored first; the signal is then
        // delivered when the old mask comes back.
        if (signalled) break;
    }
    ::tcsetattr(0, TCSANOW, &saved);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return answer;
}

// --- Stops ---

void prepare_process() { ::signal(SIGPIPE, SIG_DFL); }

// Calls must come in pairs: a second hold in a row would save note_stop as the earlier action, and
// the release could not bring the real one back.
void hold_stops(bool hold) {
    for (size_t k = 0; k < STOP_SIGNALS.size(); ++k) {
        if (hold) {
            struct sigaction noted {};
            noted.sa_handler = note_stop;
            sigemptyset(&noted.sa_mask);
            noted.sa_flags = SA_RESTART;  // the disk and file transfers go on
            ::sigaction(STOP_SIGNALS[k], &noted, &before_hold[k]);
        } else {
            ::sigaction(STOP_SIGNALS[k], &before_hold[k], nullptr);
        }
    }
}

// The flag is not cleared on release, so a stop noted during the hold can still be asked for
// afterwards.
bool stop_requested() { return stop_noted != 0; }

// --- Clock, environment, other programs ---

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

int64_t monotonic_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250. The starting point is
    // arbitrary, so only differences mean anything.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// localtime_r is not required to read TZ itself, so this must run before local_time.
void set_up_local_time() { ::tzset(); }

void local_time(int64_t t, std::tm& out) {
    const time_t value = static_cast<time_t>(t);
    ::localtime_r(&value, &out);
}

const char* get_env(const char* name) { return std::getenv(name); }

// argv[0] must be a path, since posix_spawn does not search PATH. True says the program was
// started and waited for, not that it succeeded: its exit status is not passed on.
bool run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These pointers borrow the strings of argv, which must stay unchanged until the spawn.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    // Waiting resumes after an interrupting signal, so the child is not left running unattended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// An error without a case of its own, such as EISDIR or EROFS, comes out as access denied.
uint16_t dos_error_of(error_code error) {
    if (error == ENOENT || error == ENOTDIR) return 0x0003;  // path not found
    if (error == EMFILE) return 0x0004;                      // no handle left
    return 0x0005;                                           // access denied
}

}  // namespace host

}  // namespace xtls
