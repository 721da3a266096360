#include "ext2/features.h"

#include "ext2/volume.h"
#include "run_context.h"

namespace xtls {

// The writing commands know the layout of revision-0 volumes with 1 KiB
// blocks and no feature bits; anything else is read only until the writers
// learn it.
bool volume_writable(run_context& ctx) {
    const volume_info& vol = ctx.volume;
    const ext2_super_block& sb = vol.super;
    if (sb.s_rev_level != 0 || vol.block_size != 1024 || sb.s_feature_compat != 0 ||
        sb.s_feature_incompat != 0 || sb.s_feature_ro_compat != 0) {
        say(ctx,
            "Writing refused: revision %lu, block size %lu, feature bits compat 0x%lx incompat 0x%lx "
            "ro_compat 0x%lx\n",
            static_cast<unsigned long>(sb.s_rev_level), static_cast<unsigned long>(vol.block_size),
            static_cast<unsigned long>(sb.s_feature_compat),
            static_cast<unsigned long>(sb.s_feature_incompat),
            static_cast<unsigned long>(sb.s_feature_ro_compat));
        return false;
    }
    return groups_sane(ctx, true);
}

}  // namespace xtls
