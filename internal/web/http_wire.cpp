// Beast's status table gives the reason phrases; nothing else here needs the HTTP library.
#include "web/http_wire.h"

#include <boost/beast/http/status.hpp>
#include <cstdio>

namespace web {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bytes outside A-Z come back unchanged, so the result does not depend on the process locale.
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// A small cursor over an HTTP-date.
struct DateReader {
  std::string_view s;
  std::size_t pos = 0;

  // Moves pos only on a match, so a caller can try one text after another from the same place.
  // Near the end of s, substr yields a shorter piece, which compares unequal.
  bool literal(std::string_view text) {
    if (s.substr(pos, text.size()) != text) return false;
    pos += text.size();
    return true;
  }
  // Stops after maxDigits even if more digits follow, and the literal expected next then fails:
  // with (2, 2), "123:" yields 12 and leaves "3:". out is written even when too few digits were
  // found.
  bool number(std::size_t minDigits, std::size_t maxDigits, int& out) {
    std::size_t n = 0;
    int v = 0;
    while (n < maxDigits && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos++] - '0');
      ++n;
    }
    out = v;
    return n >= minDigits;
  }
  bool month(int& out) {
    for (int i = 0; i < 12; ++i) {
      if (literal(kMonths[i])) {
        out = i;
        return true;
      }
    }
    return false;
  }
  bool dayName() {
    static constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
    // Long names go first: "Sun" would also match the start of "Sunday" and leave "day" unread.
    for (auto d : kLongDays) {
      if (literal(d)) return true;
    }
    for (auto d : kDays) {
      if (literal(d)) return true;
    }
    return false;
  }
  bool clock(struct tm& tm) {
    return number(2, 2, tm.tm_hour) && literal(":") && number(2, 2, tm.tm_min) && literal(":") &&
           number(2, 2, tm.tm_sec);
  }
  bool done() const { return pos == s.size(); }
};

}  // namespace

std::string_view trimOWS(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  // s holds a non-blank character here, so e is found and is at least b. For " a b\t", b is 1 and
  // e is 3, which keeps the 3 characters "a b".
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  namespace http = boost::beast::http;
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast answers an unregistered code with a placeholder in angle brackets, which must not reach
  // the status line.
  if (reason.empty() || reason.front() == '<') return "Unknown";
  return {reason.data(), reason.size()};
}

// Written by hand so the process locale cannot change the day and month names.
std::string httpDate(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[40];
  // tm_year counts from 1900 and tm_mon from 0, so 94 and 10 print as 1994 and Nov.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The cached text belongs to the calling thread, so it needs no lock. A later call on that thread
// in another second rewrites the text behind a reference returned earlier.
const std::string& httpDate() {
  thread_local std::string text;
  thread_local time_t formatted = -1;
  time_t now = ::time(nullptr);
  if (now != formatted) {
    text = httpDate(now);
    formatted = now;
  }
  return text;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break inside a value would start a header of the client's choosing.
  for (char ch : value) {
    if (ch != '\r' && ch != '\n') out.push_back(ch);
  }
  out.append("\r\n");
}

bool bodiless(int status) { return status == 204 || status == 304 || status < 200; }

std::string answerHead(const Context& c, unsigned version, bool keepAlive, std::int64_t length) {
  int status = c.status();
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
  appendHeader(out, "Date", httpDate());
  for (const auto& [name, value] : c.responseHeaders()) {
    // These fields are decided below from the arguments; passing the handler's own along could
    // give the client two conflicting values.
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") ||
        sameName(name, "Connection")) {
      continue;
    }
    appendHeader(out, name, value);
  }
  if (!bodiless(status)) {
    if (length >= 0) {
      appendHeader(out, "Content-Length", std::to_string(length));
    } else if (version >= 11) {
      appendHeader(out, "Transfer-Encoding", "chunked");
    }
  }
  // Connections persist by default in HTTP/1.1, so keep-alive is spelled out only for older
  // versions, while closing is announced to both.
  if (!keepAlive) {
    appendHeader(out, "Connection", "close");
  } else if (version < 11) {
    appendHeader(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  return out;
}

// Tries each form from the start of the text with a fresh reader. The attempts share tm, and a
// failed one may leave values in it; a form that matches has set the day, month, year and clock
// itself.
std::optional<time_t> parseHTTPDate(std::string_view text) {
  struct tm tm {};
  auto valid = [&]() -> std::optional<time_t> {
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
      return std::nullopt;
    }
    return ::timegm(&tm);
  };
  {
    DateReader r{text};
    int year = 0;
    if (r.dayName() && r.literal(", ") && r.number(2, 2, tm.tm_mday) && r.literal(" ") &&
        r.month(tm.tm_mon) && r.literal(" ") && r.number(4, 4, year) && r.literal(" ") &&
        r.clock(tm) && r.literal(" GMT") && r.done()) {
      tm.tm_year = year - 1900;
      return valid();
    }
  }
  {
    DateReader r{text};
    int year = 0;
    if (r.dayName() && r.literal(", ") && r.number(2, 2, tm.tm_mday) && r.literal("-") &&
        r.month(tm.tm_mon) && r.literal("-") && r.number(2, 2, year) && r.literal(" ") &&
        r.clock(tm) && r.literal(" GMT") && r.done()) {
      // RFC 9110: a two-digit year more than 50 years in the future is in the past century.
      tm.tm_year = year < 70 ? year + 100 : year;
      return valid();
    }
  }
  {
    DateReader r{text};
    int year = 0;
    if (r.dayName() && r.literal(" ") && r.month(tm.tm_mon) && r.literal(" ")) {
      // In "Nov 16" there is no second blank: the literal then fails without moving, so its result
      // can be ignored.
      r.literal(" ");  // a one-digit day is padded with a blank
      if (r.number(1, 2, tm.tm_mday) && r.literal(" ") && r.clock(tm) && r.literal(" ") &&
          r.number(4, 4, year) && r.done()) {
        tm.tm_year = year - 1900;
        return valid();
      }
    }
  }
  return std::nullopt;
}

}  // namespace web
