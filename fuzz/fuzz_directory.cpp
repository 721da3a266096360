// Fuzz target: directory walks, path resolution with symbolic links, the
// listing and the read command, as whole command lines over the image.
//
// Input: 32 header bytes, then the volume from its first byte.
//   [0]     bit 0: a hard disk (the volume in partition 1) instead of a
//           diskette; bit 1: walk every directory from the root, listing
//           each and reading each file (bounded); bit 2: checksums
//           sealed first (fuzz_seal.h)
//   [1..31] a Linux path, up to the first zero byte ("/" when empty): it is
//           listed and read
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_disk.h"
#include "fuzz_seal.h"

using namespace xtls;
using namespace xtls::fuzz;

namespace {

// Commands one input may run: the walk of a damaged tree can be endless.
constexpr int MAX_COMMANDS = 24;
constexpr size_t MAX_DEPTH = 4;

struct listed {
    char type;
    std::string name;
};

// Skips spaces, then digits; false when no digit follows.
bool skip_number(const std::string& line, size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > start;
}

// The entries of a listing: the permission text (10 characters), owner,
// group, size, the 24-character time and the name.
std::vector<listed> parse_listing(const std::string& text) {
    std::vector<listed> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t at = 10;
        if (line.size() < at || !skip_number(line, at) || !skip_number(line, at) || !skip_number(line, at))
            continue;
        at += 1 + 24 + 1;
        if (at >= line.size()) continue;
        std::string name = line.substr(at);
        if (line[0] == 'l') {
            const size_t arrow = name.find(" -> ");
            if (arrow != std::string::npos) name.erase(arrow);
        }
        entries.push_back({line[0], name});
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const header<32> h(data, size);
    fuzz_machine m;
    const std::vector<uint8_t> volume = sealed_volume(h.rest, h.rest_size, h.bytes[0] & 4);
    load_disk(m, volume.data(), volume.size(), h.bytes[0] & 1);
    const std::string drive = std::string("-s") + drive_name(m);

    std::string path(reinterpret_cast<const char*>(h.bytes + 1),
                     strnlen(reinterpret_cast<const char*>(h.bytes + 1), 31));
    if (path.empty()) path = "/";
    run_command(m, {"xtls", drive, path});
    run_command(m, {"xtls", "-READ", drive, path});
    if (!(h.bytes[0] & 2)) return 0;

    struct pending {
        std::string path;
        size_t depth;
    };
    std::deque<pending> queue{{"/", 0}};
    int commands = 2;
    while (!queue.empty() && commands < MAX_COMMANDS) {
        const pending dir = queue.front();
        queue.pop_front();
        ++commands;
        if (run_command(m, {"xtls", drive, dir.path}) != 0) continue;
        for (const listed& e : parse_listing(m.plat.stdout_text)) {
            if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos)
                continue;
            const std::string child = dir.path + e.name;
            if (e.type == 'd' && dir.depth < MAX_DEPTH) {
                queue.push_back({child + "/", dir.depth + 1});
            } else if ((e.type == '-' || e.type == 'l') && commands < MAX_COMMANDS) {
                ++commands;
                run_command(m, {"xtls", "-READ", drive, child});
            }
        }
    }
    return 0;
}
