/*
 * Turns text into points in time and back. parseTime trims its input and hands it to parseLayout
 * once per entry of kLayouts, taking the first that fits the text to its end. parseTimestamptz is
 * a separate one-pass reader that neither trims nor consults the layouts, and counts a missing
 * zone as UTC. Where an offset is known the seconds come from daysFromCivil; zoneless user input
 * goes through mktime and so depends on the process's time zone, as formatTimestamp and localDate
 * do.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <time.h>

#include <ctime>
#include <optional>

#include "base/strings.h"

namespace base {

namespace {

// Moves pos only on a match, so a caller can test for another character at the same place after a
// false.
bool lit(std::string_view s, std::size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month indexes the table, so it must already be within 1..12.
  return month == 2 && leap ? 29 : days[month - 1];
}

enum class Zone { kNone, kRequired };

struct Layout {
  char sep;      // between date and time; 0 for the date alone
  bool seconds;  // the time has seconds
  Zone zone;
};

// The accepted forms, in the order they are tried.
constexpr Layout kLayouts[] = {
    {'T', true, Zone::kRequired}, {'T', true, Zone::kNone},  {'T', false, Zone::kNone},
    {' ', true, Zone::kNone},     {' ', false, Zone::kNone}, {0, false, Zone::kNone},
};

std::optional<Time> parseLayout(std::string_view s, const Layout& l) {
  std::size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0, nanos = 0;
  if (!readDigits(s, pos, 4, y) || !lit(s, pos, '-') || !readDigits(s, pos, 2, mo) ||
      !lit(s, pos, '-') || !readDigits(s, pos, 2, d)) {
    return std::nullopt;
  }
  if (l.sep != 0) {
    if (!lit(s, pos, l.sep) || !readDigits(s, pos, 2, h) || !lit(s, pos, ':') ||
        !readDigits(s, pos, 2, mi)) {
      return std::nullopt;
    }
    if (l.seconds) {
      if (!lit(s, pos, ':') || !readDigits(s, pos, 2, sec)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Stopping at nine digits keeps nanos within an int; n still counts the rest so that a
          // longer fraction is refused below.
          if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0 || n > 9) return std::nullopt;
        // Scales to nanoseconds: ".25" leaves nanos 25 and n 2, and seven multiplications make
        // 250000000.
        for (; n < 9; ++n) nanos *= 10;
      }
    }
  }
  // Stays empty for a layout without a zone, which selects the mktime path below; an offset of 0
  // means UTC.
  std::optional<int> offset;
  if (l.zone == Zone::kRequired) {
    if (lit(s, pos, 'Z')) {
      offset = 0;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int sign = s[pos++] == '-' ? -1 : 1;
      int oh, om;
      if (!readDigits(s, pos, 2, oh) || !lit(s, pos, ':') || !readDigits(s, pos, 2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // Leftover text fails this layout, so "2024-05-17 08:30" is not cut down to a bare date.
  if (pos != s.size()) return std::nullopt;
  // The month is tested before daysIn uses it, and || stops at the first failure.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  Time t;
  t.nanos = nanos;
  if (offset) {
    // Local time minus offset is UTC: 08:30 at +08:00 has offset 28800 and becomes 00:30.
    t.seconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                h * 3600 + mi * 60 + sec - *offset;
    return t;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // Lets mktime decide whether daylight saving applies; the zero from the initialiser would
  // declare standard time, an hour off in summer.
  tm.tm_isdst = -1;
  t.seconds = ::mktime(&tm);
  return t;
}

}  // namespace

// The division drops anything finer than a microsecond.
std::string Time::format() const { return formatTimestamp(seconds, nanos / 1000); }

std::string localDate(std::string_view sep) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}{}{:02d}{}{:02d}", tm.tm_year + 1900, sep, tm.tm_mon + 1, sep,
                     tm.tm_mday);
}

Time Time::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int>(ts.tv_nsec)};
}

std::expected<Time, std::string> parseTime(std::string_view text) {
  auto s = base::trimSpace(text);
  if (s.empty()) return std::unexpected("时间为空");
  for (const auto& layout : kLayouts) {
    if (auto t = parseLayout(s, layout)) return *t;
  }
  return std::unexpected("时间格式不正确");
}

// The outputs are written only after the whole text has been read, so a false leaves both
// untouched.
bool parseTimestamptz(std::string_view s, std::int64_t* seconds, int* micros) {
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!readDigits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-') return false;
  if (!readDigits(s, pos, 2, mo) || pos >= s.size() || s[pos++] != '-') return false;
  if (!readDigits(s, pos, 2, d) || pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T'))
    return false;
  ++pos;
  if (!readDigits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':') return false;
  if (!readDigits(s, pos, 2, mi) || pos >= s.size() || s[pos++] != ':') return false;
  if (!readDigits(s, pos, 2, sec)) return false;
  int us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are dropped, not rounded: ".1234567" gives 123456.
      if (digits < 6) us = us * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    for (; digits < 6; ++digits) us *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!readDigits(s, pos, 2, oh)) return false;
    // Minutes and seconds of the offset are optional: "+08" gives 28800, "+05:30" gives 19800.
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!readDigits(s, pos, 2, om)) return false;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!readDigits(s, pos, 2, os)) return false;
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  }
  if (pos != s.size()) return false;
  *seconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
             h * 3600 + mi * 60 + sec - offset;
  *micros = us;
  return true;
}

std::string formatTimestamp(std::int64_t seconds, int micros) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[40];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros > 0) {
    // Padding keeps the leading zeros: 500 becomes "000500", then ".0005". A positive value has a
    // nonzero digit, which stops the trimming.
    auto frac = fmt::format("{:06d}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -12600 prints as
    // "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace base
