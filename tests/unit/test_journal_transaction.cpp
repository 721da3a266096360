// The transaction layer under sector access, on real ext4 volumes with a
// journal: collected writes are seen by reads and reach the disk only at
// the commit, a dropped transaction writes nothing, a transaction larger
// than the journal is refused whole, and a committed one leaves the log
// empty, needs_recovery clear and a volume e2fsck finds clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/sector_access.h"
#include "ext2/features.h"
#include "image_fixture.h"
#include "journal/journal.h"
#include "journal/transaction.h"

namespace xtls {
namespace {

using bytes = std::vector<uint8_t>;

// An ext4 volume of 1 KiB blocks with the smallest journal (1024 blocks)
// and a file whose 1,100 data blocks stand in for metadata blocks here.
const bytes& journaled_volume() {
    static const bytes v = [] {
        test::temp_dir dir;
        test::write_bytes(dir.file("data"), bytes(1100 * 1024, 'd'));
        test::run_shell("mke2fs -q -F -t ext4 -b 1024 -J size=1 '" + dir.file("v.img") + "' 8192k >/dev/null 2>&1");
        test::run_shell("debugfs -w -R 'write " + dir.file("data") + " data' '" + dir.file("v.img") + "' >/dev/null 2>&1");
        return test::read_bytes(dir.file("v.img"));
    }();
    return v;
}

struct opened {
    test::mounted_volume m = test::mount_volume(journaled_volume());
    opened() { EXPECT_TRUE(open_journal(*m.ctx, true)); }
    run_context& ctx() { return *m.ctx; }
    std::string out() const { return m.plat->stdout_text; }
};

// The first data block of the fixture's file.
uint64_t data_block() {
    static const uint64_t block = [] {
        test::temp_dir dir;
        test::write_bytes(dir.file("v.img"), journaled_volume());
        return std::stoull(test::run_shell("debugfs -R 'bmap /data 0' '" + dir.file("v.img") + "' 2>/dev/null | tail -n 1"));
    }();
    return block;
}

TEST(JournalTransaction, CollectedWritesAreReadBackAndWrittenOnlyAtTheCommit) {
    opened o;
    run_context& ctx = o.ctx();
    const uint32_t bs = ctx.volume.block_size;
    const uint64_t block = data_block();
    const bytes before = o.m.volume_bytes();
    ASSERT_TRUE(begin_transaction(ctx));
    const bytes mark(100, 'X');
    ASSERT_EQ(writedisk(ctx, mark.data(), block * bs + 10, 100), 100);
    bytes back(bs);
    ASSERT_EQ(readdisk(ctx, back.data(), block * bs, bs), bs);
    EXPECT_EQ(bytes(back.begin() + 10, back.begin() + 110), mark);
    EXPECT_EQ(back[9], 'd');
    EXPECT_TRUE(o.m.volume_bytes() == before) << "a collected write reached the disk before the commit";

    commit_transaction(ctx);
    const bytes after = o.m.volume_bytes();
    EXPECT_EQ(bytes(after.begin() + static_cast<long>(block * bs + 10), after.begin() + static_cast<long>(block * bs + 110)),
              mark);
    test::temp_dir dir;
    test::write_bytes(dir.file("v.img"), after);
    const std::string header = test::run_shell("(dumpe2fs -h '" + dir.file("v.img") + "' 2>/dev/null)");
    EXPECT_EQ(header.find("needs_recovery"), std::string::npos);
    EXPECT_NE(header.find("Journal start:            0"), std::string::npos) << header;
    test::run_shell("e2fsck -fn '" + dir.file("v.img") + "' >/dev/null 2>&1");
}

TEST(JournalTransaction, ADroppedTransactionWritesNothing) {
    opened o;
    run_context& ctx = o.ctx();
    const uint32_t bs = ctx.volume.block_size;
    const bytes before = o.m.volume_bytes();
    ASSERT_TRUE(begin_transaction(ctx));
    const bytes mark(bs, 'Y');
    ASSERT_EQ(writedisk(ctx, mark.data(), data_block() * bs, bs), static_cast<int32_t>(bs));
    drop_transaction(ctx);
    bytes back(bs);
    ASSERT_EQ(readdisk(ctx, back.data(), data_block() * bs, bs), bs);
    EXPECT_EQ(back[0], 'd');
    commit_transaction(ctx);  // nothing open: nothing to do
    EXPECT_TRUE(o.m.volume_bytes() == before);
}

TEST(JournalTransaction, OneLargerThanTheJournalIsRefusedWhole) {
    opened o;
    run_context& ctx = o.ctx();
    const uint32_t bs = ctx.volume.block_size;
    const uint64_t first = data_block();
    const bytes before = o.m.volume_bytes();
    ASSERT_TRUE(begin_transaction(ctx));
    const uint64_t room = transaction_room(ctx);
    EXPECT_GT(room, 900u);
    EXPECT_LT(room, 1024u);
    const bytes mark(bs, 'Z');
    // Each block taken is one less, descriptor blocks or not, down to none.
    for (uint64_t k = 0; k <= room; ++k) {
        ASSERT_EQ(transaction_room(ctx), room - k);
        ASSERT_EQ(writedisk(ctx, mark.data(), (first + k) * bs, bs), static_cast<int32_t>(bs));
    }
    EXPECT_EQ(transaction_room(ctx), 0u);
    try {
        commit_transaction(ctx);
        ADD_FAILURE() << "the transaction was committed";
    } catch (const process_exit& e) {
        EXPECT_EQ(e.status, -1);
    }
    EXPECT_EQ(o.out(), "The change needs " + std::to_string(room + 1) +
                           " metadata blocks, more than the volume's journal holds: nothing was changed\n");
    EXPECT_TRUE(o.m.volume_bytes() == before);
}

}  // namespace
}  // namespace xtls
