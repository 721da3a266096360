/*
 * Turns mke2fs options and debugfs commands into the bytes of an ext2 volume and puts them on a
 * scripted disk that a test can mount. make_volume works inside a temp_dir, drives the tools
 * through run_shell and reads the image back into memory. mount_volume lays those bytes behind the
 * partition table of make_hard_disk, or pads them to a diskette, and must fill drive_info with the
 * same geometry before the volume is opened. volume_bytes later cuts the volume out of the disk
 * again by that drive_info.
 */
#include "image_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "ext2/volume.h"

namespace xtls::test {

#ifdef _WIN32
// The Windows build runs under wine, where the shell and e2fsprogs are not
// found: the tests that need them are left out of its runs.
#define popen _popen
#define pclose _pclose
#endif

// The redirection is appended to the command text, so in a chain joined by && it applies to the
// last command only.
std::string run_shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    // The pipe is read to its end first: a child still writing would otherwise block or be killed
    // by a broken pipe. On POSIX the status is a wait status, so death by a signal is non-zero
    // too.
    const int status = pclose(pipe);
    if (status != 0) {
        // ADD_FAILURE keeps the tool's output in the test log but does not stop the test; the
        // throw does.
        ADD_FAILURE() << "command failed: " << command << "\n" << output;
        throw std::runtime_error("command failed: " + command);
    }
    return output;
}

#ifdef _WIN32
temp_dir::temp_dir() {
    std::random_device seed;
    const std::filesystem::path made =
        std::filesystem::temp_directory_path() / ("xtls-test-" + std::to_string(seed()));
    // create_directory returns false for a name that already exists, so two runs drawing the same
    // number never share a directory.
    if (!std::filesystem::create_directory(made)) throw std::runtime_error("cannot make " + made.string());
    path_ = made.string();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}
#else
temp_dir::temp_dir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/xtls-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

temp_dir::~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
#endif

std::vector<uint8_t> read_bytes(const std::string& path) {
    // One read of the whole file: byte-wise iteration takes seconds for the
    // tens of MiB of a test volume in a debug build.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A file that cannot be opened gives an empty vector, the same result as an empty file.
    if (!in) return {};
    // The stream was opened at its end, so its position is the file size.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> make_volume(uint32_t kib, const std::string& mke2fs_options,
                                 const std::string& debugfs_commands) {
    temp_dir dir;
    const std::string image = dir.file("volume.img");
    // An empty configuration keeps the host's mke2fs.conf from changing the defaults; -F is needed
    // because the target is a plain file and not a device.
    run_shell("MKE2FS_CONFIG=/dev/null mke2fs -q -F -t ext2 " + mke2fs_options + " '" + image +
              "' " + std::to_string(kib) + "k");
    if (!debugfs_commands.empty()) {
        write_bytes(dir.file("commands"),
                    std::vector<uint8_t>(debugfs_commands.begin(), debugfs_commands.end()));
        run_shell("cd '" + dir.path() + "' && debugfs -w -f commands volume.img >/dev/null");
    }
    // The result is built before dir is destroyed, so the image is still there to be read.
    return read_bytes(image);
}

std::vector<uint8_t> make_hard_disk(const std::vector<uint8_t>& volume) {
    const uint32_t per_cylinder = TEST_HEADS * TEST_SECTORS;
    const uint32_t volume_sectors = static_cast<uint32_t>((volume.size() + 511) / 512);
    // One cylinder is 1008 sectors. A volume of 8600 KiB has 17200 sectors; with the 63 in front
    // that is 17263, which rounds up to 18 cylinders.
    const uint32_t cylinders = (TEST_PART_START + volume_sectors + per_cylinder - 1) / per_cylinder;
    std::vector<uint8_t> disk(static_cast<size_t>(cylinders) * per_cylinder * 512, 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + TEST_PART_START * 512);
    uint8_t* entry = disk.data() + 446;
    // Packs a sector number as head, sector and cylinder. The sector counts from 1 in the low six
    // bits, and cylinder bits 8 and 9 share its byte. Sector 63 is cylinder 0, head 1, sector 1,
    // stored as 01 01 00.
    const auto pack = [](uint8_t* p, uint32_t lba) {
        const uint32_t c = lba / (TEST_HEADS * TEST_SECTORS);
        const uint32_t h = (lba / TEST_SECTORS) % TEST_HEADS;
        const uint32_t s = lba % TEST_SECTORS + 1;
        // The field has ten bits for the cylinder; the 32-bit start and length below still tell
        // the true place on larger disks.
        const uint32_t cc = c > 1023 ? 1023 : c;
        p[0] = static_cast<uint8_t>(h);
        p[1] = static_cast<uint8_t>(s | ((cc >> 8) << 6));
        p[2] = static_cast<uint8_t>(cc);
    };
    pack(entry + 1, TEST_PART_START);
    entry[4] = 0x83;
    pack(entry + 5, TEST_PART_START + volume_sectors - 1);
    // Start and length are stored little-endian, lowest byte first, whatever the host's byte
    // order.
    for (int k = 0; k < 4; ++k) {
        entry[8 + k] = static_cast<uint8_t>(TEST_PART_START >> (8 * k));
        entry[12 + k] = static_cast<uint8_t>(volume_sectors >> (8 * k));
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    return disk;
}

std::vector<uint8_t> mounted_volume::volume_bytes() const {
    const auto& d = plat->disks.at(static_cast<uint8_t>(ctx->drive.drive));
    const size_t start = static_cast<size_t>(ctx->drive.part_start) * 512;
    const size_t length = static_cast<size_t>(ctx->drive.part_length) * 512;
    // On a diskette part_length covers whole cylinders, so the result includes the zero padding
    // and can be longer than the volume that was mounted.
    return std::vector<uint8_t>(d.bytes.begin() + static_cast<long>(start),
                                d.bytes.begin() + static_cast<long>(std::min(start + length, d.bytes.size())));
}

mounted_volume mount_volume(const std::vector<uint8_t>& volume, bool hard_disk, bool open) {
    mounted_volume m;
    // Both objects are on the heap, so the platform that ctx was built on keeps its address when m
    // is moved to the caller.
    m.plat = std::make_unique<scripted_platform>();
    m.ctx = std::make_unique<run_context>(*m.plat);
    drive_info& d = m.ctx->drive;
    const uint32_t volume_sectors = static_cast<uint32_t>((volume.size() + 511) / 512);
    if (hard_disk) {
        std::vector<uint8_t> disk = make_hard_disk(volume);
        // Taken from the size before the disk is moved away in the next statement.
        const uint16_t cylinders = static_cast<uint16_t>(disk.size() / (TEST_HEADS * TEST_SECTORS * 512));
        m.plat->add_disk(0x80, std::move(disk), cylinders, TEST_HEADS, TEST_SECTORS);
        d.drive = 0x80;
        d.heads = TEST_HEADS;
        d.sectors_per_track = TEST_SECTORS;
        d.cylinders = cylinders;
        d.part_start = TEST_PART_START;
        d.part_length = volume_sectors;
    } else {
        // A diskette of 2 heads and 18 sectors, rounded up to whole cylinders.
        const uint32_t per_cylinder = 2 * 18;
        // 1440 KiB are 2880 sectors and fill 80 cylinders exactly; 100 KiB are 200 sectors and
        // need 6, which hold 216.
        const uint16_t cylinders = static_cast<uint16_t>((volume_sectors + per_cylinder - 1) / per_cylinder);
        std::vector<uint8_t> bytes(static_cast<size_t>(cylinders) * per_cylinder * 512, 0);
        std::copy(volume.begin(), volume.end(), bytes.begin());
        m.plat->add_disk(0x00, std::move(bytes), cylinders, 2, 18);
        d.drive = 0x00;
        d.partition_number = 1;
        d.heads = 2;
        d.sectors_per_track = 18;
        d.cylinders = cylinders;
        d.part_start = 0;
        d.part_length = static_cast<uint32_t>(cylinders) * per_cylinder;
    }
    if (open) {
        // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile here.
        // On failure m is still returned.
        EXPECT_EQ(load_super(*m.ctx), 1);
        EXPECT_EQ(load_groups(*m.ctx), 1);
    }
    return m;
}

}  // namespace xtls::test
