// mkdisk: writes a whole hard-disk image with a PC partition table (master
// table, optional extended partition with a chain of logical partitions) and
// optionally copies volume images into partitions. Used for the demo disk and
// the tests; it needs no partitioning program of the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk/partition_table.h"

namespace {

using namespace xtls;

// Turns the options into an image in three stages: parse_options gathers them as specs, plan turns
// the specs into absolute sector positions, and make_disk writes the tables, then the --fill
// contents, then the --poke bytes. Positions and lengths stay in 512-byte sectors until a file
// offset is needed, where they are multiplied by SECTOR. The layout and the --fill files are
// checked before the image is opened, because opening truncates it. Errors travel as exceptions to
// main, which turns them into the exit status.
constexpr uint64_t SECTOR = 512;

const char* const USAGE = R"(Usage: mkdisk IMAGE [OPTIONS]

Writes a new hard-disk image IMAGE (any previous contents are discarded; the
file is sparse) holding a PC partition table, and optionally copies volume
images into its partitions.

Geometry and size:
  --heads H            heads, 1-255 (default 16)
  --sectors S          sectors per track, 1-63 (default 63)
  --size-mib N         disk size in MiB, rounded up to whole cylinders
  --cylinders C        disk size in cylinders
                       Without a size the disk ends with the last partition,
                       rounded up to a whole cylinder.

Master table (slots 1 to 4, filled in the order the options are given):
  --primary TYPE:START:SECTORS[:boot]
                       a primary partition
  --extended START:SECTORS[:TYPE]
                       the extended partition (TYPE 5, the default, or f)
  --empty              leaves the next slot empty

Logical partitions (inside the extended partition, numbered 5, 6, ... in the
order given; each has its own extended table in the track before it):
  --logical TYPE:SECTORS[:boot]

Contents:
  --fill N:FILE        copies FILE to the start of partition N (1-4 by slot,
                       5 on for the logical partitions)
  --poke OFFSET:HEX    writes the bytes HEX (e.g. 0000) at byte OFFSET of the
                       image after everything else, for damaged-table tests
  --verbose            prints the layout
  --help               prints this text

Numbers: TYPE is hexadecimal (83, 0x83, a5). START and SECTORS count 512-byte
sectors, or KiB/MiB/GiB with a suffix K, M or G (100M). START "auto" is the
first track boundary after the previous partition (the second track of the
disk for the first one); SECTORS "rest" runs to the end of the disk, or of the
extended partition for a logical one. OFFSET is decimal or 0x-hexadecimal.

Cylinder/head/sector addresses are written for the geometry given; addresses
above cylinder 1023 get the usual 1023/last head/last sector.

Example: a primary Linux partition, and an extended one with two logical ones:
  mkdisk disk.img --size-mib 64 --primary 83:auto:20M:boot \
      --extended auto:rest --logical 83:10M --logical 82:rest --fill 1:vol.img
)";

// Marks errors in the options or in the layout they ask for, so that main can tell them from I/O
// failures: these exit with 2, the others with 1.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One master slot as asked for, in option order; plan turns its position in the list into the slot
// number. An unset start or length is not an error but a request for plan to work out the value.
struct primary_spec {
    bool empty = false;
    bool extended = false;
    uint8_t type = 0;
    std::optional<uint64_t> start;   // nullopt: auto
    std::optional<uint64_t> length;  // nullopt: rest
    bool boot = false;
};

// A logical partition has no start of its own: plan derives it from the end of the one before, so
// the order of the options fixes the order on the disk.
struct logical_spec {
    uint8_t type = 0;
    std::optional<uint64_t> length;  // nullopt: rest
    bool boot = false;
};

// The number follows the same scheme as placed::number, and fill_target matches the two.
struct fill_spec {
    int number = 0;
    std::string file;
};

// The offset counts bytes from the start of the image, not sectors, so a poke can hit a single
// byte within a table.
struct poke_spec {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct options {
    std::string image;
    uint16_t heads = 16;
    uint16_t sectors = 63;
    // At most one of the two sizes may be set. With neither, plan sizes the disk from the last
    // partition, and a primary length of "rest" is refused.
    std::optional<uint64_t> size_mib;
    std::optional<uint64_t> cylinders;
    std::vector<primary_spec> primaries;
    std::vector<logical_spec> logicals;
    std::vector<fill_spec> fills;
    std::vector<poke_spec> pokes;
    bool verbose = false;
};

// Empty fields are kept, and empty text gives one empty part, so the result has at least one
// element and parts[0] can be read without a check. "83:auto:20M:boot" gives four parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        // For the last part, at is npos; the count npos - from is then larger than what remains,
        // and substr cuts it off at the end of the text.
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// Parses the whole text as one number or throws; what names the value in the message.
uint64_t parse_unsigned(const std::string& text, int base, const std::string& what) {
    if (text.empty()) throw usage_error("missing " + what);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // A character left over at end means trailing junk such as "12x". The minus sign needs its own
    // test because strtoull accepts it and wraps the value round to a huge unsigned number.
    if (errno != 0 || *end != '\0' || text[0] == '-') throw usage_error("bad " + what + ": " + text);
    return v;
}

uint8_t parse_type(const std::string& text) {
    const uint64_t v = parse_unsigned(text, 16, "partition type");
    if (v > 0xFF) throw usage_error("partition type above ff: " + text);
    return static_cast<uint8_t>(v);
}

// Sectors, or KiB/MiB/GiB with a suffix.
uint64_t parse_sectors(std::string text, const std::string& what) {
    // Units are in 512-byte sectors: 1 KiB is 2 and 1 MiB is 2048, so "100M" gives 100 * 2048 =
    // 204800.
    uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': case 'k': unit = 2; break;
            case 'M': case 'm': unit = 2048; break;
            case 'G': case 'g': unit = 2048 * 1024; break;
            default: break;
        }
        // The suffix has to go, as parse_unsigned refuses anything after the digits. An unknown
        // suffix stays in place and is refused there.
        if (unit != 1) text.pop_back();
    }
    return parse_unsigned(text, 10, what) * unit;
}

// An absent field means not bootable, but a field that is present must be exactly "boot", so a
// misspelling is refused instead of being dropped.
bool parse_boot(const std::vector<std::string>& parts, size_t at) {
    if (parts.size() <= at) return false;
    if (parts[at] == "boot") return true;
    throw usage_error("expected 'boot', got: " + parts[at]);
}

// Takes two digits per byte, in the order they will stand in the image: "55aa" gives 0x55, then
// 0xAA. An odd count is refused, since the last byte would be ambiguous.
std::vector<uint8_t> parse_hex_bytes(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0) throw usage_error("bad byte string: " + text);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(parse_unsigned(text.substr(i, 2), 16, "byte string")));
    return bytes;
}

// Walks the arguments once. Checks on a single option are made on the spot, those that involve
// several options after the loop, and those that need sector positions are left to plan.
options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument and moves i past it, so each call consumes one; an option
        // branch calls it once. The value is taken as it stands, even if it begins with a dash.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "--heads") {
            const uint64_t h = parse_unsigned(value(), 10, "heads");
            if (h < 1 || h > 255) throw usage_error("heads must be 1-255");
            o.heads = static_cast<uint16_t>(h);
        } else if (arg == "--sectors") {
            const uint64_t s = parse_unsigned(value(), 10, "sectors");
            if (s < 1 || s > 63) throw usage_error("sectors must be 1-63");
            o.sectors = static_cast<uint16_t>(s);
        } else if (arg == "--size-mib") {
            o.size_mib = parse_unsigned(value(), 10, "size");
        } else if (arg == "--cylinders") {
            o.cylinders = parse_unsigned(value(), 10, "cylinders");
        } else if (arg == "--primary" || arg == "--extended") {
            const std::vector<std::string> parts = split(value(), ':');
            primary_spec p;
            p.extended = arg == "--extended";
            // at is the index of the next field to read. --primary has a type in front and
            // --extended does not, so START is field 1 for the one and field 0 for the other.
            size_t at = 0;
            if (!p.extended) p.type = parse_type(parts[at++]);
            if (parts.size() < at + 2) throw usage_error(arg + " needs START:SECTORS");
            if (parts[at] != "auto") p.start = parse_sectors(parts[at], "start");
            ++at;
            if (parts[at] != "rest") p.length = parse_sectors(parts[at], "sector count");
            ++at;
            if (p.extended) {
                // The type is optional and comes last here; when given, it must still be one that
                // is_extended_type accepts, because plan finds the extended partition by its type.
                p.type = PARTITION_EXTENDED;
                if (parts.size() > at) p.type = parse_type(parts[at++]);
                if (!is_extended_type(p.type)) throw usage_error("extended type must be 5 or f");
                if (parts.size() > at) throw usage_error("too many fields in " + arg);
            } else {
                p.boot = parse_boot(parts, at++);
                if (parts.size() > at) throw usage_error("too many fields in " + arg);
            }
            o.primaries.push_back(p);
        } else if (arg == "--empty") {
            primary_spec p;
            // Takes up a place in the list so that later partitions move on one slot; type stays
            // 0, which the later stages read as no partition.
            p.empty = true;
            o.primaries.push_back(p);
        } else if (arg == "--logical") {
            const std::vector<std::string> parts = split(value(), ':');
            if (parts.size() < 2 || parts.size() > 3) throw usage_error("--logical needs TYPE:SECTORS");
            logical_spec l;
            l.type = parse_type(parts[0]);
            if (parts[1] != "rest") l.length = parse_sectors(parts[1], "sector count");
            l.boot = parse_boot(parts, 2);
            o.logicals.push_back(l);
        } else if (arg == "--fill") {
            const std::string v = value();
            // Splits at the first colon only, so the file name may contain colons itself.
            const size_t colon = v.find(':');
            if (colon == std::string::npos) throw usage_error("--fill needs N:FILE");
            o.fills.push_back({static_cast<int>(parse_unsigned(v.substr(0, colon), 10, "partition number")),
                               v.substr(colon + 1)});
        } else if (arg == "--poke") {
            const std::vector<std::string> parts = split(value(), ':');
            if (parts.size() != 2) throw usage_error("--poke needs OFFSET:HEX");
            poke_spec p;
            // rfind with position 0 tests for the prefix alone. The 0x is cut off and the rest
            // read in base 16; without it the offset is decimal, so a leading zero does not mean
            // octal.
            p.offset = parts[0].rfind("0x", 0) == 0 ? parse_unsigned(parts[0].substr(2), 16, "offset")
                                                     : parse_unsigned(parts[0], 10, "offset");
            p.bytes = parse_hex_bytes(parts[1]);
            o.pokes.push_back(p);
        } else if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
        } else if (!arg.empty() && arg[0] == '-') {
            throw usage_error("unknown option " + arg);
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            throw usage_error("more than one image named: " + arg);
        }
    }
    if (o.image.empty()) throw usage_error("no image named");
    // Empty slots count as well, since each entry here becomes one of the table's four slots.
    if (o.primaries.size() > 4) throw usage_error("more than four master slots");
    if (o.size_mib && o.cylinders) throw usage_error("give --size-mib or --cylinders, not both");
    return o;
}

// A partition as laid out: absolute start and length in sectors.
struct placed {
    int number = 0;  // 1-4 by slot, 5 on for logical ones
    uint8_t type = 0;
    bool boot = false;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t table = 0;  // logical ones: sector of their extended table
};

// The finished plan that make_disk works from. Primaries stand in slot order, logicals in chain
// order, and an extended partition is among the primaries.
struct layout {
    uint64_t disk_sectors = 0;
    std::vector<placed> primaries;  // empty slots carry type 0
    std::vector<placed> logicals;
};

// Rounds up to a multiple of unit, which must not be 0; heads and sectors are checked to be at
// least 1 when parsed. With 63-sector tracks, 41023 becomes 652 * 63 = 41076, while 41076 stays as
// it is.
uint64_t align_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Places the primaries first, then the logical ones inside the extended partition, and last
// settles or checks the disk size. Anything that does not fit throws usage_error.
layout plan(const options& o) {
    const uint64_t track = o.sectors;
    const uint64_t per_cylinder = static_cast<uint64_t>(o.heads) * o.sectors;
    layout l;
    // With the default geometry a cylinder is 16 * 63 = 1008 sectors, so 64 MiB, or 131072
    // sectors, is rounded up to 131 cylinders, 132048 sectors.
    if (o.size_mib) l.disk_sectors = align_up(*o.size_mib * 2048, per_cylinder);
    if (o.cylinders) l.disk_sectors = *o.cylinders * per_cylinder;
    const bool sized = o.size_mib || o.cylinders;

    // The first track is kept free because sector 0 holds the master table.
    uint64_t next = track;  // the first partition starts on the second track
    int slot = 0;
    const placed* extended = nullptr;
    for (const primary_spec& p : o.primaries) {
        placed q;
        q.number = ++slot;
        if (!p.empty) {
            q.type = p.type;
            q.boot = p.boot;
            // An explicit start is taken as given, without rounding to a track; only "auto" is
            // aligned.
            q.start = p.start ? *p.start : align_up(next, track);
            if (q.start == 0) throw usage_error("partition " + std::to_string(q.number) + " starts at sector 0");
            if (p.length) {
                q.length = *p.length;
            } else {
                if (!sized) throw usage_error("'rest' needs a disk size");
                if (q.start >= l.disk_sectors) throw usage_error("no room left for partition " + std::to_string(q.number));
                q.length = l.disk_sectors - q.start;
            }
            if (q.length == 0) throw usage_error("partition " + std::to_string(q.number) + " is empty");
            // Both ranges exclude their end, so a partition may start exactly where another stops.
            // Empty slots are skipped by their type.
            for (const placed& other : l.primaries)
                if (other.type != 0 && q.start < other.start + other.length && other.start < q.start + q.length)
                    throw usage_error("partitions " + std::to_string(other.number) + " and " +
                                      std::to_string(q.number) + " overlap");
            // Follows the partition just placed, not the highest end so far. An "auto" after an
            // explicit low start can therefore run into an earlier partition, which the overlap
            // test then refuses.
            next = q.start + q.length;
        }
        l.primaries.push_back(q);
    }
    // Searches once the vector is complete, since push_back could move the elements and leave the
    // pointer dangling. The type decides, so a --primary with an extended type counts too.
    for (const placed& q : l.primaries)
        if (is_extended_type(q.type)) {
            if (extended) throw usage_error("more than one extended partition");
            extended = &q;
        }
    if (!o.logicals.empty() && !extended) throw usage_error("--logical needs --extended");

    if (extended) {
        const uint64_t end = extended->start + extended->length;
        // Sector of the next logical partition's table. The first must lie at the very start of
        // the extended partition, where the chain begins.
        uint64_t table = extended->start;
        int number = 5;
        for (size_t i = 0; i < o.logicals.size(); ++i) {
            const logical_spec& s = o.logicals[i];
            placed q;
            q.number = number++;
            q.type = s.type;
            q.boot = s.boot;
            q.table = table;
            // Leaves one track for the table. With the extended partition at 41076 and 63-sector
            // tracks, the first logical partition starts at 41139; with 20480 sectors it ends at
            // 61619, and the next table goes to the track boundary at 61677.
            q.start = table + track;
            if (q.start >= end) throw usage_error("no room in the extended partition for partition " + std::to_string(q.number));
            // "rest" uses up the extended partition, so a further logical one finds no room and is
            // refused.
            q.length = s.length ? *s.length : end - q.start;
            if (q.length == 0 || q.start + q.length > end)
                throw usage_error("partition " + std::to_string(q.number) + " does not fit the extended partition");
            l.logicals.push_back(q);
            table = align_up(q.start + q.length, track);
        }
    }

    // Looking at the primaries is enough, as logical partitions lie inside the extended one. Empty
    // slots add 0.
    uint64_t last = 0;
    for (const placed& q : l.primaries) last = std::max(last, q.start + q.length);
    // The minimum of 1 gives a disk without partitions one whole cylinder instead of no sectors.
    if (!sized) l.disk_sectors = align_up(std::max<uint64_t>(last, 1), per_cylinder);
    if (last > l.disk_sectors) throw usage_error("the partitions reach past the end of the disk");
    // Also what makes the casts to 32 bits in entry_for lossless, since no partition reaches past
    // the disk.
    if (l.disk_sectors > 0xFFFFFFFFull) throw usage_error("disk too large for 32-bit sector numbers");
    return l;
}

// start is absolute. relative_to affects start_sector alone; the cylinder/head/sector fields are
// computed from the absolute position even in the logical partitions' tables.
partition_entry entry_for(const options& o, uint8_t type, bool boot, uint64_t start, uint64_t length,
                          uint64_t relative_to) {
    partition_entry e;
    e.boot = boot ? 0x80 : 0x00;
    e.type = type;
    e.start = chs_of_sector(start, o.heads, o.sectors);
    // The end address names the last sector itself, hence the - 1; length must not be 0, which
    // plan ensures.
    e.end = chs_of_sector(start + length - 1, o.heads, o.sectors);
    e.start_sector = static_cast<uint32_t>(start - relative_to);
    e.sector_count = static_cast<uint32_t>(length);
    return e;
}

// pwrite may write less than asked, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. The offset is passed each time, so the file position plays
// no part.
void write_at(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// Copies the file in pieces of up to 1 MiB to the start of the partition. What lies beyond the
// file's end keeps the zeros of the new image.
void fill_partition(int fd, const placed& q, const std::string& file) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + file + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(in, &st);
    // Tested again on the opened file, as it may have changed since fill_target looked at it; too
    // long a copy would run into the next partition.
    if (static_cast<uint64_t>(st.st_size) > q.length * SECTOR) {
        ::close(in);
        throw std::runtime_error(file + " (" + std::to_string(st.st_size) + " bytes) does not fit partition " +
                                 std::to_string(q.number) + " (" + std::to_string(q.length * SECTOR) + " bytes)");
    }
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t offset = q.start * SECTOR;
    for (;;) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(in);
            throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        // All-zero pieces stay holes in the sparse image.
        bool zero = true;
        // Stops at the first nonzero byte. Leaving a zero piece out gives the right contents
        // because the image was truncated and extended just before, so unwritten ranges read as
        // zeros.
        for (ssize_t k = 0; k < n && zero; ++k) zero = chunk[static_cast<size_t>(k)] == 0;
        if (!zero) write_at(fd, chunk.data(), static_cast<size_t>(n), offset);
        // Moves on for skipped pieces too; otherwise the data after a hole would land too early.
        offset += static_cast<uint64_t>(n);
    }
    ::close(in);
}

// The partition a --fill names, checked before the image is touched.
const placed& fill_target(const layout& l, const fill_spec& f) {
    // The extended partition is no target, because its first sector holds a table that the copy
    // would overwrite. The reference returned points into the layout, which must outlive it.
    const placed* target = nullptr;
    for (const placed& q : l.primaries)
        if (q.number == f.number && q.type != 0 && !is_extended_type(q.type)) target = &q;
    for (const placed& q : l.logicals)
        if (q.number == f.number) target = &q;
    if (!target) throw usage_error("--fill: no partition " + std::to_string(f.number) + " to fill");
    struct stat st {};
    if (::stat(f.file.c_str(), &st) != 0)
        throw std::runtime_error("cannot open " + f.file + ": " + std::strerror(errno));
    if (static_cast<uint64_t>(st.st_size) > target->length * SECTOR)
        throw std::runtime_error(f.file + " (" + std::to_string(st.st_size) + " bytes) does not fit partition " +
                                 std::to_string(target->number) + " (" +
                                 std::to_string(target->length * SECTOR) + " bytes)");
    return *target;
}

void make_disk(const options& o) {
    const layout l = plan(o);
    // Runs parallel to o.fills by index. The pointers stay valid because the layout is const and
    // lives until the end of the function.
    std::vector<const placed*> targets;
    for (const fill_spec& f : o.fills) targets.push_back(&fill_target(l, f));
    // From here on the old contents are gone, which is why plan and fill_target have run before.
    const int fd = ::open(o.image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot create " + o.image + ": " + std::strerror(errno));
    // Gives the file its full length without writing data, so the untouched parts read as zeros
    // and can stay holes.
    if (::ftruncate(fd, static_cast<off_t>(l.disk_sectors * SECTOR)) != 0)
        throw std::runtime_error(std::string("cannot size the image: ") + std::strerror(errno));

    std::vector<uint8_t> sector(SECTOR, 0);
    const placed* extended = nullptr;
    for (const placed& q : l.primaries) {
        if (q.type == 0) continue;
        // The master table counts starts from sector 0, so nothing is subtracted. q.number is the
        // slot, and skipped slots stay all zeros.
        set_table_entry(sector.data(), q.number, entry_for(o, q.type, q.boot, q.start, q.length, 0));
        if (is_extended_type(q.type)) extended = &q;
    }
    set_table_signature(sector.data());
    write_at(fd, sector.data(), sector.size(), 0);

    if (extended) {
        // Each logical partition has a table in the track before it: slot 1
        // the partition (start relative to that table), slot 2 the link to the
        // next table (start relative to the extended partition). An extended
        // partition without logical ones holds one empty table.
        if (l.logicals.empty()) {
            // The buffer still holds the master table and must be cleared, or its entries would be
            // repeated here.
            std::fill(sector.begin(), sector.end(), 0);
            set_table_signature(sector.data());
            write_at(fd, sector.data(), sector.size(), extended->start * SECTOR);
        }
        for (size_t i = 0; i < l.logicals.size(); ++i) {
            const placed& q = l.logicals[i];
            std::fill(sector.begin(), sector.end(), 0);
            set_table_entry(sector.data(), 1, entry_for(o, q.type, q.boot, q.start, q.length, q.table));
            if (i + 1 < l.logicals.size()) {
                const placed& n = l.logicals[i + 1];
                // The link covers the next table together with its partition, so its length runs
                // from n.table to the partition's end. With the extended partition at 41076, a
                // table at 61677 gives a relative start of 20601. The last table has no link,
                // which ends the chain.
                set_table_entry(sector.data(), 2,
                                entry_for(o, extended->type, false, n.table, n.start + n.length - n.table,
                                          extended->start));
            }
            set_table_signature(sector.data());
            write_at(fd, sector.data(), sector.size(), q.table * SECTOR);
        }
    }

    for (size_t i = 0; i < o.fills.size(); ++i) fill_partition(fd, *targets[i], o.fills[i].file);
    // Pokes come last so that they can change bytes of the tables and of the copied contents.
    for (const poke_spec& p : o.pokes) {
        if (p.offset + p.bytes.size() > l.disk_sectors * SECTOR) throw usage_error("--poke past the end of the disk");
        write_at(fd, p.bytes.data(), p.bytes.size(), p.offset);
    }
    // Both calls can report a write error that pwrite did not, so success is claimed only after
    // they pass.
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        throw std::runtime_error(std::string("cannot finish the image: ") + std::strerror(errno));

    const uint64_t per_cylinder = static_cast<uint64_t>(o.heads) * o.sectors;
    // The cylinder field ends at 1023. With the default geometry, 1024 cylinders are 1032192
    // sectors, or 504 MiB, and a larger disk brings the warning; the image is complete all the
    // same.
    if (l.disk_sectors / per_cylinder > 1024)
        std::fprintf(stderr,
                     "mkdisk: warning: the disk has %llu cylinders; only the first 1024 can be "
                     "reached by cylinder/head/sector\n",
                     static_cast<unsigned long long>(l.disk_sectors / per_cylinder));
    if (o.verbose) {
        std::printf("disk %llu sectors, %llu cylinders, %u heads, %u sectors\n",
                    static_cast<unsigned long long>(l.disk_sectors),
                    static_cast<unsigned long long>(l.disk_sectors / per_cylinder), o.heads, o.sectors);
        const auto show = [](const placed& q) {
            std::printf("partition %d type %02x start %llu sectors %llu%s\n", q.number, q.type,
                        static_cast<unsigned long long>(q.start), static_cast<unsigned long long>(q.length),
                        q.boot ? " boot" : "");
        };
        for (const placed& q : l.primaries)
            if (q.type != 0) show(q);
        if (extended && l.logicals.empty())
            std::printf("table %llu\n", static_cast<unsigned long long>(extended->start));
        for (const placed& q : l.logicals) {
            std::printf("table %llu\n", static_cast<unsigned long long>(q.table));
            show(q);
        }
    }
}

}  // namespace

// usage_error derives from std::runtime_error, so its handler must come first; after the general
// one it would not be reached, and bad options would exit with 1 instead of 2.
int main(int argc, char** argv) {
    try {
        make_disk(parse_options(argc, argv));
    } catch (const usage_error& e) {
        std::fprintf(stderr, "mkdisk: %s\n(mkdisk --help tells the usage)\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkdisk: %s\n", e.what());
        return 1;
    }
    return 0;
}
