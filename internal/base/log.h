#pragma once

#include <string_view>

#include <fmt/format.h>

namespace base {

// Writes one process log line to standard error: local "YYYY/MM/DD HH:MM:SS", a blank, the text.
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
