#include "platform/host_names.h"

#include <cctype>
#include <cstring>

#include "platform/wide_text.h"

namespace xtls {

namespace {

// The device names of DOS that every directory of Windows still holds.
bool is_device_name(const std::string& name) {
    // The part before the first dot counts, with trailing spaces dropped:
    // "nul.txt" and "CON .log" name the devices too.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::string upper;
    for (const char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (upper == device) return true;
    // COM1-COM9, LPT1-LPT9; the superscript digits ¹²³ count as well.
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    const std::string digit = upper.substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::string windows_name_rule(const std::string& name) {
    if (!valid_utf8(name)) return "Windows names are Unicode, and this name is not UTF-8";
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20)
            return "Windows names hold no control characters";
        if (std::strchr("<>:\"|?*\\", c) != nullptr)
            return "Windows names hold none of the characters < > : \" | ? * \\";
    }
    if (is_device_name(name))
        return "Windows keeps the names CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 for devices, with any extension";
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return "Windows names do not end in a dot or a space";
    return {};
}

}  // namespace xtls
