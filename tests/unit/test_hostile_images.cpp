// Damaged and hostile images, whole runs on the scripted machine: what a
// damaged superblock, descriptor table or inode can inflate is bounded by
// what the disk really holds, and a volume that fails the descriptor checks
// is refused by the writing commands before anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/le_bytes.h"
#include "frontend/command_line.h"
#include "image_fixture.h"
#include "whole_run.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

using bytes = std::vector<uint8_t>;
using args_t = std::vector<std::string>;

constexpr const char* OLD = "-r 0 -b 1024 -O none";
constexpr size_t SUPER = 1024;  // the superblock's offset in the volume

struct machine : test::scripted_machine {
    using scripted_machine::scripted_machine;
    int run(const args_t& args) { return run_xtls(args); }
};

struct command_case {
    args_t args;
    int status;
    std::string output;
};

TEST(HostileImages, DirectorySizeIsBoundedByThePartitionNotTheClaimedBlockCount) {
    // A 512 KiB volume whose superblock claims 16 Mi blocks (16 GiB) in one
    // group, with a directory claiming 8 MiB: more than the partition holds,
    // less than the claimed volume. No buffer of that size is taken.
    bytes volume = test::make_volume(512, OLD, "mkdir a\nsif a size 0x800000\nwrite /dev/null a/x\n");
    put_le32(volume.data() + SUPER + 4, 0x01000000);   // s_blocks_count
    put_le32(volume.data() + SUPER + 32, 0x01000000);  // s_blocks_per_group
    machine m(volume);
    const std::vector<command_case> cases = {
        {{"/a/"}, -1, "Memory problem in list_dir --" "--(null)--/a/--\n"},
        {{"/a/x"}, -1, "Memory problem in search_dir.\n"},
        {{"-READ", "/a/x"}, -1, "Memory problem in search_dir.\n"},
    };
    for (const command_case& c : cases) {
        EXPECT_EQ(m.run(c.args), c.status) << c.args.back();
        // xtcat to standard output says it on standard error.
        EXPECT_EQ(c.args[0] == "-READ" ? m.plat.stderr_text : m.plat.stdout_text, c.output) << c.args.back();
    }
    // The root, of its real size, still lists.
    EXPECT_EQ(m.run({"/"}), 0);
    EXPECT_NE(m.plat.stdout_text.find(" a\n"), std::string::npos) << m.plat.stdout_text;
}

TEST(HostileImages, WritingCommandsRefuseDescriptorsOutsideTheirGroupBeforeAnyWrite) {
    // Three groups of 1024 blocks; group 1's block bitmap moved into group 0
    // (block 300): inside the volume, so the volume still reads, but a
    // writing command would take group 0's blocks for group 1's bitmap.
    bytes volume = test::make_volume(3072, std::string(OLD) + " -g 1024", "write /dev/null f\nmkdir d\n");
    const size_t descriptor_1 = 2 * 1024 + 32;  // the table is block 2
    put_le32(volume.data() + descriptor_1, 300);
    machine m(volume);
    m.plat.files["in.txt"] = bytes{'x', '\n'};
    const bytes before = m.volume();
    const std::string refusal = "Writing refused: the bitmaps or the inode table of group 1 lie outside the group.\n";
    for (const args_t& args : {args_t{"-WRITE", "-f600", "/f"}, args_t{"-WRITE", "-q", "-del", "/f"},
                               args_t{"-WRITE", "-q", "-copy", "in.txt", "/d/new"}}) {
        EXPECT_EQ(m.run(args), -1) << args.back();
        EXPECT_EQ(m.plat.stdout_text, refusal) << args.back();
    }
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_EQ(m.volume(), before);
    EXPECT_EQ(m.run({"/"}), 0);
    EXPECT_NE(m.plat.stdout_text.find(" f\n"), std::string::npos) << m.plat.stdout_text;
}

TEST(HostileImages, MapNamingOneMapBlockInEveryEntryIsRefusedWithoutReadingItAgain) {
    // A 64 MiB file whose double indirect block (1500) names map block 1600
    // in all its 256 entries; 1600 names 256 data blocks. Deleting it is
    // refused at the second mention of 1600, which is read once, not 256
    // times (on 64 KiB blocks that would be 16384 reads, and in the triple
    // indirect block millions).
    bytes volume = test::make_volume(2048, OLD, "write /dev/null big\nsif big size 0x4000000\nsif big block[DIND] 1500\n");
    for (uint32_t e = 0; e < 256; ++e) {
        put_le32(volume.data() + 1500 * 1024 + 4 * e, 1600);
        put_le32(volume.data() + 1600 * 1024 + 4 * e, 1700 + e);
    }
    machine m(volume);
    const bytes before = m.volume();
    EXPECT_EQ(m.run({"-WRITE", "-q", "-del", "/big"}), -1);
    EXPECT_EQ(m.plat.stdout_text, "Block 1600 named twice in the map in check_block_map.\n");
    EXPECT_LT(m.plat.count_requests('r'), 40u);
    EXPECT_EQ(m.plat.count_requests('w'), 0u);
    EXPECT_EQ(m.volume(), before);
}

}  // namespace
}  // namespace xtls
