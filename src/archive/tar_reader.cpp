/*
 * Decodes a tar stream, taken from a read callback, into archive_member values and hands file
 * contents to a sink. next() gathers extended headers until it meets a member's own header, merges
 * the two, and leaves in stored_left_, runs_ and sparse_map_in_data_ what read_data() needs.
 * read_data() uses these up and stops at the following header; next() calls it itself when data
 * was left unread. The stream only moves forward, so each step has to consume exactly the bytes of
 * its part, padding included. Failures leave their reason in why_.
 */
#include "archive/tar_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace xtls {

namespace {

// Also the most bytes the sink gets in one call.
constexpr size_t PIECE = 64 * 1024;

bool all_zero(const std::vector<uint8_t>& record) {
    return std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; });
}

// Stops at the first NUL or at the full width, since a name that fills its field has no NUL.
std::string text_field(const uint8_t* h, size_t offset, size_t width) {
    const uint8_t* start = h + offset;
    const uint8_t* end = std::find(start, start + width, uint8_t{0});
    return std::string(start, end);
}

// An octal field (spaces and NULs around it), or base-256 when its first
// byte has the high bit set (GNU tar's form for values beyond octal's reach).
bool number_field(const uint8_t* h, size_t offset, size_t width, uint64_t& value) {
    const uint8_t* p = h + offset;
    value = 0;
    // Bit 7 marks base-256, bit 6 a negative number, and the six bits below are the top of the
    // value.
    if (p[0] & 0x80) {
        if (p[0] & 0x40) return false;  // negative
        value = p[0] & 0x3F;
        for (size_t k = 1; k < width; ++k) {
            // The next shift would push these top bits out of 64, so the number is refused, not
            // cut.
            if (value >> 56) return false;
            value = value << 8 | p[k];
        }
        return true;
    }
    size_t k = 0;
    while (k < width && (p[k] == ' ' || p[k] == 0)) ++k;
    // A blank field has no digits and reads as 0. Twelve octal digits are 36 bits, so the fields
    // read here cannot overflow.
    for (; k < width && p[k] >= '0' && p[k] <= '7'; ++k) value = value << 3 | static_cast<uint64_t>(p[k] - '0');
    // After the digits only spaces and NULs may follow: "12 34" or "128" is refused.
    for (; k < width; ++k) {
        if (p[k] != ' ' && p[k] != 0) return false;
    }
    return true;
}

// Sums the header as its writer did, with the eight checksum bytes taken as spaces. Both sums
// agree while every byte is below 128; a name with higher bytes is where they differ, and either
// is accepted.
bool checksum_ok(const uint8_t* h) {
    uint64_t stored = 0;
    if (!number_field(h, 148, 8, stored)) return false;
    uint32_t sum = 0;
    int32_t signed_sum = 0;  // some old writers summed signed bytes
    for (size_t k = 0; k < TAR_RECORD; ++k) {
        const uint8_t b = (k >= 148 && k < 156) ? ' ' : h[k];
        sum += b;
        signed_sum += static_cast<int8_t>(b);
    }
    return stored == sum || static_cast<int64_t>(stored) == signed_sum;
}

// The whole text has to be one number. from_chars takes no sign or leading space for an unsigned
// value and reports overflow; the pointer test refuses a tail as in "12a".
bool decimal(const std::string& text, uint64_t& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// A pax time: seconds, possibly negative, with an optional fraction.
bool pax_time_value(const std::string& text, host_time& t) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string body = negative ? text.substr(1) : text;
    const size_t dot = body.find('.');
    uint64_t seconds = 0;
    if (!decimal(body.substr(0, dot), seconds)) return false;
    uint32_t nanoseconds = 0;
    if (dot != std::string::npos) {
        // At most nine digits count and later ones are dropped. Short fractions are filled on the
        // right, so "1.5" gives 500000000.
        std::string fraction = body.substr(dot + 1, 9);
        if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        fraction.append(9 - fraction.size(), '0');
        nanoseconds = static_cast<uint32_t>(std::stoul(fraction));
    }
    t.seconds = static_cast<int64_t>(seconds);
    t.nanoseconds = nanoseconds;
    // Nanoseconds count upward from the second, also before 1970: "-1.25" is read as 1 and
    // 250000000 and becomes -2 and 750000000, the inverse of pax_time.
    if (negative) {
        t.seconds = -t.seconds;
        if (nanoseconds != 0) {
            t.seconds -= 1;
            t.nanoseconds = 1000000000u - nanoseconds;
        }
    }
    return true;
}

}  // namespace

// Returns false so that bool methods can end with "return fail(...)"; next() calls it and returns
// status::damaged separately.
bool tar_reader::fail(const std::string& reason) {
    why_ = reason;
    return false;
}

// The source may return fewer bytes than asked for, hence the loop. An end of input is an error
// here; next() makes the first read of a header itself to tell a plain end from a truncated one.
bool tar_reader::read_exact(uint8_t* buffer, size_t length) {
    while (length > 0) {
        const long n = read_(buffer, length);
        if (n < 0) return fail("the archive could not be read");
        if (n == 0) return fail("the archive ends inside a member (truncated)");
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool tar_reader::read_record(std::vector<uint8_t>& record) {
    record.assign(TAR_RECORD, 0);
    return read_exact(record.data(), TAR_RECORD);
}

bool tar_reader::read_block_text(uint64_t size, std::string& text) {
    // The size comes from the archive, so it is limited to 64 MiB before memory is reserved for
    // it.
    if (size > (64u << 20)) return fail("an extended header is too large");
    // The padding is read along with the text, though not returned, to leave the stream at a
    // record boundary.
    std::vector<uint8_t> bytes(static_cast<size_t>(size + tar_padding(size)));
    if (!read_exact(bytes.data(), bytes.size())) return false;
    text.assign(bytes.begin(), bytes.begin() + static_cast<long>(size));
    return true;
}

// "LEN key=value\n" records, each checked against its length.
bool tar_reader::apply_pax(const std::string& records, std::map<std::string, std::string>& into) {
    size_t at = 0;
    while (at < records.size()) {
        if (records[at] == '\0') break;  // padding some writers leave
        const size_t space = records.find(' ', at);
        uint64_t length = 0;
        if (space == std::string::npos || !decimal(records.substr(at, space - at), length) || length == 0 ||
            at + length > records.size() || records[at + length - 1] != '\n')
            return fail("an extended header record is damaged");
        // Cuts off the length and the newline: for "11 path=ab\n" the space is at 2 and seven
        // characters from 3 remain, "path=ab".
        const std::string record = records.substr(space + 1, at + length - 1 - (space + 1));
        const size_t equals = record.find('=');
        if (equals == std::string::npos) return fail("an extended header record is damaged");
        // Splits at the first "=", so a value may contain more of them. A key that comes again
        // replaces the earlier value.
        into[record.substr(0, equals)] = record.substr(equals + 1);
        at += length;
    }
    return true;
}

tar_reader::status tar_reader::next(archive_member& member) {
    // What a member before left unread.
    if (stored_left_ > 0 || consumed_ > 0) {
        // A sink that accepts everything makes read_data run through the data and padding, which
        // brings the stream to the next header.
        if (!read_data([](uint64_t, const uint8_t*, size_t) { return true; })) return status::damaged;
    }
    // Starts from the global records, and the member's own extended header then overwrites them in
    // this copy. Being local, it lets no member's own records reach the next.
    std::map<std::string, std::string> pax = global_;
    std::string long_name, long_link;
    std::vector<uint8_t> h;
    for (;;) {
        h.assign(TAR_RECORD, 0);
        // Zero bytes at this point fall between members and so mean the end; a partial header is
        // completed by read_exact.
        const long first = read_(h.data(), TAR_RECORD);
        if (first == 0) return status::end;  // no end records: taken as the end
        if (first < 0) {
            fail("the archive could not be read");
            return status::damaged;
        }
        if (static_cast<size_t>(first) < TAR_RECORD && !read_exact(h.data() + first, TAR_RECORD - static_cast<size_t>(first)))
            return status::damaged;
        // One zero record is enough to end the archive; a second is not looked for.
        if (all_zero(h)) return status::end;
        if (!checksum_ok(h.data())) {
            fail("a header's checksum does not match (damaged, or not a tar archive)");
            return status::damaged;
        }
        uint64_t size = 0;
        if (!number_field(h.data(), 124, 12, size)) {
            fail("a header's size is damaged");
            return status::damaged;
        }
        const char type = static_cast<char>(h[156]);
        // These types describe the member that follows, so their text is stored and the loop reads
        // another header.
        if (type == TAR_PAX_EXTENDED || type == TAR_PAX_GLOBAL || type == TAR_GNU_LONG_NAME || type == TAR_GNU_LONG_LINK) {
            std::string text;
            if (!read_block_text(size, text)) return status::damaged;
            if (type == TAR_PAX_EXTENDED && !apply_pax(text, pax)) return status::damaged;
            if (type == TAR_PAX_GLOBAL) {
                // Global records are kept in global_ as well, so they apply to later members too.
                if (!apply_pax(text, global_)) return status::damaged;
                for (const auto& [key, value] : global_) pax.try_emplace(key, value);
            }
            // The text may carry a closing NUL, which must not become part of the name.
            if (type == TAR_GNU_LONG_NAME) long_name = text.substr(0, text.find('\0'));
            if (type == TAR_GNU_LONG_LINK) long_link = text.substr(0, text.find('\0'));
            continue;
        }

        member = archive_member{};
        // Only the POSIX layout has a name prefix at 345. GNU's own magic differs, and its headers
        // use that area for other fields.
        const bool posix = std::memcmp(h.data() + 257, "ustar\0", 6) == 0;
        std::string name = text_field(h.data(), 0, 100);
        if (posix) {
            const std::string prefix = text_field(h.data(), 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        // Names are settled by rank: the header field, then a GNU long name, then a pax "path",
        // and for sparse members GNU.sparse.name last.
        if (!long_name.empty()) name = long_name;
        member.link_target = long_link.empty() ? text_field(h.data(), 157, 100) : long_link;
        uint64_t mode = 0, uid = 0, gid = 0, mtime = 0, major = 0, minor = 0;
        if (!number_field(h.data(), 100, 8, mode) || !number_field(h.data(), 108, 8, uid) ||
            !number_field(h.data(), 116, 8, gid) || !number_field(h.data(), 136, 12, mtime)) {
            fail("a header's numbers are damaged");
            return status::damaged;
        }
        // Unlike the four numbers above, a device number that does not parse does not refuse the
        // member.
        number_field(h.data(), 329, 8, major);
        number_field(h.data(), 337, 8, minor);
        member.mode = static_cast<uint32_t>(mode & 07777);
        member.uid = static_cast<uint32_t>(uid);
        member.gid = static_cast<uint32_t>(gid);
        member.mtime = {static_cast<int64_t>(mtime), 0};
        member.major = static_cast<uint32_t>(major);
        member.minor = static_cast<uint32_t>(minor);
        switch (type) {
            // Old archives write a NUL type for regular files, and '7' is a contiguous file,
            // treated as an ordinary one.
            case '\0':
            case '0':
            case '7':
            case TAR_GNU_SPARSE:
                member.type = TAR_REGULAR;
                break;
            case TAR_HARD_LINK:
            case TAR_SYMLINK:
            case TAR_CHAR_DEVICE:
            case TAR_BLOCK_DEVICE:
            case TAR_DIRECTORY:
            case TAR_FIFO:
                member.type = type;
                break;
            default: {
                std::string text;
                // Reads past the unknown member's data before refusing it, by the size in its
                // header field.
                if (!read_block_text(size, text)) return status::damaged;
                fail(std::string("a member of a kind not known (type '") + type + "')");
                return status::damaged;
            }
        }
        // Old archives mark directories by a trailing "/" only.
        if (member.type == TAR_REGULAR && !name.empty() && name.back() == '/') member.type = TAR_DIRECTORY;

        // The extended header's records take precedence over the fields.
        bool ok = true;
        uint64_t value = 0;
        // Returns whether the key exists; a value that is not decimal clears ok instead. What out
        // then holds does not matter, as the member is refused below once ok is false.
        const auto number = [&](const char* key, uint64_t& out) {
            const auto it = pax.find(key);
            if (it == pax.end()) return false;
            if (!decimal(it->second, value)) ok = false;
            out = value;
            return true;
        };
        if (const auto it = pax.find("path"); it != pax.end()) name = it->second;
        if (const auto it = pax.find("linkpath"); it != pax.end()) member.link_target = it->second;
        // This is the count of bytes stored in the archive, which for a sparse member differs from
        // the file's size.
        number("size", size);
        if (uint64_t u = 0; number("uid", u)) member.uid = static_cast<uint32_t>(u);
        if (uint64_t g = 0; number("gid", g)) member.gid = static_cast<uint32_t>(g);
        if (uint64_t d = 0; number("SCHILY.devmajor", d)) member.major = static_cast<uint32_t>(d);
        if (uint64_t d = 0; number("SCHILY.devminor", d)) member.minor = static_cast<uint32_t>(d);
        if (const auto it = pax.find("mtime"); it != pax.end()) ok = ok && pax_time_value(it->second, member.mtime);
        if (const auto it = pax.find("atime"); it != pax.end())
            ok = ok && (member.has_atime = pax_time_value(it->second, member.atime));
        if (const auto it = pax.find("ctime"); it != pax.end())
            ok = ok && (member.has_ctime = pax_time_value(it->second, member.ctime));
        if (const auto it = pax.find("SCHILY.acl.access"); it != pax.end()) member.acl_access = it->second;
        if (const auto it = pax.find("SCHILY.acl.default"); it != pax.end()) member.acl_default = it->second;
        const std::string xattr_key = "SCHILY.xattr.";
        // The map is sorted, so all keys with this prefix stand together from lower_bound on.
        for (auto it = pax.lower_bound(xattr_key); it != pax.end() && it->first.starts_with(xattr_key); ++it)
            member.xattrs.push_back({it->first.substr(xattr_key.size()), {it->second.begin(), it->second.end()}});

        // Sparse members.
        runs_.clear();
        sparse_map_in_data_ = false;
        member.size = size;
        if (type == TAR_GNU_SPARSE) {
            uint64_t realsize = 0;
            ok = ok && number_field(h.data(), 483, 12, realsize);
            bool extended = h[482] != 0;
            // Entries are 24 bytes, a 12-byte offset and a 12-byte length; one that starts with a
            // NUL ends the list.
            const auto take = [&](const uint8_t* at, size_t count) {
                for (size_t k = 0; k < count; ++k) {
                    uint64_t offset = 0, length = 0;
                    if (at[24 * k] == 0) break;
                    ok = ok && number_field(at, 24 * k, 12, offset) && number_field(at, 24 * k + 12, 12, length);
                    runs_.push_back({offset, length});
                }
            };
            take(h.data() + 386, 4);
            // Continuation records hold 21 entries (21 * 24 = 504 bytes) and at 504 a flag for yet
            // another. They are not part of the member's size, so they are read here, before
            // stored_left_ is set.
            while (ok && extended) {
                std::vector<uint8_t> more;
                if (!read_record(more)) return status::damaged;
                take(more.data(), 21);
                extended = more[504] != 0;
            }
            member.size = realsize;
            member.sparse = true;
        } else if (pax.count("GNU.sparse.major") && pax["GNU.sparse.major"] == "1") {
            // The map lies in the data, which next() does not read. For this form member.runs
            // therefore stays empty, and read_data fills runs_ later.
            sparse_map_in_data_ = true;
            member.sparse = true;
            ok = ok && number("GNU.sparse.realsize", member.size);
        } else if (const auto it = pax.find("GNU.sparse.map"); it != pax.end()) {
            std::vector<uint64_t> numbers;
            size_t from = 0;
            // "0,512,4096,100" gives the runs {0, 512} and {4096, 100}. The "<=" lets an empty
            // piece after a last comma be seen and refused; an odd count is refused as well.
            while (ok && from <= it->second.size()) {
                size_t comma = it->second.find(',', from);
                if (comma == std::string::npos) comma = it->second.size();
                uint64_t n = 0;
                ok = decimal(it->second.substr(from, comma - from), n);
                numbers.push_back(n);
                from = comma + 1;
            }
            ok = ok && numbers.size() % 2 == 0;
            for (size_t k = 0; ok && k < numbers.size(); k += 2) runs_.push_back({numbers[k], numbers[k + 1]});
            member.sparse = true;
            if (!number("GNU.sparse.realsize", member.size)) number("GNU.sparse.size", member.size);
        }
        if (member.sparse) {
            // Puts back the real name in place of the one the member was stored under.
            if (const auto it = pax.find("GNU.sparse.name"); it != pax.end()) name = it->second;
        }
        // Problems noted in ok since the records were first looked at all end here, before any
        // state for read_data is set.
        if (!ok) {
            fail("an extended header record is damaged");
            return status::damaged;
        }
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        member.path = name;
        member.runs = runs_;
        // Set for other types too, so that read_data can pass over whatever they carry.
        stored_left_ = size;
        consumed_ = 0;
        // Only regular files carry data; what others carry is passed over.
        if (member.type != TAR_REGULAR) member.size = 0;
        // A plain file becomes a single run from 0, so read_data needs no case of its own for it.
        if (member.type == TAR_REGULAR && !member.sparse) runs_ = {{0, member.size}};
        return status::member;
    }
}

bool tar_reader::read_data(const sink& take) {
    // Taken before anything is read: the padding depends on the full stored size, and stored_left_
    // shrinks below.
    const uint64_t stored = stored_left_ + consumed_;
    std::vector<uint8_t> buffer(PIECE);
    // The map of a sparse member of the 1.0 form: decimal lines at the
    // start of its data, in whole records.
    if (sparse_map_in_data_) {
        // Cleared first, so the map is decoded only once for each member.
        sparse_map_in_data_ = false;
        std::string text;
        std::vector<uint64_t> numbers;
        uint64_t count = 0;
        bool have_count = false;
        size_t line_start = 0;
        // Takes one record at a time, as the map's length is known only once its count is read.
        // The map "2\n0\n4096\n10000\n0\n" gives count 2 and four numbers, so the runs {0, 4096}
        // and {10000, 0}.
        while (!have_count || numbers.size() < 2 * count) {
            if (stored_left_ < TAR_RECORD) return fail("a sparse member's map is damaged");
            std::vector<uint8_t> record;
            if (!read_record(record)) return false;
            // Map records are part of the member's stored size and have to be counted off like
            // file data.
            stored_left_ -= TAR_RECORD;
            consumed_ += TAR_RECORD;
            text.append(record.begin(), record.end());
            // line_start stays at an unfinished line, so a number split across two records is
            // decoded whole after the next one is added.
            for (size_t nl; (nl = text.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
                uint64_t n = 0;
                if (!decimal(text.substr(line_start, nl - line_start), n)) return fail("a sparse member's map is damaged");
                if (!have_count) {
                    // Limits the map to 1048576 runs before any of them are collected.
                    if (n > (1u << 20)) return fail("a sparse member's map is damaged");
                    count = n;
                    have_count = true;
                } else {
                    numbers.push_back(n);
                }
                // The rest of this record is padding and must not be read as numbers.
                if (have_count && numbers.size() == 2 * count) break;
            }
        }
        runs_.clear();
        for (size_t k = 0; k < numbers.size(); k += 2) runs_.push_back({numbers[k], numbers[k + 1]});
    }
    bool wanted = true;
    // The runs' bytes lie one after another in the archive; the offset only tells the sink where
    // they belong. An empty run reads nothing and never reaches the sink, so a hole at the end
    // shows only in member.size.
    for (const data_run& r : runs_) {
        uint64_t left = r.length;
        uint64_t offset = r.offset;
        while (left > 0) {
            // The map promises more bytes than the member stores; reading on would take the next
            // header for data.
            if (stored_left_ == 0) return fail("a member's data is shorter than its map");
            const size_t n = static_cast<size_t>(std::min<uint64_t>({left, buffer.size(), stored_left_}));
            if (!read_exact(buffer.data(), n)) return false;
            stored_left_ -= n;
            consumed_ += n;
            // Once the sink returns false it is not called again, but reading goes on so that the
            // stream still ends up at the next header.
            if (wanted && !take(offset, buffer.data(), n)) wanted = false;
            offset += n;
            left -= n;
        }
    }
    runs_.clear();
    // Whatever is left of the stored bytes, and the padding.
    uint64_t rest = stored_left_ + tar_padding(stored);
    while (rest > 0) {
        // Goes through the buffer in pieces, since data that no run covers can be of any length.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rest, buffer.size()));
        if (!read_exact(buffer.data(), n)) return false;
        rest -= n;
    }
    // Both at zero tell next() that nothing is left to pass over.
    stored_left_ = 0;
    consumed_ = 0;
    // False here means that the sink stopped. why_ is not set in that case, so a caller has to
    // remember its own stop to tell it from damage.
    return wanted;
}

}  // namespace xtls
