// Shell patterns: how the last component of a path picks names in a
// directory, as a POSIX shell's globbing picks them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace xtls {

// 0 when name is picked by pattern, 1 when not (the sense of a string
// comparison). A pattern with wildcards: "*" takes any run of characters,
// dots included; "?" one character; "[a-z]", "[!x]", "[^x]" one character
// of (or not of) a set, with ranges and classes such as "[:digit:]"; a
// backslash makes the next character plain. Where both texts are valid
// UTF-8 a character is a whole UTF-8 sequence, elsewhere a byte. A name
// that begins with "." is picked only by a pattern that begins with a
// plain "."; "." and ".." are never picked. A pattern without wildcards
// picks exactly the name it spells (backslashes removed), "." and ".."
// included.
int match_name(std::string_view pattern, std::string_view name);

// A pattern read once, for a walk that tries it on many names.
class name_pattern {
public:
    explicit name_pattern(std::string_view pattern);
    ~name_pattern();
    name_pattern(name_pattern&&) noexcept;
    name_pattern& operator=(name_pattern&&) noexcept;
    // match_name(pattern, name) == 0.
    bool picks(std::string_view name) const;

private:
    struct parts;
    std::unique_ptr<parts> parts_;
};

// True when the pattern holds a wildcard: a "*" or "?" that no backslash
// makes plain, or a bracket expression.
bool pattern_has_wildcard(std::string_view pattern);

// The name that a pattern without wildcards spells: its backslashes taken
// away, each keeping the character behind it (a backslash at the end stays).
std::string pattern_literal(std::string_view pattern);

}  // namespace xtls
