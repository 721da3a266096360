#include "dir/list_dir.h"

#include <charconv>
#include <ctime>
#include <new>
#include <vector>

#include "dir/dir_block.h"
#include "dir/link_target.h"
#include "dir/match_name.h"
#include "dir/read_directory.h"
#include "dir/search_dir.h"
#include "disk/le_bytes.h"
#include "ext2/block_map.h"
#include "ext2/inode_table.h"
#include "run_context.h"

namespace xtls {

namespace {


// Appends a decimal number right-aligned in `width` columns, as printf's
// "%<width>d" (fill ' ') and "%0<width>d" (fill '0') write it. The lines are
// built by hand: formatted printing of every field of thousands of lines
// costs more than reading the inodes.
void append_decimal(std::string& out, uint64_t magnitude, bool negative, size_t width, char fill) {
    char digits[24];
    const auto length = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    const size_t used = length + (negative ? 1 : 0);
    const size_t pad = used < width ? width - used : 0;
    if (fill != '0') out.append(pad, fill);
    if (negative) out += '-';
    if (fill == '0') out.append(pad, '0');
    out.append(digits, length);
}

void append_int(std::string& out, int value, size_t width, char fill) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                        : static_cast<uint64_t>(value);
    append_decimal(out, magnitude, negative, width, fill);
}

// The 24-character time text of the listing, "Thu Jan 01 00:00:00 1970", in
// the host's local time.
void append_time_text(run_context& ctx, std::string& out, int64_t ctime) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    ctx.plat.local_time(ctime, t);
    out += t.tm_wday >= 0 && t.tm_wday < 7 ? DAYS[t.tm_wday] : "???";
    out += ' ';
    out += t.tm_mon >= 0 && t.tm_mon < 12 ? MONTHS[t.tm_mon] : "???";
    out += ' ';
    append_int(out, t.tm_mday, 2, '0');
    out += ' ';
    append_int(out, t.tm_hour, 2, '0');
    out += ':';
    append_int(out, t.tm_min, 2, '0');
    out += ':';
    append_int(out, t.tm_sec, 2, '0');
    out += ' ';
    append_int(out, t.tm_year + 1900, 4, '0');
}

// i_ctime in seconds. An inode with the extra time fields carries two more
// bits of seconds (the epoch) beside its nanoseconds, which Linux adds to
// the signed 32-bit field: times past 2038.
int64_t ctime_seconds(const ext2_inode& inode) {
    if (inode.extra.size() < 8 || get_le16(inode.extra.data()) < 8) return inode.i_ctime;
    const uint32_t extra = inode_extra_le32(inode, I_CTIME_EXTRA);
    return static_cast<int64_t>(static_cast<int32_t>(inode.i_ctime)) + (static_cast<int64_t>(extra & 3) << 32);
}

}  // namespace

std::string last_component(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::string();
    const size_t slash = path.rfind('/', end);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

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
    // Set-user-ID, set-group-ID and sticky take the execute places, lower
    // case where the execute bit is set too, as ls -l shows them.
    const auto special = [&](uint16_t bit, size_t place, char letter) {
        if ((inode.i_mode & bit) == 0) return;
        text[place] = text[place] == 'x' ? letter : static_cast<char>(letter - 'a' + 'A');
    };
    special(04000, 3, 's');
    special(02000, 6, 's');
    special(01000, 9, 't');
    return text;
}

void list_line(run_context& ctx, const ext2_inode& node, std::string_view name, std::string& line) {
    // "%10s %4d %4d %9lu %s %s": permissions, owner, group, size, time, name.
    line.assign(mode_string(ctx, node));  // may warn of an unknown type first
    line += ' ';
    append_decimal(line, inode_uid(node), false, 4, ' ');
    line += ' ';
    append_decimal(line, inode_gid(node), false, 4, ' ');
    line += ' ';
    append_decimal(line, inode_size(ctx, node), false, 9, ' ');
    line += ' ';
    append_time_text(ctx, line, ctime_seconds(node));
    line += ' ';
    line.append(name);
    if (inode_type(node) == S_LNK) {
        // Reading the target may print a message of its own, after the line.
        say_text(ctx, line);
        const std::optional<std::string> target = read_link_target(ctx, node);
        line.assign(target ? " -> " + *target : "-> Symlink damaged");
    }
    line += '\n';
    say_text(ctx, line);
}

void list_dir(run_context& ctx, const ext2_inode& directory, const std::string& path) {
    // The caller passes inode_buffer, which every entry's load_inode
    // overwrites: keep the directory's own record.
    const ext2_inode dir = directory;
    const std::string pattern = ctx.path_ends_in_name ? last_component(path) : std::string();
    const name_pattern picks(pattern);

    const std::vector<uint8_t> data =
        read_directory(ctx, dir, {"Memory problem in list_dir --" + pattern + "--(null)--" + path + "--\n",
                                  "Error with read_inode in dir\n"});

    const dir_layout layout = dir_layout_of(ctx.volume);
    std::string line;
    walk_dir_entries(layout, data, [&](const dir_entry_view& entry) {
        if (!entry.in_use()) return true;
        const ext2_inode* loaded = load_inode(ctx, entry.inode);
        if (!loaded) {
            say(ctx, "Error with load_inode in dir\n");
            end_process(-1);
        }
        if (ctx.path_ends_in_name && !picks.picks(entry.name)) return true;
        // Used in place: nothing below loads another inode.
        list_line(ctx, *loaded, entry.name, line);
        return true;
    });
}

}  // namespace xtls
