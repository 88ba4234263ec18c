/*
 * Finds an HTTP header by name without regard to letter case and returns a copy of the first
 * match's value.
 */
#include <algorithm>
#include <cctype>

#include "engine/engine.h"

namespace engine {

std::optional<std::string> HttpHead::header(std::string_view name) const {
  auto sameLetters = [](std::string_view a, std::string_view b) {
    // Taking the letters as unsigned char matters: tolower is undefined for negative values other
    // than EOF.
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
  };
  for (const auto& [key, value] : headers)
    if (sameLetters(key, name)) return value;
  return std::nullopt;
}

}  // namespace engine
