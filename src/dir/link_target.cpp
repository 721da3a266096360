#include "dir/link_target.h"

#include <array>

#include "disk/le_bytes.h"

namespace xtls {

std::optional<std::string> read_link_target([[maybe_unused]] run_context& ctx, const ext2_inode& link) {
    // A short target is kept in i_block itself, in the order of its bytes
    // on disk.
    if (link.i_size >= SYMLINK_INLINE_MAX) return std::nullopt;
    std::array<uint8_t, SYMLINK_INLINE_MAX> bytes{};
    for (uint32_t k = 0; k < EXT2_N_BLOCKS; ++k) put_le32(bytes.data() + 4 * k, link.i_block[k]);
    std::string target;
    for (uint32_t k = 0; k < link.i_size && bytes[k] != 0; ++k) target.push_back(static_cast<char>(bytes[k]));
    return target;
}

}  // namespace xtls
