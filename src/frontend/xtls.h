// Build-time defaults of the program.
#pragma once

namespace xtls {

constexpr const char* DEFAULT_DRIVE_NAME = "/dev/hda";
// The build's version (the project version of CMakeLists.txt, handed in as
// XTLS_BUILD_VERSION); the usage text shows it with a "V" in front.
#ifndef XTLS_BUILD_VERSION
#error "XTLS_BUILD_VERSION must be defined by the build"
#endif
constexpr const char* XTLS_VERSION = "V" XTLS_BUILD_VERSION;

}  // namespace xtls
