#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length of the UTF-8 character that s begins with when it is well formed as RFC 3629
// defines it, which is what PostgreSQL accepts (no overlong forms, no UTF-16 surrogates,
// nothing above U+10FFFF); 0 when s is empty or begins with a NUL byte or a malformed sequence.
std::size_t utf8Char(std::string_view s);

// True when s is well-formed UTF-8 without a NUL byte: text that PostgreSQL can store.
bool validText(std::string_view s);

// The last max bytes of text, fewer when that would begin inside a UTF-8 character: the cut
// never leaves half a character.
std::string utf8Tail(std::string_view text, std::size_t max);

}  // namespace base
