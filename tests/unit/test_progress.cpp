// The progress line of long copies.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/progress.h"
#include "platform/scripted_platform.h"
#include "run_context.h"

namespace xtls {
namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(Progress, TextOfDoneTotalRateAndTimeLeft) {
    struct case_t {
        uint64_t done, total;
        int64_t elapsed_ms;
        const char* text;
    };
    const case_t cases[] = {
        {0, 100 * MiB, 0, "0.0 MiB of 100.0 MiB  --.- MiB/s  --:-- left"},
        {10 * MiB, 100 * MiB, 0, "10.0 MiB of 100.0 MiB  --.- MiB/s  --:-- left"},
        {25 * MiB, 100 * MiB, 1000, "25.0 MiB of 100.0 MiB  25.0 MiB/s  0:03 left"},
        {MiB / 2, 5 * MiB, 2000, "0.5 MiB of 5.0 MiB  0.2 MiB/s  0:18 left"},
        {100 * MiB, 100 * MiB, 4000, "100.0 MiB of 100.0 MiB  25.0 MiB/s  0:00 left"},
        {MiB, 4000 * MiB, 1000, "1.0 MiB of 4000.0 MiB  1.0 MiB/s  1:06:39 left"},
        {6 * MiB, 5 * MiB, 1000, "6.0 MiB of 5.0 MiB  6.0 MiB/s  0:00 left"},  // a source that grew
    };
    for (const auto& c : cases) EXPECT_EQ(progress_text(c.done, c.total, c.elapsed_ms), c.text);
}

// Runs a copy of total bytes in pieces of piece bytes; the lines shown.
std::vector<std::string> copy_lines(scripted_platform& plat, uint64_t total, uint64_t piece, int16_t quiet = 0,
                                    bool on_stdout = false) {
    run_context ctx(plat);
    ctx.settings.quiet = quiet;
    {
        copy_progress progress(ctx, total, on_stdout);
        for (uint64_t done = 0; done < total; done += piece) progress.advance(std::min(piece, total - done));
    }
    return plat.progress_lines;
}

TEST(Progress, ShownOnlyForLongCopiesToAWatchingUser) {
    scripted_platform plat;
    plat.progress_terminal = true;
    plat.clock_step_ms = 100;
    EXPECT_TRUE(copy_lines(plat, PROGRESS_MIN_BYTES, MiB).empty());  // a few MiB: quick enough
    EXPECT_TRUE(copy_lines(plat, 64 * MiB, MiB, 1).empty());          // -q

    scripted_platform elsewhere;  // standard error not a terminal
    elsewhere.clock_step_ms = 100;
    EXPECT_TRUE(copy_lines(elsewhere, 64 * MiB, MiB).empty());
}

TEST(Progress, RedrawnAtMostEveryIntervalThenCleared) {
    scripted_platform plat;
    plat.progress_terminal = true;
    plat.clock_step_ms = 50;  // four pieces per interval of 200 ms
    const std::vector<std::string> lines = copy_lines(plat, 16 * MiB, MiB);
    // 16 pieces: the first one, every fourth after it, the last one, then
    // the clearing empty line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[0].starts_with("1.0 MiB of 16.0 MiB")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("5.0 MiB of 16.0 MiB")) << lines[1];
    EXPECT_TRUE(lines[4].starts_with("16.0 MiB of 16.0 MiB")) << lines[4];
    EXPECT_EQ(lines[5], "");
}

TEST(Progress, AnEndedRunLeavesNoLineBehind) {
    scripted_platform plat;
    plat.progress_terminal = true;
    plat.clock_step_ms = 300;
    run_context ctx(plat);
    try {
        copy_progress progress(ctx, 64 * MiB, false);
        progress.advance(MiB);
        end_process(-1);
    } catch (const process_exit&) {
    }
    ASSERT_EQ(plat.progress_lines.size(), 2u);
    EXPECT_EQ(plat.progress_lines.back(), "");
}

}  // namespace
}  // namespace xtls
