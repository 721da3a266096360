// Volumes with directories shaped the way Linux leaves them, for the tests
// of the directory search, path resolution and listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "image_fixture.h"

namespace xtls::test {

// Revision-0 volume options with 1 KiB blocks.
inline const char* const OLD_VOLUME = "-r 0 -b 1024 -O none";

// Directory /d of three 1 KiB blocks holding f000 to f199 (entries of 12
// bytes: ".", "..", f000-f082 in the first block, f083-f167 in the second,
// f168-f199 in the third), after unlinking f083 (the second block now starts
// with a free entry) and f140-f167 (f139's rec_len now spans 348 bytes).
inline std::string shaped_directory_commands() {
    std::string commands = "mkdir d\ncd d\n";
    char name[8];
    for (int k = 0; k < 200; ++k) {
        std::snprintf(name, sizeof name, "f%03d", k);
        commands += std::string("write /dev/null ") + name + "\n";
    }
    commands += "unlink f083\n";
    for (int k = 140; k < 168; ++k) {
        std::snprintf(name, sizeof name, "f%03d", k);
        commands += std::string("unlink ") + name + "\n";
    }
    return commands;
}

// The entries in use (inode, name) that debugfs lists for a directory of an
// image, in stored order.
inline std::vector<std::pair<uint32_t, std::string>> debugfs_entries(const std::vector<uint8_t>& volume,
                                                                      const std::string& dir) {
    temp_dir tmp;
    write_bytes(tmp.file("v.img"), volume);
    const std::string out = run_shell("debugfs -R 'ls -p " + dir + "' '" + tmp.file("v.img") + "' 2>/dev/null");
    // ls -p lines: /inode/mode/uid/gid/name/size/
    std::vector<std::pair<uint32_t, std::string>> entries;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] != '/' || line.starts_with("/0/")) continue;  // free entries too
        size_t start = 0;
        for (int k = 0; k < 5; ++k) start = line.find('/', start) + 1;
        entries.emplace_back(static_cast<uint32_t>(std::stoul(line.substr(1))),
                             line.substr(start, line.find('/', start) - start));
    }
    return entries;
}

inline std::vector<std::string> debugfs_names(const std::vector<uint8_t>& volume, const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : debugfs_entries(volume, dir)) names.push_back(entry.second);
    return names;
}

// The inode number debugfs finds for dir/name (0 when there is none).
inline uint32_t debugfs_inode(const std::vector<uint8_t>& volume, const std::string& dir, const std::string& name) {
    for (const auto& entry : debugfs_entries(volume, dir)) {
        if (entry.second == name) return entry.first;
    }
    return 0;
}

}  // namespace xtls::test
