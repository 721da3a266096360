#include "dir/link_target.h"

#include <array>
#include <new>
#include <vector>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/block_map.h"
#include "ext2/file_map.h"
#include "run_context.h"

namespace xtls {

namespace {

// The text up to `size` bytes or the first zero byte.
std::string text_of(const uint8_t* bytes, uint64_t size) {
    std::string target;
    for (uint64_t k = 0; k < size && bytes[k] != 0; ++k) target.push_back(static_cast<char>(bytes[k]));
    return target;
}

}  // namespace

std::optional<std::string> read_link_target(run_context& ctx, const ext2_inode& link) {
    const map_kind kind = file_map_kind(ctx, link);
    if (kind == map_kind::inline_data) {
        std::vector<uint8_t> bytes;
        if (!inline_contents(ctx, link, bytes)) return std::nullopt;
        return text_of(bytes.data(), bytes.size());
    }
    if (kind == map_kind::none) {
        // A fast link: the text lies in i_block, in the order of its bytes on
        // disk.
        if (link.i_size >= SYMLINK_INLINE_MAX) return std::nullopt;
        std::array<uint8_t, SYMLINK_INLINE_MAX> bytes{};
        for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(bytes.data() + 4 * k, link.i_block[k]);
        return text_of(bytes.data(), link.i_size);
    }
    // A slow link: the text and its terminating zero fit one block, the
    // first of the link's map.
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    if (link.i_size >= bs) return std::nullopt;
    std::optional<uint32_t> mapped = link.i_block[0];
    if (kind == map_kind::extents) mapped = lookup_file_block(ctx, link, 0);
    if (!mapped) return std::nullopt;
    const uint32_t block = *mapped;
    if (block < vol.super.s_first_data_block || block >= vol.super.s_blocks_count || block == 0)
        return std::nullopt;
    std::vector<uint8_t> data;
    try {
        data.assign(bs, 0);
    } catch (const std::bad_alloc&) {
        say(ctx, "Memory problem in read_link_target.\n");
        return std::nullopt;
    }
    if (readdisk(ctx, data.data(), static_cast<byte_location>(block) * bs, bs) != bs) {
        say(ctx, "Disk problem in read_link_target.\n");
        return std::nullopt;
    }
    return text_of(data.data(), link.i_size);
}

}  // namespace xtls
