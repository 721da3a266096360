#include "dir/list_dir.h"

#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

#include "dir/dir_block.h"
#include "dir/link_target.h"
#include "dir/read_directory.h"
#include "dir/search_dir.h"
#include "ext2/block_map.h"
#include "ext2/inode_table.h"
#include "run_context.h"

namespace xtls {

namespace {

// The shown time is the inode change time moved by six hours.
constexpr int64_t LIST_TIME_SHIFT = 21600;

// The last non-empty piece between "/" characters.
std::string last_component(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::string();
    const size_t slash = path.rfind('/', end);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

// The 24-character time text of the listing, "Thu Jan 01 07:00:00 1970".
std::string list_time_text(run_context& ctx, uint32_t ctime) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    ctx.plat.local_time(static_cast<int64_t>(ctime) + LIST_TIME_SHIFT, t);
    const char* day = t.tm_wday >= 0 && t.tm_wday < 7 ? DAYS[t.tm_wday] : "???";
    const char* month = t.tm_mon >= 0 && t.tm_mon < 12 ? MONTHS[t.tm_mon] : "???";
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", day, month, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, t.tm_year + 1900);
    return text;
}

}  // namespace

std::string mode_string(run_context& ctx, const ext2_inode& inode) {
    static constexpr char PERMISSIONS[] = "-rwxrwxrwx";
    std::string text = "?---------";
    switch (inode_type(inode)) {
        case S_LNK: text[0] = 'l'; break;
        case S_DIR: text[0] = 'd'; break;
        case S_REG: text[0] = '-'; break;
        case S_CHR: text[0] = 'c'; break;
        case S_BLK: text[0] = 'b'; break;
        case S_SOCK: text[0] = 's'; break;
        case S_FIFO: text[0] = 'p'; break;
        default: say(ctx, "Unknown Inode Mode %X\n", static_cast<unsigned>(inode.i_mode)); break;
    }
    for (int bit = 0; bit < 9; ++bit) {
        if (inode.i_mode & (1u << bit)) text[static_cast<size_t>(9 - bit)] = PERMISSIONS[9 - bit];
    }
    return text;
}

void list_dir(run_context& ctx, const ext2_inode& directory, const std::string& path) {
    // The caller passes inode_buffer, which every entry's load_inode
    // overwrites: keep the directory's own record.
    const ext2_inode dir = directory;
    const std::string pattern = ctx.path_ends_in_name ? last_component(path) : std::string();

    const std::vector<uint8_t> data =
        read_directory(ctx, dir, {"Memory problem in list_dir --" + pattern + "--(null)--" + path + "--\n",
                                  "Error with read_inode in dir\n"});

    const dir_layout layout = dir_layout_of(ctx.volume);
    walk_dir_entries(layout, data, [&](const dir_entry_view& entry) {
        if (!entry.in_use()) return true;
        const ext2_inode* loaded = load_inode(ctx, entry.inode);
        if (!loaded) {
            say(ctx, "Error with load_inode in dir\n");
            end_process(-1);
        }
        if (ctx.path_ends_in_name && !entry_matches(pattern.c_str(), entry.name)) return true;
        const ext2_inode node = *loaded;
        const std::string name(entry.name);
        const std::string mode = mode_string(ctx, node);
        say(ctx, "%10s %4d %4d %9lu %s %s", mode.c_str(), node.i_uid, node.i_gid,
            static_cast<unsigned long>(inode_size(ctx, node)), list_time_text(ctx, node.i_ctime).c_str(),
            name.c_str());
        if (inode_type(node) == S_LNK) {
            const std::optional<std::string> target = read_link_target(ctx, node);
            if (target) {
                say(ctx, " -> %s", target->c_str());
            } else {
                say(ctx, "-> Symlink damaged");
            }
        }
        say(ctx, "\n");
        return true;
    });
}

}  // namespace xtls
