// Shell patterns: which names the last component of a path picks.
#include <gtest/gtest.h>

#include "dir/match_name.h"

namespace xtls {
namespace {

TEST(MatchName, PicksWhatTheShellPicks) {
    struct case_t {
        const char* pattern;
        const char* name;
        int result;  // 0: picked
    };
    const case_t cases[] = {
        // "*" takes any run, dots included, and nothing at all.
        {"*delete_me.txt", "снимок_001.txt", 1}, {"*delete_me.txt", "x_delete_me.txt", 0},
        {"*notes*", "notes.txt", 0},            {"*notes*", "ps.txt", 1},
        {"*otes.txt", "ps.txt", 1},             {"*otes.txt", "notes.txt", 0},
        {"*.gz", "a.tar.gz", 0},                {"*.c", "main.cc", 1},
        {"*.*", "README", 1},                   {"a*", "a", 0},
        {"*conf", "resolv.conf", 0},            {"*conf", "conf.d", 1},
        {"a*b*c", "abxbc", 0},                  {"a*b*c", "acb", 1},
        // "?" takes one character: a whole UTF-8 sequence in a UTF-8 name,
        // one byte in a name that is not UTF-8.
        {"a?c", "abc", 0},                      {"a?c", "ac", 1},
        {"???", "фото", 1},                     {"????", "фото", 0},
        {"?", "\xd1", 0},                       {"??", "\xff\xfe", 0},
        {"?", "\xd1\x84\xff", 1},               {"???", "\xd1\x84\xff", 0},
        // Bracket expressions: sets, ranges, negation, classes, "]" and "-".
        {"[a-c]x", "bx", 0},                    {"[a-c]x", "dx", 1},
        {"[!a-c]x", "dx", 0},                   {"[^a-c]x", "bx", 1},
        {"[]]", "]", 0},                        {"[!]]", "]", 1},
        {"[a-]", "-", 0},                       {"[ф-я]", "ц", 0},
        {"[[:digit:]]*", "7z", 0},              {"[[:upper:]]*", "abc", 1},
        {"[[:alpha:][:digit:]]", "_", 1},       {"[x", "[x", 0},   // no "]": plain
        {"[\\]]", "]", 0},                      {"[a-c", "b", 1},
        // Backslash makes the next character plain.
        {"a\\*b", "a*b", 0},                    {"a\\*b", "axb", 1},
        {"\\?", "?", 0},                        {"\\[x]", "[x]", 0},
        {"a\\b", "ab", 0},                      {"x\\", "x\\", 0},  // trailing: plain
        // A leading dot only by a leading plain "."; "." and ".." never.
        {"*", ".profile", 1},                   {".*", ".profile", 0},
        {"?profile", ".profile", 1},            {"[.]profile", ".profile", 1},
        {"\\.*", ".profile", 0},                {"*", ".", 1},
        {".*", "..", 1},                        {".?", "..", 1},
        {"*rofile", "p.rofile", 0},
        // Without wildcards: the name it spells, "." and ".." included.
        {"readme", "readme", 0},                {"Readme", "readme", 1},
        {".", ".", 0},                          {"..", "..", 0},
        {"", "", 0},                            {"abc", "abcd", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_name(c.pattern, c.name), c.result) << "'" << c.pattern << "' vs '" << c.name << "'";
    }
}

TEST(MatchName, WildcardsAndTheNameAPlainPatternSpells) {
    struct case_t {
        const char* pattern;
        bool wildcard;
        const char* literal;  // for a pattern without wildcards
    };
    const case_t cases[] = {
        {"a*", true, ""},      {"a?", true, ""},     {"[ab]", true, ""},
        {"a\\*", false, "a*"}, {"[x", false, "[x"},  {"a\\\\b", false, "a\\b"},
        {"x]", false, "x]"},   {"plain", false, "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pattern_has_wildcard(c.pattern), c.wildcard) << c.pattern;
        if (!c.wildcard) {
            EXPECT_EQ(pattern_literal(c.pattern), c.literal) << c.pattern;
        }
    }
}

}  // namespace
}  // namespace xtls
