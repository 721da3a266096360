/*
 * Turns an archive_member into the bytes that stand ahead of its data. pax_member_headers settles
 * the stored name and size first, then collects a pax record for each value a ustar field cannot
 * hold, and last joins the extended header, the ustar header and the sparse map in that order. The
 * caller then writes pax_data_size bytes of data and tar_padding zeros. Nothing is kept between
 * calls.
 */
#include "archive/pax_writer.h"

#include <algorithm>
#include <cstring>

namespace xtls {

namespace {

// ustar header fields: offset and width.
struct field {
    size_t offset, width;
};
// Both put_octal and octal_limit take their width from here, so the limit tested and the digits
// written agree.
constexpr field NAME{0, 100}, MODE{100, 8}, UID{108, 8}, GID{116, 8}, SIZE{124, 12}, MTIME{136, 12},
    CHECKSUM{148, 8}, LINKNAME{157, 100}, MAGIC{257, 6}, VERSION{263, 2}, DEVMAJOR{329, 8}, DEVMINOR{337, 8};
constexpr size_t TYPEFLAG = 156;

// The largest value an octal field of that width holds (its last byte a NUL).
uint64_t octal_limit(field f) { return (uint64_t{1} << (3 * (f.width - 1))) - 1; }

// Fills the field from its last digit back, with leading zeros: 0644 in a width of 8 becomes
// "0000644" and a NUL. Digits that do not fit are dropped from the top, so callers mask the value
// or test octal_limit first.
void put_octal(uint8_t* header, field f, uint64_t value) {
    for (size_t k = f.width - 1; k-- > 0;) {
        header[f.offset + k] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    header[f.offset + f.width - 1] = 0;
}

// Text that fills the whole width gets no NUL; shorter text is ended by the zeros already in the
// header. Longer text is cut, which is why pax_member_headers adds a record for it.
void put_text(uint8_t* header, field f, const std::string& text) {
    std::memcpy(header + f.offset, text.data(), std::min(text.size(), f.width));
}

// Gives an empty string for a path that ends in "/", so directories are passed in without theirs.
std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string dir_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::vector<uint8_t> ustar_header(const std::string& name, char type, uint32_t mode, uint64_t uid, uint64_t gid,
                                  uint64_t size, int64_t mtime, const std::string& link, uint32_t major,
                                  uint32_t minor) {
    std::vector<uint8_t> h(TAR_RECORD, 0);
    uint8_t* p = h.data();
    put_text(p, NAME, name);
    put_octal(p, MODE, mode & 07777);
    // Seven octal digits reach 2097151. A larger id is stored as 0 here and its true value goes
    // into the "uid" record; the fields below work the same way.
    put_octal(p, UID, uid <= octal_limit(UID) ? uid : 0);
    put_octal(p, GID, gid <= octal_limit(GID) ? gid : 0);
    put_octal(p, SIZE, size <= octal_limit(SIZE) ? size : 0);
    put_octal(p, MTIME, mtime >= 0 && static_cast<uint64_t>(mtime) <= octal_limit(MTIME) ? static_cast<uint64_t>(mtime) : 0);
    p[TYPEFLAG] = static_cast<uint8_t>(type);
    put_text(p, LINKNAME, link);
    // Six bytes, so the literal's own NUL is part of the magic; tar_reader compares all six before
    // it uses the prefix field.
    std::memcpy(p + MAGIC.offset, "ustar", 6);
    std::memcpy(p + VERSION.offset, "00", 2);
    if (type == TAR_CHAR_DEVICE || type == TAR_BLOCK_DEVICE) {
        put_octal(p, DEVMAJOR, major <= octal_limit(DEVMAJOR) ? major : 0);
        put_octal(p, DEVMINOR, minor <= octal_limit(DEVMINOR) ? minor : 0);
    }
    // The checksum: the sum of the header's bytes with its own field as spaces.
    std::memset(p + CHECKSUM.offset, ' ', CHECKSUM.width);
    uint32_t sum = 0;
    for (const uint8_t b : h) sum += b;
    // Six digits, a NUL, then a space. The largest sum, 512 * 255 = 130560, is 377000 in octal and
    // so fits.
    put_octal(p, {CHECKSUM.offset, 7}, sum);
    p[CHECKSUM.offset + 7] = ' ';
    return h;
}

}  // namespace

std::string pax_record(const std::string& key, const std::string& value) {
    // "LEN key=value\n": LEN counts its own digits, so grow it until it fits.
    const size_t rest = 1 + key.size() + 1 + value.size() + 1;
    // For "path" and "ab" rest is 9: the first guess of 10 has two digits, which makes 11, and 11
    // is stable: "11 path=ab\n".
    size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length) length = std::to_string(length).size() + rest;
    return std::to_string(length) + ' ' + key + '=' + value + '\n';
}

std::string pax_time(host_time t) {
    if (t.nanoseconds == 0) return std::to_string(t.seconds);
    // Before 1970 the whole value is negative: -1.25 is second -2 plus 0.75.
    int64_t seconds = t.seconds;
    uint32_t nanoseconds = t.nanoseconds;
    std::string sign;
    // Nanoseconds are not zero here, so -2 and 750000000 become 1 and 250000000, written
    // "-1.250000000". The sign is kept apart because -0.25 has a whole part of 0. Adding 1 before
    // negating also keeps the lowest int64_t in range.
    if (seconds < 0) {
        sign = "-";
        seconds = -(seconds + 1);
        nanoseconds = 1000000000u - nanoseconds;
    }
    std::string fraction = std::to_string(nanoseconds);
    // The zeros in front matter: 5000 nanoseconds is ".000005000", not ".5000".
    fraction.insert(0, 9 - fraction.size(), '0');
    return sign + std::to_string(seconds) + '.' + fraction;
}

// Leaves out the sparse map, which pax_member_headers counts and emits itself.
uint64_t pax_data_size(const archive_member& member) {
    if (member.type != TAR_REGULAR) return 0;
    if (!member.sparse) return member.size;
    uint64_t total = 0;
    for (const data_run& r : member.runs) total += r.length;
    return total;
}

// The outer remainder turns 512 into 0 for sizes that already fill their records: 1000 needs 24
// zeros, 1024 none.
size_t tar_padding(uint64_t size) { return static_cast<size_t>((TAR_RECORD - size % TAR_RECORD) % TAR_RECORD); }

std::vector<uint8_t> pax_member_headers(const archive_member& member) {
    std::string records;
    const bool directory = member.type == TAR_DIRECTORY;
    const std::string path = directory ? member.path + "/" : member.path;

    // A sparse file goes under a name of its own, its map ahead of the data.
    std::string name = path;
    std::string map;
    uint64_t stored = pax_data_size(member);
    if (member.type == TAR_REGULAR && member.sparse) {
        std::vector<data_run> runs = member.runs;
        // When the file ends in a hole, an empty run at its end records how far it reaches. Data
        // in 0..4096 of a 10000-byte file gives the map "2\n0\n4096\n10000\n0\n".
        if (runs.empty() || runs.back().offset + runs.back().length < member.size) runs.push_back({member.size, 0});
        map = std::to_string(runs.size()) + '\n';
        for (const data_run& r : runs) map += std::to_string(r.offset) + '\n' + std::to_string(r.length) + '\n';
        // The map fills whole records, so the padding for the run data alone is also right for map
        // and data together.
        map.append(tar_padding(map.size()), '\0');
        stored += map.size();
        // A reader that ignores the GNU.sparse records unpacks map and data under this name, not
        // over the real one.
        name = dir_name(path) + "/GNUSparseFile.0/" + base_name(path);
        records += pax_record("GNU.sparse.major", "1");
        records += pax_record("GNU.sparse.minor", "0");
        records += pax_record("GNU.sparse.name", path);
        records += pax_record("GNU.sparse.realsize", std::to_string(member.size));
    }
    // Tests the stored name, which for a sparse file is the GNUSparseFile one. Exactly 100 bytes
    // still fit the field.
    if (name.size() > NAME.width) records += pax_record("path", name);
    if (member.link_target.size() > LINKNAME.width) records += pax_record("linkpath", member.link_target);
    // The size counts the map too, since a reader finds the next header by it.
    if (stored > octal_limit(SIZE)) records += pax_record("size", std::to_string(stored));
    if (member.uid > octal_limit(UID)) records += pax_record("uid", std::to_string(member.uid));
    if (member.gid > octal_limit(GID)) records += pax_record("gid", std::to_string(member.gid));
    const bool mtime_fits = member.mtime.seconds >= 0 && static_cast<uint64_t>(member.mtime.seconds) <= octal_limit(MTIME);
    if (!mtime_fits || member.mtime.nanoseconds != 0) records += pax_record("mtime", pax_time(member.mtime));
    if (member.has_atime) records += pax_record("atime", pax_time(member.atime));
    if (member.has_ctime) records += pax_record("ctime", pax_time(member.ctime));
    if (member.major > octal_limit(DEVMAJOR)) records += pax_record("SCHILY.devmajor", std::to_string(member.major));
    if (member.minor > octal_limit(DEVMINOR)) records += pax_record("SCHILY.devminor", std::to_string(member.minor));
    if (!member.acl_access.empty()) records += pax_record("SCHILY.acl.access", member.acl_access);
    if (!member.acl_default.empty()) records += pax_record("SCHILY.acl.default", member.acl_default);
    // Values may hold any bytes, newlines and NULs included, because the record's length marks its
    // end.
    for (const host_attribute& a : member.xattrs)
        records += pax_record("SCHILY.xattr." + a.name, std::string(a.value.begin(), a.value.end()));

    std::vector<uint8_t> out;
    if (!records.empty()) {
        // Uses member.path for a directory, as base_name of "d/" would be empty; the result is
        // "d/PaxHeaders/d".
        const std::string header_name = dir_name(path) + "/PaxHeaders/" + base_name(directory ? member.path : path);
        out = ustar_header(header_name, TAR_PAX_EXTENDED, 0644, 0, 0, records.size(), std::max<int64_t>(member.mtime.seconds, 0),
                           {}, 0, 0);
        out.insert(out.end(), records.begin(), records.end());
        out.resize(out.size() + tar_padding(records.size()), 0);
    }
    const std::vector<uint8_t> header = ustar_header(name, member.type, member.mode, member.uid, member.gid,
                                                     member.type == TAR_REGULAR ? stored : 0, member.mtime.seconds,
                                                     member.link_target, member.major, member.minor);
    out.insert(out.end(), header.begin(), header.end());
    // The map is the first part of the member's data, so it comes after the ustar header.
    out.insert(out.end(), map.begin(), map.end());
    return out;
}

}  // namespace xtls
