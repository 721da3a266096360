// The options "-f" (permission bits), "-u" (owner) and "-g" (group) of the
// writing commands: read from the whole argument list, checked before the
// volume is touched, and applied to an inode record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ext2/records.h"

namespace xtls {

struct run_context;

// The twelve permission bits: rwx for owner, group and others, plus
// set-user-ID, set-group-ID and sticky.
constexpr uint16_t PERMISSION_MASK = 0x0FFF;
// The mode of a new file when no "-f" is given: a regular file, rw-r--r--.
constexpr uint16_t NEW_FILE_MODE = S_REG | 0644;

struct attribute_options {
    std::optional<uint16_t> mode;  // permission bits (PERMISSION_MASK)
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
};

// The largest owner or group: Linux keeps 4294967295 for "no id".
constexpr uint32_t ID_MAX = 4294967294u;
// The largest on revision-0 volumes, which keep 16 bits of each.
constexpr uint32_t ID_MAX_16 = 65535;

// Messages of a refused value.
inline constexpr const char* MODE_OPTION_MESSAGE =
    "\nAccess rights must be between 1 and three octal digits\n";
inline constexpr const char* UID_OPTION_MESSAGE =
    "\nThe user ID given with '-u' must be a number from 0 to 4294967294\n";
inline constexpr const char* GID_OPTION_MESSAGE =
    "\nThe group ID given with '-g' must be a number from 0 to 4294967294\n";
// On a revision-0 volume.
inline constexpr const char* UID_OPTION_MESSAGE_16 =
    "\nThe user ID given with '-u' must be a number from 0 to 65535\n";
inline constexpr const char* GID_OPTION_MESSAGE_16 =
    "\nThe group ID given with '-g' must be a number from 0 to 65535\n";

// A "-f" value: 1 to 4 octal digits, the last one lowest; a fourth digit in
// front gives the set-user-ID, set-group-ID and sticky bits.
std::optional<uint16_t> parse_mode_text(const std::string& text);
// A "-u" or "-g" value: a decimal number from 0 to ID_MAX, with optional
// leading blanks and an optional "+", nothing behind the digits.
std::optional<uint32_t> parse_id_text(const std::string& text);

// Reads every "-f", "-u" and "-g" from argument 1 to the last or to "--"
// (args[0] is the program's path), wherever it stands, also behind the
// file names; a
// later option of a letter overrides an earlier one. The two file names
// that follow "-copy" are names, never options. Returns nothing and sets
// message when any value is refused (every occurrence is checked, also one
// that a later option overrides).
std::optional<attribute_options> parse_attribute_options(const std::vector<std::string>& args,
                                                         std::string& message);

// Whether the arguments give "-f", "-u" or "-g" at all (valid or not), where
// parse_attribute_options looks for them.
bool attribute_options_given(const std::vector<std::string>& args);

// parse_attribute_options on ctx.settings.args; a refused value prints its
// message and ends the process with status -1, also an owner or group above
// 65535 on a revision-0 volume (which keeps 16 bits of each). Call it once
// the volume is open, before the first change to it.
attribute_options read_attribute_options(run_context& ctx);

// The change command: keeps the file type bits, replaces the permission bits
// when "-f" was given, the owner and group when "-u" and "-g" were given
// (all 32 bits: the high halves in i_osd2).
void apply_attribute_options(const attribute_options& options, ext2_inode& inode);

// A new regular file: i_mode = S_REG | the "-f" bits, or NEW_FILE_MODE
// without "-f"; owner and group as given, 0 otherwise.
void apply_new_file_attributes(const attribute_options& options, ext2_inode& inode);

}  // namespace xtls
