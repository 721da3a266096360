// The host side of safe writing: which disks the running system uses (on a
// sysfs tree and mount table made for the test), sources that can be read
// only once, and stops held off during a change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image_fixture.h"
#include "platform/host_platform.h"
#include "platform/host_posix.h"

namespace xtls {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A sysfs tree with loop3 (7:3, partition loop3p1 259:0) backed by an image
// file, and sdb (8:16, partition sdb1 8:17).
struct system_tree {
    test::temp_dir dir;
    fs::path sys = fs::path(dir.path()) / "sys";
    std::string mountinfo = dir.file("mountinfo");
    std::string image = dir.file("disk.img");

    system_tree() {
        write_text(image, "image");
        write_text(sys / "block/loop3/loop/backing_file", image + "\n");
        write_text(sys / "block/loop3/dev", "7:3\n");
        write_text(sys / "block/loop9/loop/backing_file", dir.file("other.img") + "\n");
        write_text(sys / "block/loop9/dev", "7:9\n");
        write_text(sys / "dev/block/7:3/loop3p1/partition", "1\n");
        write_text(sys / "dev/block/7:3/loop3p1/dev", "259:0\n");
        fs::create_directories(sys / "dev/block/7:3/holders");
        write_text(sys / "dev/block/8:16/sdb1/partition", "1\n");
        write_text(sys / "dev/block/8:16/sdb1/dev", "8:17\n");
        mounted({});
    }
    void mounted(const std::vector<std::string>& devices) {
        std::string text = "22 1 0:21 / /proc rw - proc proc rw\n";
        for (const std::string& d : devices) text += "40 22 " + d + " / /mnt rw,relatime - ext2 /dev/x rw\n";
        write_text(mountinfo, text);
    }
    bool image_used() {
        struct stat st {};
        EXPECT_EQ(::stat(image.c_str(), &st), 0);
        return image_used(st);
    }
    bool image_used(const struct stat& st) { return used_by_system(st, sys.string(), mountinfo); }
    bool device_used(unsigned major_number, unsigned minor_number) {
        struct stat st {};
        st.st_mode = S_IFBLK | 0660;
        st.st_rdev = makedev(major_number, minor_number);
        return used_by_system(st, sys.string(), mountinfo);
    }
};

TEST(HostStops, AnImageIsInUseWhenALoopDeviceItBacksIsMountedOrHeld) {
    system_tree t;
    EXPECT_FALSE(t.image_used()) << "backing a loop device alone";
    t.mounted({"7:9"});
    EXPECT_FALSE(t.image_used()) << "another file's loop device mounted";
    t.mounted({"7:3"});
    EXPECT_TRUE(t.image_used()) << "the loop device mounted";
    t.mounted({"259:0"});
    EXPECT_TRUE(t.image_used()) << "a partition of the loop device mounted";
    t.mounted({});
    write_text(t.sys / "dev/block/7:3/holders/dm-0/dev", "253:0\n");
    EXPECT_TRUE(t.image_used()) << "the loop device held by another device";
    fs::remove_all(t.sys / "dev/block/7:3/holders/dm-0");
    // Compared by device and inode: a new file under the same name is not it.
    t.mounted({"7:3"});
    struct stat old {};
    ASSERT_EQ(::stat(t.image.c_str(), &old), 0);
    write_text(t.image + ".new", "another file");
    fs::rename(t.image + ".new", t.image);
    EXPECT_FALSE(t.image_used(old)) << "the backing file's name now leads to another file";
}

TEST(HostStops, ABlockDeviceIsInUseWhenItOrAPartitionIsMounted) {
    system_tree t;
    EXPECT_FALSE(t.device_used(8, 16));
    t.mounted({"8:17"});
    EXPECT_TRUE(t.device_used(8, 16)) << "its partition";
    EXPECT_TRUE(t.device_used(8, 17)) << "the partition itself";
    EXPECT_FALSE(t.device_used(8, 32)) << "another disk";
    t.mounted({"8:16"});
    EXPECT_TRUE(t.device_used(8, 16));
}

// Standard input as a pipe of these bytes, read through its name: the
// source is read once, and every opening gets all of it.
TEST(HostStops, APipeIsReadOnceAndServedWholeToEveryOpening) {
    for (const std::string& text : {std::string(), std::string("x"), std::string(200000, 'p')}) {
        test::temp_dir tmp;
        const char* saved = std::getenv("TMPDIR");
        const std::string saved_value = saved ? saved : "";
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::thread writer([&] {
            size_t done = 0;
            while (done < text.size()) done += static_cast<size_t>(::write(ends[1], text.data() + done, text.size() - done));
            ::close(ends[1]);
        });
        {
            host_platform plat;
            const std::string name = "/proc/self/fd/" + std::to_string(ends[0]);
            for (int opening = 0; opening < 2; ++opening) {
                const int handle = plat.open_for_reading(name);
                ASSERT_GE(handle, 0);
                std::string got(text.size() + 10, '\0');
                const long n = plat.read_file(handle, reinterpret_cast<uint8_t*>(got.data()), got.size());
                plat.close_file(handle);
                got.resize(static_cast<size_t>(std::max(n, 0L)));
                EXPECT_EQ(got, text) << "opening " << opening << " of " << text.size() << " bytes";
            }
            writer.join();
            // The copy is never seen in the temporary directory.
            EXPECT_TRUE(fs::is_empty(tmp.path()));
        }
        ::close(ends[0]);
        if (saved) {
            ::setenv("TMPDIR", saved_value.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
}

TEST(HostStops, StopsHeldOffAreNotedAndObeyedAgainAfterwards) {
    host_platform plat;
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    plat.hold_interruptions(true);
    for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        ASSERT_EQ(::raise(s), 0);  // the test goes on: the stop was only noted
    }
    EXPECT_TRUE(plat.interrupted());
    plat.hold_interruptions(false);
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    ::sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);  // as the host keeps it outside a change
}

}  // namespace
}  // namespace xtls
