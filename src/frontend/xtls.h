// Build-time defaults of the program.
#pragma once

namespace xtls {

constexpr const char* DEFAULT_DRIVE_NAME = "/dev/hda";
constexpr const char* XTLS_VERSION = "V3.3";

}  // namespace xtls
