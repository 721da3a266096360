/*
 * Converts access control lists between bytes or text and one common form, a vector of acl_entry,
 * so going from any form to another takes one decoder and then one encoder. The decoders refuse
 * the whole input by returning nullopt at the first thing they cannot accept, so a caller never
 * gets part of a list. The encoders cannot fail and write what they are given, in the order given,
 * without checking tags or permissions. No state is kept between calls. Neither direction sorts
 * entries, looks for duplicates or asks that the owner, group and other entries be present.
 */
#include "ext2/acl.h"

#include <charconv>

#include "disk/le_bytes.h"

namespace xtls {

namespace {

constexpr uint32_t DISK_VERSION = 1;
constexpr uint32_t HOST_VERSION = 2;
// Sizes in bytes: the header is the 32-bit version alone, a short entry is a 16-bit tag and 16-bit
// permissions, and a full one adds a 32-bit id.
constexpr size_t HEADER = 4;
constexpr size_t SHORT_ENTRY = 4;
constexpr size_t FULL_ENTRY = 8;

// Tags are compared as whole values, not tested as bits: 0x03 is refused although both of its bits
// are tags of their own.
bool known_tag(uint16_t tag) {
    return tag == ACL_USER_OBJ || tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP || tag == ACL_MASK ||
           tag == ACL_OTHER;
}
// Decides in all the conversions whether an entry's id means anything; in the disk form it also
// decides the entry's length, so reader and writer must both go by it.
bool named(uint16_t tag) { return tag == ACL_USER || tag == ACL_GROUP; }

struct tag_word {
    uint16_t tag;
    const char* word;
};
// "user" and "group" each stand for two tags; in the text only an empty or filled qualifier tells
// them apart.
constexpr tag_word TAG_WORDS[] = {{ACL_USER_OBJ, "user"}, {ACL_USER, "user"},   {ACL_GROUP_OBJ, "group"},
                                  {ACL_GROUP, "group"},   {ACL_MASK, "mask"}, {ACL_OTHER, "other"}};

}  // namespace

// Entry lengths vary, so the walk must read each tag to find the next entry. A value with just the
// header gives an empty list, not a failure.
std::optional<std::vector<acl_entry>> acl_from_disk(std::span<const uint8_t> value) {
    if (value.size() < HEADER || get_le32(value.data()) != DISK_VERSION) return std::nullopt;
    std::vector<acl_entry> acl;
    size_t at = HEADER;
    while (at < value.size()) {
        if (at + SHORT_ENTRY > value.size()) return std::nullopt;
        acl_entry e;
        e.tag = get_le16(value.data() + at);
        e.perm = get_le16(value.data() + at + 2);
        if (!known_tag(e.tag) || e.perm > 7) return std::nullopt;
        if (named(e.tag)) {
            // The first check covered only the tag and permissions; the id needs its own before it
            // is read.
            if (at + FULL_ENTRY > value.size()) return std::nullopt;
            e.id = get_le32(value.data() + at + 4);
            at += FULL_ENTRY;
        } else {
            at += SHORT_ENTRY;
        }
        acl.push_back(e);
    }
    return acl;
}

std::vector<uint8_t> acl_to_disk(const std::vector<acl_entry>& acl) {
    std::vector<uint8_t> out(HEADER);
    put_le32(out.data(), DISK_VERSION);
    for (const acl_entry& e : acl) {
        const size_t at = out.size();
        // The entry's offset is taken before the vector grows, and out.data() is asked for again
        // afterwards because resize may move the bytes. An owner, one named user, group, mask and
        // other take 4 + 4 + 8 + 4 + 4 + 4 = 28 bytes.
        out.resize(at + (named(e.tag) ? FULL_ENTRY : SHORT_ENTRY));
        put_le16(out.data() + at, e.tag);
        put_le16(out.data() + at + 2, e.perm);
        if (named(e.tag)) put_le32(out.data() + at + 4, e.id);
    }
    return out;
}

std::optional<std::vector<acl_entry>> acl_from_host(std::span<const uint8_t> value) {
    // The size is tested first so that the subtraction cannot wrap and the version's four bytes
    // exist. With the remainder zero, each step of the loop has a full entry: 44 bytes are (44 -
    // 4) / 8 = 5 entries.
    if (value.size() < HEADER || (value.size() - HEADER) % FULL_ENTRY != 0 || get_le32(value.data()) != HOST_VERSION)
        return std::nullopt;
    std::vector<acl_entry> acl;
    for (size_t at = HEADER; at < value.size(); at += FULL_ENTRY) {
        acl_entry e;
        e.tag = get_le16(value.data() + at);
        e.perm = get_le16(value.data() + at + 2);
        if (!known_tag(e.tag) || e.perm > 7) return std::nullopt;
        // The id stored with an unnamed entry is ignored, whatever it holds, so the list looks the
        // same as one decoded from the disk form.
        e.id = named(e.tag) ? get_le32(value.data() + at + 4) : 0xFFFFFFFF;
        acl.push_back(e);
    }
    return acl;
}

std::vector<uint8_t> acl_to_host(const std::vector<acl_entry>& acl) {
    std::vector<uint8_t> out(HEADER + FULL_ENTRY * acl.size());
    put_le32(out.data(), HOST_VERSION);
    size_t at = HEADER;
    for (const acl_entry& e : acl) {
        put_le16(out.data() + at, e.tag);
        put_le16(out.data() + at + 2, e.perm);
        put_le32(out.data() + at + 4, named(e.tag) ? e.id : 0xFFFFFFFF);
        at += FULL_ENTRY;
    }
    return out;
}

std::string acl_to_text(const std::vector<acl_entry>& acl) {
    std::string text;
    for (const acl_entry& e : acl) {
        if (!text.empty()) text += ',';
        for (const tag_word& w : TAG_WORDS) {
            if (w.tag == e.tag) {
                text += w.word;
                break;
            }
        }
        text += ':';
        // Ids are written as numbers, so acl_from_text can take them back without a name lookup.
        if (named(e.tag)) text += std::to_string(e.id);
        text += ':';
        text += (e.perm & 4) ? 'r' : '-';
        text += (e.perm & 2) ? 'w' : '-';
        text += (e.perm & 1) ? 'x' : '-';
    }
    return text;
}

// Entries "tag:qualifier:perm" separated by commas (or line feeds); the
// tag may be abbreviated to its first letter; a fourth field (the id some
// writers add after a name) gives the id. A name without one is given its
// number by id_of_name, when there is one; else it refuses the text.
std::optional<std::vector<acl_entry>> acl_from_text(const std::string& text, const acl_name_lookup& id_of_name) {
    std::vector<acl_entry> acl;
    size_t start = 0;
    // The end of the text counts as a separator: the last item sets start to size + 1, which ends
    // the loop. Empty items are skipped, so a trailing comma does no harm and an empty text gives
    // an empty list.
    while (start <= text.size()) {
        size_t end = text.find_first_of(",\n", start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        // The item is cut at '#' before trailing blanks are dropped, so "user::rw- # note" becomes
        // "user::rw-". Leading blanks stay and make the tag unknown.
        if (const size_t hash = item.find('#'); hash != std::string::npos) item.resize(hash);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        if (item.empty()) continue;
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            const size_t colon = item.find(':', from);
            fields.push_back(item.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        if (fields.size() < 3 || fields.size() > 4) return std::nullopt;
        const std::string& word = fields[0];
        const std::string& qualifier = fields[1];
        acl_entry e;
        // Takes the full word or exactly its first letter: "u" and "user" match, "us" does not.
        const auto is = [&](const char* full) { return word == full || (word.size() == 1 && word[0] == full[0]); };
        if (is("user")) {
            e.tag = qualifier.empty() ? ACL_USER_OBJ : ACL_USER;
        } else if (is("group")) {
            e.tag = qualifier.empty() ? ACL_GROUP_OBJ : ACL_GROUP;
        } else if (is("mask")) {
            e.tag = ACL_MASK;
        } else if (is("other")) {
            e.tag = ACL_OTHER;
        } else {
            return std::nullopt;
        }
        if (named(e.tag)) {
            // In "user:build:rw-:1000" the id is 1000 and the name is not looked up; with three
            // fields the qualifier itself is tried as a number first, so a name made of digits
            // alone is taken as an id.
            const std::string& number = fields.size() == 4 ? fields[3] : qualifier;
            const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), e.id);
            // The whole field must be a decimal number that fits 32 bits. For "12ab" from_chars
            // stops early with 12 already in e.id, so the entry is usable only if the lookup then
            // replaces it.
            if (ec != std::errc() || ptr != number.data() + number.size() || number.empty()) {
                const std::optional<uint32_t> id =
                    fields.size() == 3 && id_of_name ? id_of_name(qualifier, e.tag == ACL_GROUP) : std::nullopt;
                if (!id) return std::nullopt;
                e.id = *id;
            }
        } else if (!qualifier.empty()) {
            return std::nullopt;
        }
        const std::string& perm = fields[2];
        // Letters count wherever they stand and '-' adds nothing: "r-x" gives 4 + 1 = 5, as does
        // "xr", and an empty field gives 0.
        for (const char c : perm) {
            if (c == 'r') e.perm |= 4;
            else if (c == 'w') e.perm |= 2;
            else if (c == 'x') e.perm |= 1;
            else if (c != '-') return std::nullopt;
        }
        acl.push_back(e);
    }
    return acl;
}

}  // namespace xtls
