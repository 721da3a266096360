// What only the POSIX side of the host offers beyond host_calls.h: the test
// whether the running system uses a disk, on a sysfs tree and mount table
// that tests can make.
#pragma once

#include <sys/stat.h>

#include <string>

namespace xtls {

// Whether the running system uses the disk that st describes: a block
// device that is mounted or held by another device, itself or one of its
// partitions; an image file that backs a loop device of which that holds
// (the file compared by device and inode). sys_root is where sysfs is
// ("/sys"), mountinfo the mount table ("/proc/self/mountinfo").
bool used_by_system(const struct stat& st, const std::string& sys_root, const std::string& mountinfo);

}  // namespace xtls
