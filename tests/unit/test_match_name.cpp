// The DOS-style wildcard comparison and the entry selection built on it.
#include <gtest/gtest.h>

#include "dir/search_dir.h"

namespace xtls {
namespace {

TEST(MatchName, WildcardRules) {
    struct case_t {
        const char* pattern;
        const char* name;
        int result;  // 0: match
    };
    const case_t cases[] = {
        {"readme", "readme", 0},   {"Readme", "readme", 1},  // case-sensitive
        {"abc", "abcd", 1},        {"abc", "ab", 1},         // the whole name is compared
        {"a?c", "abc", 0},         {"a?c", "ac", 1},         {"a?c", "a.c", 0},  // "?" takes a dot
        {"???", "ab", 1},          {"?", "", 1},
        {"*.c", "main.c", 0},      {"*.c", "main.cc", 1},    {"*.c", "a.b.c", 1},
        {"*.c", ".c", 0},          {"*.c", "main", 1},
        {"ab*xy.c", "ab.c", 0},    {"ab*xy.c", "abz.c", 0},  {"ab*xy.c", "ax.c", 1},
        {"*.*", "README", 1},      {"*.*", "a.b", 0},        {"*.*", "a.", 0},
        {"*.gz", "a.tar.gz", 1},   {"*.tar.gz", "a.tar.gz", 0},
        {"*", "anything.at.all", 0}, {"*", "", 0},           {"*", ".", 0},
        {"a*", "abc.d", 0},        {"a*", "b", 1},
        {"", "", 0},               {"", "a", 1},
        {"x.*", "x.", 0},          {"x.*", "x", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_name(c.pattern, c.name), c.result) << "'" << c.pattern << "' vs '" << c.name << "'";
    }
}

TEST(MatchName, WildcardsNeverTakeDotEntriesButLiteralsDo) {
    EXPECT_FALSE(entry_matches("*", "."));
    EXPECT_FALSE(entry_matches("*", ".."));
    EXPECT_FALSE(entry_matches("?", "."));
    EXPECT_FALSE(entry_matches("??", ".."));
    EXPECT_FALSE(entry_matches(".*", ".."));
    EXPECT_TRUE(entry_matches(".", "."));
    EXPECT_TRUE(entry_matches("..", ".."));
    EXPECT_TRUE(entry_matches("*", "file"));
    EXPECT_TRUE(entry_matches("?", "x"));
    EXPECT_TRUE(entry_matches(".*", ".profile"));
    EXPECT_FALSE(entry_matches("file", "File"));
}

}  // namespace
}  // namespace xtls
