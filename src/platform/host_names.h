// Which file names a Windows file system cannot hold: plain code, so that
// it is tested on any host.
#pragma once

#include <string>

namespace xtls {

// Empty when Windows can hold name (one component of a path, UTF-8) as a
// file name; otherwise the rule it breaks, as a message shows it: reserved
// characters <>:"|?*\ and control characters, the device names CON, PRN,
// AUX, NUL, COM1-COM9 and LPT1-LPT9 with or without an extension, a
// trailing dot or space, a text that is not UTF-8.
std::string windows_name_rule(const std::string& name);

}  // namespace xtls
