#include "commands/attribute_options.h"

#include "disk/le_bytes.h"
#include "ext2/new_inode.h"
#include "frontend/command_line.h"
#include "run_context.h"

namespace xtls {

namespace {

// The option loop's test: the argument's first characters equal the option's.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Where the option loop starts: behind a first argument that selects
// reading or writing.
size_t first_option_index(const std::vector<std::string>& args) {
    if (args.size() > 1 &&
        (args[1].find("-READ") != std::string::npos || args[1].find("-WRITE") != std::string::npos)) {
        return 2;
    }
    return 1;
}

// Index of the "-copy" option ("-cop" and longer), or 0 when there is none.
// No other option of the loop begins with "-cop", and the loop ends there,
// so the first such argument from the loop's start is the one it takes.
size_t copy_option_index(const std::vector<std::string>& args) {
    for (size_t i = first_option_index(args); i < args.size() && args[i] != OPTIONS_END; ++i) {
        if (starts_with(args[i], "-part")) return 0;  // the loop ends before it
        if (starts_with(args[i], "-cop")) return i;
    }
    return 0;
}

// Calls visit(letter, value) for every "-f", "-u" and "-g" (and for other
// arguments that begin with "-" and a letter, which it passes over): from
// argument 1 to "--", leaving out the two names behind "-copy".
template <typename Visit>
void each_option(const std::vector<std::string>& args, Visit&& visit) {
    const size_t copy_at = copy_option_index(args);
    for (size_t i = 1; i < args.size() && args[i] != OPTIONS_END; ++i) {
        if (copy_at != 0 && (i == copy_at + 1 || i == copy_at + 2)) continue;
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') continue;
        if (!visit(arg[1], arg.substr(2))) return;
    }
}

}  // namespace

std::optional<uint16_t> parse_mode_text(const std::string& text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint16_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = static_cast<uint16_t>((mode << 3) | static_cast<uint16_t>(c - '0'));
    }
    return mode;
}

std::optional<uint32_t> parse_id_text(const std::string& text) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' ||
            text[i] == '\f' || text[i] == '\r')) {
        ++i;
    }
    if (i < text.size() && text[i] == '+') ++i;
    if (i == text.size()) return std::nullopt;  // no digit
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > ID_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool attribute_options_given(const std::vector<std::string>& args) {
    bool given = false;
    each_option(args, [&](char letter, const std::string&) {
        given = given || letter == 'f' || letter == 'u' || letter == 'g';
        return true;
    });
    return given;
}

std::optional<attribute_options> parse_attribute_options(const std::vector<std::string>& args,
                                                         std::string& message) {
    attribute_options options;
    bool refused = false;
    each_option(args, [&](char letter, const std::string& value) {
        switch (letter) {
        case 'f':
            options.mode = parse_mode_text(value);
            if (!options.mode) message = MODE_OPTION_MESSAGE;
            refused = !options.mode;
            break;
        case 'u':
            options.uid = parse_id_text(value);
            if (!options.uid) message = UID_OPTION_MESSAGE;
            refused = !options.uid;
            break;
        case 'g':
            options.gid = parse_id_text(value);
            if (!options.gid) message = GID_OPTION_MESSAGE;
            refused = !options.gid;
            break;
        default:
            break;
        }
        return !refused;
    });
    if (refused) return std::nullopt;
    return options;
}

attribute_options read_attribute_options(run_context& ctx) {
    std::string message;
    const auto options = parse_attribute_options(ctx.settings.args, message);
    if (!options) {
        say_text(ctx, message);
        end_process(-1);
    }
    if (!stores_32bit_ids(ctx.volume)) {
        if (options->uid.value_or(0) > ID_MAX_16) message = UID_OPTION_MESSAGE_16;
        if (options->gid.value_or(0) > ID_MAX_16) message = GID_OPTION_MESSAGE_16;
        if (!message.empty()) {
            say_text(ctx, message);
            end_process(-1);
        }
    }
    return *options;
}

void apply_attribute_options(const attribute_options& options, ext2_inode& inode) {
    if (options.mode) {
        inode.i_mode = static_cast<uint16_t>((inode.i_mode & S_TYPE_MASK) | (*options.mode & PERMISSION_MASK));
    }
    // The whole 32-bit value: the high half replaces what an earlier owner
    // or group left there (0 on revision-0 volumes, whose values stay below
    // 65536).
    if (options.uid) {
        inode.i_uid = static_cast<uint16_t>(*options.uid & 0xFFFF);
        put_le16(inode.i_osd2.data() + UID_HIGH, static_cast<uint16_t>(*options.uid >> 16));
    }
    if (options.gid) {
        inode.i_gid = static_cast<uint16_t>(*options.gid & 0xFFFF);
        put_le16(inode.i_osd2.data() + GID_HIGH, static_cast<uint16_t>(*options.gid >> 16));
    }
}

void apply_new_file_attributes(const attribute_options& options, ext2_inode& inode) {
    inode.i_mode = options.mode ? static_cast<uint16_t>(S_REG | (*options.mode & PERMISSION_MASK))
                                : NEW_FILE_MODE;
    apply_attribute_options(attribute_options{std::nullopt, options.uid.value_or(0), options.gid.value_or(0)},
                            inode);
}

}  // namespace xtls
