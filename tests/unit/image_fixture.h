// Real ext2 volumes for unit tests: made with mke2fs, filled with debugfs,
// and served to the program through the scripted BIOS stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls::test {

// Runs a shell command; fails the test (and throws) when it exits non-zero.
std::string run_shell(const std::string& command);

// A fresh temporary directory, removed when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes a volume of kib KiB with "mke2fs -q -F <mke2fs_options>" and runs
// the debugfs commands (one per line, with -w) on it. Revision 0 and 1 KiB
// blocks unless the options say otherwise: pass e.g. "-r 0 -b 1024 -O none".
// The size is in KiB whatever block size the options give.
std::vector<uint8_t> make_volume(uint32_t kib, const std::string& mke2fs_options,
                                 const std::string& debugfs_commands = "");

// Reads a file whole / writes bytes to a file.
std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Geometry of the test hard disks.
constexpr uint16_t TEST_HEADS = 16;
constexpr uint8_t TEST_SECTORS = 63;
constexpr uint32_t TEST_PART_START = 63;

// A whole hard disk: an MBR whose slot 1 is a Linux partition starting at
// sector 63 (head 1 of cylinder 0) holding the volume, on 16 heads and 63
// sectors; the disk is rounded up to whole cylinders.
std::vector<uint8_t> make_hard_disk(const std::vector<uint8_t>& volume);

// A run context over a scripted platform with the volume on drive 0x80
// (hard disk) or 0x00 (diskette), drive_info filled as the partition scan
// would fill it, and the volume opened (load_super, load_groups).
struct mounted_volume {
    std::unique_ptr<scripted_platform> plat;
    std::unique_ptr<run_context> ctx;
    // Bytes of the volume as they are now on the scripted disk.
    std::vector<uint8_t> volume_bytes() const;
};
mounted_volume mount_volume(const std::vector<uint8_t>& volume, bool hard_disk = true,
                            bool open = true);

}  // namespace xtls::test
