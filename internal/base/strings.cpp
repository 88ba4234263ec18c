/*
 * Measures the single white-space character at either end of a UTF-8 string, trying ASCII first,
 * then U+3000, then the table. Both functions keep no state and return a length in bytes, which
 * trimSpace cuts off before asking again until it gets 0.
 */
#include "base/strings.h"

#include <array>

namespace base {
namespace {

// The non-ASCII white-space characters, UTF-8 encoded.
constexpr std::array<std::string_view, 18> kUnicodeSpaces{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::size_t spaceAtFront(std::string_view s) {
  // front() needs a non-empty view, and this 0 ends trimSpace's loop on all-blank text.
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  if (s.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (auto sp : kUnicodeSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  if (s.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (auto sp : kUnicodeSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace base
