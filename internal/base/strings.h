#pragma once

#include <string>
#include <string_view>

namespace base {

// The length of the white-space character (ASCII or Unicode, in UTF-8) that s begins with
// (forward) or ends with (backward); 0 when there is none.
std::size_t spaceAtFront(std::string_view s);
std::size_t spaceAtBack(std::string_view s);

// s without leading and trailing white space, Unicode spaces such as U+3000 included.
inline std::string trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace base
