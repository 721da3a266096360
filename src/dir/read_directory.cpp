#include "dir/read_directory.h"

#include <algorithm>
#include <new>

#include "ext2/block_map.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

dir_read_messages search_read_messages() {
    return {"Memory problem in search_dir.\n", "Problem in search_dir\n"};
}

namespace {

// The size is trusted only up to what the volume can hold.
void check_size(run_context& ctx, uint64_t size, const dir_read_messages& messages) {
    if (size > volume_byte_limit(ctx) || size > UINT32_MAX) {
        say_text(ctx, messages.memory);
        end_process(-1);
    }
}

}  // namespace

std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory,
                                    const dir_read_messages& messages) {
    const uint64_t size = directory.i_size;
    check_size(ctx, size, messages);
    std::vector<uint8_t> data;
    bool allocated = true;
    try {
        data.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        say_text(ctx, messages.memory);
        end_process(-1);
    }
    if (size > 0 &&
        read_inode(ctx, &directory, data.data(), static_cast<uint32_t>(size), READ_RELEASE_AFTER) == -1) {
        say_text(ctx, messages.read);
        end_process(-1);
    }
    return data;
}

void scan_directory(run_context& ctx, const ext2_inode& directory, const dir_read_messages& messages,
                    const std::function<bool(std::span<const uint8_t> block, uint32_t offset)>& visit) {
    const uint64_t size = directory.i_size;
    check_size(ctx, size, messages);
    const uint32_t bs = ctx.volume.block_size;
    std::vector<uint8_t> block(bs);
    uint32_t offset = 0;
    while (offset < size) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(bs, size - offset));
        const int64_t got = read_inode(ctx, offset == 0 ? &directory : nullptr, block.data(), length, READ_KEEP);
        if (got < 0) {
            read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE);
            say_text(ctx, messages.read);
            end_process(-1);
        }
        // A map that ends before the size reads as zeros, as read_directory has it.
        std::fill(block.begin() + got, block.begin() + length, uint8_t{0});
        if (!visit(std::span<const uint8_t>(block.data(), length), offset)) break;
        offset += length;
    }
    read_inode(ctx, nullptr, nullptr, 0, READ_RELEASE);
}

}  // namespace xtls
