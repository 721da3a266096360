// Whole runs of the program on a scripted machine whose first hard disk
// holds one volume in partition 1 (the partition exactly as long as the
// volume), with e2fsprogs' view of the volume as it is after the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "image_fixture.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls::test {

class scripted_machine {
public:
    explicit scripted_machine(const std::vector<uint8_t>& volume) : size_(volume.size()) {
        std::vector<uint8_t> disk = make_hard_disk(volume);
        const auto cylinders = static_cast<uint16_t>(disk.size() / (TEST_HEADS * TEST_SECTORS * 512));
        plat.add_disk(0x80, std::move(disk), cylinders, TEST_HEADS, TEST_SECTORS);
    }

    // One run with this argv (its first word names the tool); the output of
    // earlier runs is cleared first. Returns the exit status.
    int run_argv(const std::vector<std::string>& argv) {
        plat.stdout_text.clear();
        plat.stderr_text.clear();
        run_context ctx(plat);
        try {
            return run_program(ctx, argv);
        } catch (const process_exit& e) {
            return e.status;
        }
    }

    // One run of "xtls" with these arguments.
    int run_xtls(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"xtls"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_argv(argv);
    }

    // The volume's bytes as they are now on the scripted disk.
    std::vector<uint8_t> volume() const {
        const std::vector<uint8_t>& d = plat.disks.at(0x80).bytes;
        const auto start = static_cast<long>(TEST_PART_START * 512);
        return std::vector<uint8_t>(d.begin() + start, d.begin() + start + static_cast<long>(size_));
    }

    // debugfs's answer to a request on the volume as it is now.
    std::string debugfs(const std::string& request) const {
        temp_dir dir;
        write_bytes(dir.file("v.img"), volume());
        return run_shell("debugfs -R '" + request + "' '" + dir.file("v.img") + "' 2>/dev/null");
    }

    // e2fsck -fn's report, empty when it finds nothing.
    std::string fsck() const {
        temp_dir dir;
        write_bytes(dir.file("v.img"), volume());
        const std::string image = dir.file("v.img");
        return run_shell("e2fsck -fn '" + image + "' >'" + image + ".out' 2>&1 || cat '" + image + ".out'");
    }

    scripted_platform plat;

private:
    size_t size_;
};

}  // namespace xtls::test
