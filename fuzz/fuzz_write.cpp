// Fuzz target: the writing commands (xtmod, xtrm, xtput) on a damaged
// volume. They may refuse it, or change it, but never crash, and never
// write outside the partition; a listing afterwards ends with a status too.
//
// Input: 32 header bytes, then the volume from its first byte.
//   [0]     bit 0: a hard disk (the volume in partition 1) instead of a
//           diskette; bits 1-2: 0 xtmod -f600, 1 xtrm, 2 and 3 xtput;
//           bits 3-7: the size of the file xtput copies in, in 700-byte steps
//   [1..30] the Linux path, up to the first zero byte ("/*" when empty)
//   [31]    bit 0: the volume's checksums sealed first (fuzz_seal.h), so
//           that a damaged checksummed volume reaches the commands past them
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_disk.h"
#include "fuzz_seal.h"

using namespace xtls;
using namespace xtls::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const header<32> h(data, size);
    fuzz_machine m;
    const std::vector<uint8_t> volume = sealed_volume(h.rest, h.rest_size, h.bytes[31] & 1);
    load_disk(m, volume.data(), volume.size(), h.bytes[0] & 1);
    m.writes_allowed = true;
    const std::string drive = std::string("-s") + drive_name(m);

    std::string path(reinterpret_cast<const char*>(h.bytes + 1),
                     strnlen(reinterpret_cast<const char*>(h.bytes + 1), 30));
    if (path.empty()) path = "/*";
    std::vector<uint8_t> contents(static_cast<size_t>(h.bytes[0] >> 3) * 700);
    for (size_t k = 0; k < contents.size(); ++k) contents[k] = static_cast<uint8_t>('a' + k % 26);
    m.plat.files["in.txt"] = contents;

    switch ((h.bytes[0] >> 1) & 3) {
        case 0: run_command(m, {"xtls", "-WRITE", drive, "-f600", path}); break;
        case 1: run_command(m, {"xtls", "-WRITE", drive, "-q", "-del", path}); break;
        default: run_command(m, {"xtls", "-WRITE", drive, "-q", "-copy", "in.txt", path}); break;
    }
    m.writes_allowed = false;
    run_command(m, {"xtls", drive, "/"});
    return 0;
}
