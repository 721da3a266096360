/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. One strict decoder serves both
 * the conversion to UTF-16 and the validity check, so they agree on what is malformed. The
 * conversions never fail: what cannot be decoded becomes the replacement character and the walk
 * goes on. The validity check stops at the first bad byte instead.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace xtls {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The code point that starts at text[at], and how many bytes it takes;
// length 1 and no code point (false) for a byte that starts nothing valid.
bool decode_at(const std::string& text, size_t at, char32_t& point, size_t& length) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[at + k]); };
    const uint8_t lead = byte(0);
    // Stays 1 on every failing return, so a caller that replaces bad input steps over one byte and
    // tries again at the next.
    length = 1;
    if (lead < 0x80) {
        point = lead;
        return true;
    }
    size_t need = 0;
    // The smallest point that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, below 0x80, and is refused.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        need = 1, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 2, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 3, point = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    if (at + need >= text.size()) return false;  // cut short
    for (size_t k = 1; k <= need; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        point = (point << 6) | (byte(k) & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    length = need + 1;
    return true;
}

// Expects a point up to 0x10FFFF that is no surrogate, since it checks neither. U+00E9 becomes C3
// A9.
void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

}  // namespace

std::u16string utf16_of(const std::string& text) {
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        char32_t point = 0;
        size_t length = 0;
        // Overwrites whatever a failed decode left in point. A sequence cut short is replaced byte
        // by byte, so a final E2 82 gives two U+FFFD.
        if (!decode_at(text, at, point, length)) point = REPLACEMENT;
        if (point >= 0x10000) {
            // Leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, then D83D DE00.
            point -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (point >> 10));
            out += static_cast<char16_t>(0xDC00 | (point & 0x3FF));
        } else {
            out += static_cast<char16_t>(point);
        }
        at += length;
    }
    return out;
}

std::string utf8_of(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        char32_t point = text[at];
        if (point >= 0xD800 && point <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
            text[at + 1] <= 0xDFFF) {
            // The reverse of the split in utf16_of: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The low half is then skipped so that it is not taken for an unpaired one.
            point = 0x10000 + ((point - 0xD800) << 10) + (text[at + 1] - 0xDC00);
            ++at;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = REPLACEMENT;
        }
        append_utf8(out, point);
    }
    return out;
}

bool valid_utf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        char32_t point = 0;
        size_t length = 0;
        if (!decode_at(text, at, point, length)) return false;
        at += length;
    }
    return true;
}

}  // namespace xtls
