// POSIX pax archives: each member a ustar header, preceded by an extended
// header of "length key=value\n" records for what the ustar fields cannot
// hold (long names and link targets, large ids and sizes, times to the
// nanosecond, extended attributes and ACLs), then its data in 512-byte
// records. Files with holes are stored as sparse members in the layout both
// common tar readers take (GNU.sparse 1.0: a map of data runs ahead of the
// data, the member named .../GNUSparseFile.0/NAME).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace xtls {

constexpr size_t TAR_RECORD = 512;

// ustar type flags.
constexpr char TAR_REGULAR = '0';
constexpr char TAR_HARD_LINK = '1';
constexpr char TAR_SYMLINK = '2';
constexpr char TAR_CHAR_DEVICE = '3';
constexpr char TAR_BLOCK_DEVICE = '4';
constexpr char TAR_DIRECTORY = '5';
constexpr char TAR_FIFO = '6';
constexpr char TAR_PAX_EXTENDED = 'x';
constexpr char TAR_PAX_GLOBAL = 'g';
constexpr char TAR_GNU_LONG_NAME = 'L';
constexpr char TAR_GNU_LONG_LINK = 'K';
constexpr char TAR_GNU_SPARSE = 'S';
// A socket: no tar type holds one; only host trees give such members.
constexpr char MEMBER_SOCKET = 's';

// A range of a file that holds data; the rest of the file is holes.
struct data_run {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// One member of an archive, as written and as read.
struct archive_member {
    std::string path;  // relative; a directory's without a trailing "/"
    char type = TAR_REGULAR;
    uint32_t mode = 0;  // 07777 bits
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0;  // the file's size (regular files)
    host_time mtime, atime, ctime;
    bool has_atime = false, has_ctime = false;
    std::string link_target;  // symbolic link target, or the hard link's first path
    uint32_t major = 0, minor = 0;
    std::vector<host_attribute> xattrs;     // whole names, ACLs not among them
    std::string acl_access, acl_default;    // text form, empty when none
    // A regular file with holes: runs lists where it holds data, in order.
    bool sparse = false;
    std::vector<data_run> runs;
};

// The bytes of one pax record, its length counting itself.
std::string pax_record(const std::string& key, const std::string& value);
// A time as pax writes it: seconds, and ".nnnnnnnnn" when there are nanoseconds.
std::string pax_time(host_time t);

// The headers that go before a member's data: an extended header when
// anything needs one, and the ustar header. For a regular file with holes
// (runs that leave some of it out) the sparse map follows, and the data
// then is the runs' bytes one after another.
std::vector<uint8_t> pax_member_headers(const archive_member& member);
// The bytes of data written for the member: its size, or the runs' total.
uint64_t pax_data_size(const archive_member& member);
// Zeros that fill the last record of data of that size.
size_t tar_padding(uint64_t size);

}  // namespace xtls
