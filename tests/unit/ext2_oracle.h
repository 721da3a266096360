// What e2fsprogs says about a volume image, for the ext2 core tests: debugfs
// "stat" fields and block lists, "cat" contents, dumpe2fs group layout; and
// small tools over the scripted platform's request log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "image_fixture.h"

namespace xtls::test {

// The volume written to a file for the e2fsprogs tools.
class volume_file {
public:
    explicit volume_file(const std::vector<uint8_t>& volume) { write_bytes(path(), volume); }
    std::string path() const { return dir_.file("volume.img"); }

    // debugfs -R request, standard output only.
    std::string debugfs(const std::string& request) const {
        return run_shell("(debugfs -R '" + request + "' '" + path() + "' 2>/dev/null)");
    }
    // A file's contents as debugfs cat gives them.
    std::vector<uint8_t> cat(uint32_t inode) const {
        const std::string out = dir_.file("cat.out");
        run_shell("(debugfs -R 'cat <" + std::to_string(inode) + ">' '" + path() + "' 2>/dev/null >'" + out +
                  "')");
        return read_bytes(out);
    }
    std::string dumpe2fs() const { return run_shell("(dumpe2fs '" + path() + "' 2>/dev/null)"); }

private:
    temp_dir dir_;
};

// A number that follows `label` in text (the first occurrence after `from`).
inline uint64_t field_after(const std::string& text, const std::string& label, size_t from = 0) {
    const size_t at = text.find(label, from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << label << "' in:\n" << text;
        return 0;
    }
    return std::stoull(text.substr(at + label.size()), nullptr, 0);
}

// The block map that debugfs stat prints: data blocks by logical number, and
// the map blocks (IND, DIND, TIND) in the order printed.
struct stat_blocks {
    std::map<uint64_t, uint32_t> data;
    std::vector<uint32_t> maps;
};

inline stat_blocks parse_stat_blocks(const std::string& stat) {
    stat_blocks result;
    const size_t start = stat.find("BLOCKS:");
    if (start == std::string::npos) return result;
    const std::string list = stat.substr(start, stat.find("TOTAL:", start) - start);
    static const std::regex entry(R"(\((\w+)(?:-(\d+))?\):(\d+)(?:-(\d+))?)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const uint32_t first = static_cast<uint32_t>(std::stoul(m[3]));
        const std::string what = m[1];
        if (what == "IND" || what == "DIND" || what == "TIND") {
            result.maps.push_back(first);
            continue;
        }
        const uint64_t from = std::stoull(what);
        const uint64_t to = m[2].matched ? std::stoull(m[2]) : from;
        for (uint64_t l = from; l <= to; ++l) result.data[l] = first + static_cast<uint32_t>(l - from);
    }
    return result;
}

// Group layout as dumpe2fs prints it.
struct group_layout {
    uint32_t block_bitmap, inode_bitmap, inode_table;
    uint32_t free_blocks, free_inodes;
};

inline std::vector<group_layout> parse_groups(const std::string& dump) {
    std::vector<group_layout> groups;
    size_t at = 0;
    while ((at = dump.find("\nGroup ", at)) != std::string::npos) {
        group_layout g{};
        g.block_bitmap = static_cast<uint32_t>(field_after(dump, "Block bitmap at ", at));
        g.inode_bitmap = static_cast<uint32_t>(field_after(dump, "Inode bitmap at ", at));
        g.inode_table = static_cast<uint32_t>(field_after(dump, "Inode table at ", at));
        const size_t counts = dump.find(" free blocks, ", at);
        const size_t line = dump.rfind('\n', counts);
        g.free_blocks = static_cast<uint32_t>(std::stoul(dump.substr(line + 1)));
        g.free_inodes = static_cast<uint32_t>(field_after(dump, " free blocks, ", at));
        groups.push_back(g);
        ++at;
    }
    return groups;
}

// A logged BIOS request as a byte range of the volume.
struct volume_request {
    char op;
    uint64_t location;  // byte location in the partition
    uint32_t bytes;     // sectors * 512
};

inline std::vector<volume_request> volume_requests(const mounted_volume& m, size_t from = 0) {
    std::vector<volume_request> result;
    const drive_info& d = m.ctx->drive;
    for (size_t k = from; k < m.plat->requests.size(); ++k) {
        const auto& r = m.plat->requests[k];
        const uint64_t lba =
            (static_cast<uint64_t>(r.address.cylinder) * d.heads + r.address.head) * d.sectors_per_track +
            r.address.sector - 1;
        result.push_back({r.op, (lba - d.part_start) * 512, r.count * 512u});
    }
    return result;
}

// Runs body and returns the exit status it ends the process with; fails the
// test when it returns instead.
template <typename F>
int exit_status_of(F&& body) {
    try {
        body();
    } catch (const process_exit& e) {
        return e.status;
    }
    ADD_FAILURE() << "the process did not end";
    return 0;
}

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
}
inline void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace xtls::test
