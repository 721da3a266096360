#include "commands/file_release.h"

#include <new>

#include "disk/le_bytes.h"
#include "disk/sector_access.h"
#include "ext2/bitmaps.h"
#include "ext2/checksums.h"
#include "ext2/extent_tree.h"
#include "ext2/file_map.h"
#include "ext2/inode_table.h"
#include "ext2/volume.h"
#include "ext2/xattr.h"
#include "run_context.h"

namespace xtls {

namespace {

[[noreturn]] void refuse(run_context& ctx, const char* message) {
    say(ctx, "%s", message);
    end_process(-1);
}

// An extended-attribute block: a header (magic, reference count, blocks)
// and the attributes. Files with equal attributes share one block, each
// counting one reference.
constexpr uint32_t EA_REFCOUNT_OFFSET = 4;
constexpr uint32_t EA_BLOCKS_OFFSET = 8;

// The file's extended-attribute block, read and checked before anything
// changes: it lies in the volume, is marked in use, carries the magic, a
// reference and a size of one block, and its checksum is right. Nothing
// when the file has none.
std::optional<ea_block> check_ea_block(run_context& ctx, const ext2_inode& file) {
    const uint64_t number = xattr_block_number(ctx, file);
    if (number == 0) return std::nullopt;
    const volume_info& vol = ctx.volume;
    const uint32_t bs = vol.block_size;
    ea_block ea;
    ea.block = static_cast<uint32_t>(number);
    const bool inside = number >= vol.super.s_first_data_block && number < vol.super.s_blocks_count;
    bool sound = inside && modifyBlockBitmap(ctx, ea.block, BITMAP_TEST) == 1;
    if (sound) {
        try {
            ea.data.assign(bs, 0);
        } catch (const std::bad_alloc&) {
            refuse(ctx, "Memory problem in delete_file.\n");
        }
        if (readdisk(ctx, ea.data.data(), static_cast<byte_location>(ea.block) * bs, bs) != bs)
            refuse(ctx, "Disk problem in delete_file.\n");
        sound = get_le32(ea.data.data()) == XATTR_MAGIC && get_le32(ea.data.data() + EA_REFCOUNT_OFFSET) != 0 &&
                get_le32(ea.data.data() + EA_BLOCKS_OFFSET) == 1;
    }
    if (!sound) {
        say(ctx, "Extended attribute block %lu of the file is damaged in delete_file.\n",
            static_cast<unsigned long>(number));
        end_process(-1);
    }
    if (!xattr_block_checksum_ok(vol.checksums, ea.block, ea.data.data())) {
        say(ctx, "Extended attribute block %lu checksum does not match (volume damaged)\n",
            static_cast<unsigned long>(ea.block));
        end_process(-1);
    }
    return ea;
}

// The file lets go of its extended-attribute block: the last reference
// frees it, any other is taken off its count.
void release_ea_block(run_context& ctx, ea_block& ea) {
    const uint32_t references = get_le32(ea.data.data() + EA_REFCOUNT_OFFSET);
    if (references <= 1) {
        // A damaged map may have named the block too: it is freed once.
        if (modifyBlockBitmap(ctx, ea.block, BITMAP_TEST) == 1) release_block(ctx, ea.block);
        return;
    }
    put_le32(ea.data.data() + EA_REFCOUNT_OFFSET, references - 1);
    sign_xattr_block(ctx.volume.checksums, ea.block, ea.data.data());
    const uint32_t bs = ctx.volume.block_size;
    if (writedisk(ctx, ea.data.data(), static_cast<byte_location>(ea.block) * bs, bs) != static_cast<int32_t>(bs))
        refuse(ctx, "Disk problem in delete_file.\n");
}

// Every block the file owns (data, map or tree blocks), as the whole-map
// or whole-tree check gives them, before anything changes.
std::vector<owned_run> check_owned_blocks(run_context& ctx, const ext2_inode& file, map_kind kind) {
    std::vector<owned_run> owned;
    if (kind == map_kind::indirect && !check_block_map(ctx, file, &owned)) end_process(-1);
    if (kind == map_kind::extents && !extent_tree_blocks(ctx, file, owned)) end_process(-1);
    // Each of them marked in use: reading the bitmaps this way also checks
    // their checksums, so a damaged bitmap refuses the command here instead
    // of halfway through the freeing. Block-mapped files on volumes without
    // bitmap checksums are freed as the map names them.
    if (kind == map_kind::indirect && ctx.volume.checksums.kind != checksum_kind::metadata) return owned;
    for (const owned_run& run : owned) {
        for (uint32_t k = 0; k < run.length; ++k) {
            if (modifyBlockBitmap(ctx, run.start + k, BITMAP_TEST) != 1) {
                say(ctx, "Block %lu of inode %lu is marked free (volume damaged)\n",
                    static_cast<unsigned long>(run.start + k), static_cast<unsigned long>(file.number));
                end_process(-1);
            }
        }
    }
    return owned;
}

void free_owned_blocks(run_context& ctx, const std::vector<owned_run>& owned) {
    for (const owned_run& run : owned)
        for (uint32_t k = 0; k < run.length; ++k) release_block(ctx, run.start + k);
}

}  // namespace

file_release check_release(run_context& ctx, const ext2_inode& file) {
    file_release release;
    release.number = file.number;
    release.directory = inode_type(file) == S_DIR;
    // Inline data and fast links own no block: what they keep in the inode
    // goes with it.
    release.owned = check_owned_blocks(ctx, file, file_map_kind(ctx, file));
    release.ea = check_ea_block(ctx, file);
    if (modifyInodeBitmap(ctx, file.number, BITMAP_TEST) != 1) {
        say(ctx, "Inode %lu is marked free (volume damaged)\n", static_cast<unsigned long>(file.number));
        end_process(-1);
    }
    return release;
}

void release_file(run_context& ctx, const file_release& release) {
    // The inode lets go of its blocks before they are freed: the whole record
    // is cleared, i_dtime included.
    if (store_inode(ctx, release.number, ext2_inode{}) != 0) end_process(-1);

    free_owned_blocks(ctx, release.owned);
    if (release.ea) {
        ea_block ea = *release.ea;
        release_ea_block(ctx, ea);
    }
    modifyBlockBitmap(ctx, 0, BITMAP_WRITE_BACK);

    release_inode(ctx, release.number);
    if (release.directory) {
        ext2_group_desc& gd = ctx.volume.groups[inode_group(ctx.volume, release.number)];
        if (gd.bg_used_dirs_count > 0) gd.bg_used_dirs_count -= 1;
    }
    modifyInodeBitmap(ctx, 0, BITMAP_WRITE_BACK);
    write_groups(ctx);
}

}  // namespace xtls
