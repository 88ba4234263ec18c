#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
inline std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits of s at pos into out and moves pos past them; false (pos
// unchanged) when there are fewer.
inline bool readDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += n;
  out = v;
  return true;
}

// A point in time: seconds since the epoch and nanoseconds within the second.
struct Time {
  std::int64_t seconds = 0;
  int nanos = 0;
  // RFC 3339 in local time, as an answer writes it and as a statement parameter.
  std::string format() const;
  // The server clock's current time.
  static Time now();
};

// Today in the server's local time as year, month and day joined by sep: "20240517" for "",
// "2024-05-17" for "-".
std::string localDate(std::string_view sep);

// Reads a date and time typed by a user, in local time unless it carries its own zone:
// RFC 3339, "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DDTHH:MM", "YYYY-MM-DD HH:MM:SS",
// "YYYY-MM-DD HH:MM" or "YYYY-MM-DD"; forms with seconds may carry a fraction.
std::expected<Time, std::string> parseTime(std::string_view text);

// Formats a point in time (seconds and microseconds since the epoch) as an answer timestamp:
// RFC 3339 in the process's local zone, the fraction without trailing zeros, "Z" at offset 0.
std::string formatTimestamp(std::int64_t seconds, int micros);

// Parses PostgreSQL's ISO output of a timestamptz ("2024-03-05 08:30:00.25+08") into seconds
// and microseconds since the epoch.
bool parseTimestamptz(std::string_view text, std::int64_t* seconds, int* micros);

}  // namespace base
