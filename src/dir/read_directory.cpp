#include "dir/read_directory.h"

#include <new>

#include "ext2/block_map.h"
#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

dir_read_messages search_read_messages() {
    return {"Memory problem in search_dir.\n", "Problem in search_dir\n"};
}

std::vector<uint8_t> read_directory(run_context& ctx, const ext2_inode& directory,
                                    const dir_read_messages& messages) {
    const uint64_t size = directory.i_size;
    std::vector<uint8_t> data;
    bool allocated = size <= volume_byte_limit(ctx) && size <= UINT32_MAX;
    if (allocated) {
        try {
            data.assign(static_cast<size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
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

}  // namespace xtls
