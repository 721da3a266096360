// Texts between the program, which holds UTF-8 throughout, and a host whose
// calls take UTF-16 (Windows): plain code, so that any host can test it.
#pragma once

#include <string>

namespace xtls {

// The UTF-16 form of a UTF-8 text. A byte that does not begin or continue a
// valid sequence (a Linux name need not be UTF-8) becomes U+FFFD.
std::u16string utf16_of(const std::string& text);
// The UTF-8 form of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(const std::u16string& text);
// Whether text is valid UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF): only such a text has a UTF-16 form that gives it back.
bool valid_utf8(const std::string& text);

}  // namespace xtls
