// The test fixture itself: a volume's size is given in KiB, whatever block
// size the mke2fs options choose.
#include <gtest/gtest.h>

#include "image_fixture.h"

namespace xtls {
namespace {

TEST(ImageFixture, VolumeSizeIsInKiBWhateverTheBlockSize) {
    for (const char* options : {"-r 0 -b 1024 -O none", "-r 1 -b 2048 -O none", "-r 1 -b 4096 -O none", "-O none"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(test::make_volume(8192, options).size(), 8192u * 1024);
    }
}

}  // namespace
}  // namespace xtls
