#include "dir/match_name.h"

#include <optional>
#include <utility>
#include <vector>

namespace xtls {

namespace {

// A text as characters: whole UTF-8 sequences (code points), or bytes.
using chars = std::vector<char32_t>;

// The code points of text, or nothing when it is not valid UTF-8 (an
// overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
std::optional<chars> utf8_code_points(std::string_view text) {
    chars out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length;
        char32_t c;
        char32_t least;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += length;
    }
    return out;
}

chars bytes_of(std::string_view text) {
    chars out;
    out.reserve(text.size());
    for (const char c : text) out.push_back(static_cast<unsigned char>(c));
    return out;
}

bool ascii_only(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The character classes of a bracket expression, over ASCII: a character
// beyond it belongs to none.
enum class char_class : uint8_t { alnum, alpha, blank, cntrl, digit, graph, lower, print, punct, space, upper, xdigit, none };

char_class class_named(const chars& p, size_t from, size_t to) {
    static constexpr std::pair<const char*, char_class> NAMES[] = {
        {"alnum", char_class::alnum}, {"alpha", char_class::alpha}, {"blank", char_class::blank},
        {"cntrl", char_class::cntrl}, {"digit", char_class::digit}, {"graph", char_class::graph},
        {"lower", char_class::lower}, {"print", char_class::print}, {"punct", char_class::punct},
        {"space", char_class::space}, {"upper", char_class::upper}, {"xdigit", char_class::xdigit}};
    for (const auto& [name, kind] : NAMES) {
        const std::string_view n(name);
        if (n.size() != to - from) continue;
        bool same = true;
        for (size_t k = 0; k < n.size() && same; ++k) same = p[from + k] == static_cast<unsigned char>(n[k]);
        if (same) return kind;
    }
    return char_class::none;  // an unknown class takes no character
}

bool in_class(char_class kind, char32_t c) {
    if (c >= 0x80) return false;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool print = c >= 0x20 && c < 0x7F;
    switch (kind) {
        case char_class::alnum: return upper || lower || digit;
        case char_class::alpha: return upper || lower;
        case char_class::blank: return c == ' ' || c == '\t';
        case char_class::cntrl: return c < 0x20 || c == 0x7F;
        case char_class::digit: return digit;
        case char_class::graph: return print && c != ' ';
        case char_class::lower: return lower;
        case char_class::print: return print;
        case char_class::punct: return print && c != ' ' && !upper && !lower && !digit;
        case char_class::space: return c == ' ' || (c >= '\t' && c <= '\r');
        case char_class::upper: return upper;
        case char_class::xdigit: return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        case char_class::none: return false;
    }
    return false;
}

// A bracket expression: one character of a set (or, negated, not of it).
struct char_set {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // single characters as ranges of one
    std::vector<char_class> classes;

    bool takes(char32_t c) const {
        bool found = false;
        for (const auto& [low, high] : ranges) found = found || (c >= low && c <= high);
        for (const char_class k : classes) found = found || in_class(k, c);
        return found != negated;
    }
};

// The bracket expression that opens at p[at] ("["), and the index behind
// its closing "]"; nothing when no "]" closes it (the "[" is then a plain
// character). A "]" first in the set (behind "!" or "^") is a member; a
// backslash makes the next character plain; "a-z" is a range, a "-" first
// or last a member.
std::optional<std::pair<char_set, size_t>> parse_bracket(const chars& p, size_t at) {
    char_set set;
    size_t j = at + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        set.negated = true;
        ++j;
    }
    const size_t first = j;
    while (j < p.size()) {
        if (p[j] == ']' && j != first) return std::pair{set, j + 1};
        if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
            size_t close = j + 2;
            while (close + 1 < p.size() && !(p[close] == ':' && p[close + 1] == ']')) ++close;
            if (close + 1 < p.size()) {
                set.classes.push_back(class_named(p, j + 2, close));
                j = close + 2;
                continue;
            }
        }
        const auto plain = [&](size_t& k) {
            if (p[k] == '\\' && k + 1 < p.size()) ++k;
            return p[k++];
        };
        const char32_t low = plain(j);
        char32_t high = low;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            ++j;
            high = plain(j);
        }
        set.ranges.emplace_back(low, high);
    }
    return std::nullopt;
}

// One step of a pattern.
struct token {
    enum kind_t : uint8_t { plain, any, star, set } kind;
    char32_t c = 0;        // plain
    size_t set_index = 0;  // set
};

struct compiled {
    std::vector<token> tokens;
    std::vector<char_set> sets;
    bool wildcard = false;
    bool leading_dot = false;  // the first step is a plain "."
};

compiled compile(const chars& p) {
    compiled out;
    for (size_t i = 0; i < p.size();) {
        const char32_t c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            out.tokens.push_back({token::plain, p[i + 1]});
            i += 2;
        } else if (c == '*') {
            // A run of stars is one star.
            if (out.tokens.empty() || out.tokens.back().kind != token::star) out.tokens.push_back({token::star});
            out.wildcard = true;
            ++i;
        } else if (c == '?') {
            out.tokens.push_back({token::any});
            out.wildcard = true;
            ++i;
        } else if (c == '[') {
            if (auto bracket = parse_bracket(p, i)) {
                out.tokens.push_back({token::set, 0, out.sets.size()});
                out.sets.push_back(std::move(bracket->first));
                out.wildcard = true;
                i = bracket->second;
            } else {
                out.tokens.push_back({token::plain, c});
                ++i;
            }
        } else {
            out.tokens.push_back({token::plain, c});
            ++i;
        }
    }
    out.leading_dot = !out.tokens.empty() && out.tokens[0].kind == token::plain && out.tokens[0].c == '.';
    return out;
}

bool takes(const compiled& pattern, const token& t, char32_t c) {
    switch (t.kind) {
        case token::plain: return t.c == c;
        case token::any: return true;
        case token::set: return pattern.sets[t.set_index].takes(c);
        case token::star: return false;
    }
    return false;
}

// Every step but "*" takes exactly one character, so one way back (to the
// last "*", taking one character more) finds a match when there is one.
template <typename Text>
bool glob(const compiled& pattern, const Text& name) {
    const std::vector<token>& t = pattern.tokens;
    size_t ti = 0, ni = 0;
    size_t star = t.size(), star_ni = 0;
    while (ni < name.size()) {
        if (ti < t.size() && t[ti].kind == token::star) {
            star = ti++;
            star_ni = ni;
        } else if (ti < t.size() && takes(pattern, t[ti], static_cast<char32_t>(name[ni]))) {
            ++ti;
            ++ni;
        } else if (star < t.size()) {
            ti = star + 1;
            ni = ++star_ni;
        } else {
            return false;
        }
    }
    while (ti < t.size() && t[ti].kind == token::star) ++ti;
    return ti == t.size();
}

}  // namespace

struct name_pattern::parts {
    std::string text;
    std::string literal;       // without wildcards: the name it spells
    compiled as_bytes;         // characters as bytes
    std::optional<compiled> as_code_points;  // where the pattern is UTF-8
};

name_pattern::name_pattern(std::string_view pattern) : parts_(std::make_unique<parts>()) {
    parts_->text = pattern;
    parts_->as_bytes = compile(bytes_of(pattern));
    if (!parts_->as_bytes.wildcard) {
        parts_->literal = pattern_literal(pattern);
    } else if (const std::optional<chars> p = utf8_code_points(pattern)) {
        parts_->as_code_points = compile(*p);
    }
}

name_pattern::~name_pattern() = default;
name_pattern::name_pattern(name_pattern&&) noexcept = default;
name_pattern& name_pattern::operator=(name_pattern&&) noexcept = default;

bool name_pattern::picks(std::string_view name) const {
    const parts& p = *parts_;
    if (!p.as_bytes.wildcard) return p.literal == name;
    if (name == "." || name == "..") return false;
    if (!name.empty() && name[0] == '.' && !p.as_bytes.leading_dot) return false;
    // An ASCII name is picked the same way character by character as byte
    // by byte; other names by characters where both texts are UTF-8.
    if (p.as_code_points && !ascii_only(name)) {
        if (const std::optional<chars> n = utf8_code_points(name)) return glob(*p.as_code_points, *n);
    }
    const std::basic_string_view<unsigned char> bytes(reinterpret_cast<const unsigned char*>(name.data()),
                                                       name.size());
    return glob(p.as_bytes, bytes);
}

int match_name(std::string_view pattern, std::string_view name) {
    return name_pattern(pattern).picks(name) ? 0 : 1;
}

bool pattern_has_wildcard(std::string_view pattern) { return compile(bytes_of(pattern)).wildcard; }

std::string pattern_literal(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out += pattern[i];
    }
    return out;
}

}  // namespace xtls
