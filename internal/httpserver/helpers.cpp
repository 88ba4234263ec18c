/*
 * Gives request handlers their shared steps: checking and reading input, turning query results
 * into JSON answers, and reporting failures. Input helpers follow two styles. idParam, queryID and
 * checkQuery send the 400 answer themselves, so their caller must not answer again, while
 * parseTime, readJSON and the JSONBody getters only report failure and leave the answer to the
 * caller. List answers run from answerList through rowsJSON, which consumes the result columns
 * strictly from left to right. Nothing here keeps mutable state between calls; everything works on
 * the context, pool or body passed in.
 */
#include "httpserver/helpers.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "base/civil.h"
#include "base/strings.h"

namespace httpserver {

// Control comes back to the caller as usual: abort() ends the chain, not the C++ function that
// called fail, so that function must still return by itself.
void fail(web::Context& c, int status, std::string_view message) {
  c.json(status, {{"error", message}});
  c.abort();
}

void failRead(web::Context& c, const db::Error& e, std::string_view missing,
              std::string_view readFailed) {
  if (db::notFound(e)) {
    fail(c, 404, missing);
    return;
  }
  fail(c, 500, readFailed);
}

void failWrite(web::Context& c, const db::Error& e, std::string_view refused,
               std::string_view failed) {
  if (db::refused(e)) {
    fail(c, 400, refused);
    return;
  }
  fail(c, 500, failed);
}

std::string fmtLabLabel(std::string_view cabinet, std::string_view layer, std::string_view cell) {
  if (cabinet.empty()) return {};
  return fmt::format("{}柜 {}层 {}格", cabinet, layer, cell);
}

namespace {

// The value of one column kind at (row, col), and how many columns it took.
std::pair<web::JSON, int> cell(const db::Rows& r, int row, int col, Col kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new Col kind that has no case here. The int in each result must equal the number of columns
  // read, because rowsJSON advances by it.
  switch (kind) {
    case Col::Text:
      return {r.text(row, col), 1};
    case Col::Int:
      return {r.int64(row, col), 1};
    case Col::OptInt: {
      auto v = r.optInt64(row, col);
      return {v ? web::JSON(*v) : web::JSON(nullptr), 1};
    }
    case Col::Bool:
      return {r.boolean(row, col), 1};
    case Col::Number:
      return {r.number(row, col), 1};
    case Col::Timestamp:
      return {r.timestamp(row, col), 1};
    case Col::OptText:
      return {r.optText(row, col), 1};
    case Col::Label:
      // A NULL cabinet reads as "" and so gives an empty label, but the width stays 3, which keeps
      // the following keys aligned.
      return {fmtLabLabel(r.text(row, col), r.text(row, col + 1), r.text(row, col + 2)), 3};
  }
  std::abort();  // every kind is handled above
}

}  // namespace

web::JSON rowsJSON(const db::Rows& rows, std::span<const Column> columns) {
  web::JSON items = web::JSON::array();
  for (int i = 0; i < rows.size(); ++i) {
    web::JSON item = web::JSON::object();
    // Index of the next unread result column, which is not the index into columns once a label has
    // been passed. With the kinds Int, Label, Text, the keys read from columns 0, 1 and 4. The
    // SELECT list must therefore match the order and widths of columns.
    int col = 0;
    for (const auto& column : columns) {
      auto [value, width] = cell(rows, i, col, column.kind);
      item[std::string(column.key)] = std::move(value);
      col += width;
    }
    items.push_back(std::move(item));
  }
  return items;
}

void answerList(web::Context& c, const db::Result<db::Rows>& rows, std::string_view failed,
                std::span<const Column> columns) {
  if (!rows) {
    fail(c, 500, failed);
    return;
  }
  c.json(200, web::JSON{{"items", rowsJSON(*rows, columns)}});
}

namespace {

constexpr std::string_view kBadQuery = "请求参数不正确";

// A positive base-10 64-bit integer, an explicit plus sign allowed; nullopt for anything else.
std::optional<std::int64_t> parseID(std::string_view s) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars accepts a minus sign but no plus, so the plus is skipped by hand. "+7" gives 7;
  // "+-7" parses as -7 and falls to the id <= 0 test.
  if (b != e && *b == '+') ++b;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(b, e, id);
  // The end != e test refuses trailing characters as in "12x", and ec covers both missing digits
  // and a value beyond 64 bits.
  if (b == e || ec != std::errc() || end != e || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

std::size_t utf8Char(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == 0) return 0;
  if (b < 0x80) return 1;
  // The number of continuation bytes after the lead byte, not the whole length. For the bytes E4
  // B8 AD, n is 2, both followers lie in 80..BF, and the result is 3.
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  // The character is cut off by the end of s: a lead byte needing n followers requires at least n
  // + 1 bytes.
  if (s.size() <= n) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    // Only the second byte has the narrowed range lo..hi; later ones take the full 80..BF. E0 80
    // 80 fails here because 80 is below A0.
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return n + 1;
}

bool validText(std::string_view s) {
  // Each pass removes at least one byte, since a length of 0 returns first, so the loop ends.
  // Empty text is valid.
  while (!s.empty()) {
    auto n = utf8Char(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string utf8Tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // Cuts by bytes first, then drops what is left of a split character. For the bytes 61 E4 B8 AD
  // 62 and max 3, the tail starts as B8 AD 62 and ends as 62.
  text.remove_prefix(text.size() - max);
  // A continuation byte (10xxxxxx) belongs to a character begun before the cut; a character
  // has at most three of them.
  for (int i = 0;
       i < 3 && !text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80; ++i) {
    text.remove_prefix(1);
  }
  return std::string(text);
}

std::optional<std::int64_t> idParam(web::Context& c) {
  auto id = parseID(c.param("id"));
  if (!id) fail(c, 400, "编号不正确");
  return id;
}

std::optional<std::int64_t> queryID(web::Context& c, std::string_view key) {
  auto s = c.query(key);
  // The 0 for "no filter" cannot be confused with a sent value, because parseID refuses zero:
  // "?key=0" answers 400.
  if (s.empty()) return 0;
  auto id = parseID(s);
  if (!id) fail(c, 400, kBadQuery);
  return id;
}

void checkQuery(web::Context& c) {
  // Split as the context splits the query for query(), so every key and value a handler can
  // ask for is checked.
  std::string_view rest = c.rawQuery();
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Without an ampersand amp is npos, so substr takes the whole rest, and the next line empties
    // rest to end the loop. The same holds for eq below: a pair without "=" is all key, with an
    // empty value.
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Validity is judged after decoding, because "%00" or "%FF" is plain ASCII until then.
    if (!validText(web::unescapeQuery(pair.substr(0, eq))) ||
        !validText(web::unescapeQuery(value))) {
      fail(c, 400, kBadQuery);
      return;
    }
  }
}

// Unlike queryID this never answers an error: "abc", "12x", "-3" and an overflowing number all
// quietly give def. An upper limit is left to the caller.
std::int64_t queryInt(const web::Context& c, std::string_view key, std::int64_t def) {
  auto s = c.query(key);
  if (s.empty()) return def;
  std::int64_t v = 0;
  const char* b = s.data();
  if (*b == '+') ++b;  // base-10 parsing accepts an explicit plus sign
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || b == s.data() + s.size() || v < 0) {
    return def;
  }
  return v;
}

namespace {

// Moves pos only on a match, so after a failed try the caller can test another character at the
// same place, as parseLayout does with "Z" and then a sign.
bool lit(std::string_view s, std::size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

// The month must already be 1 to 12, as it indexes the table. The century rule makes February 28
// days in 1900 and 29 in 2000.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// With kNone a zone in the text is not skipped: it stays unread and the layout fails to match.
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

// Matches the whole text against one layout and gives nullopt on any mismatch, so that parseTime
// can try the next. Syntax comes first, then ranges, then the conversion to epoch seconds.
std::optional<Time> parseLayout(std::string_view s, const Layout& l) {
  std::size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0, nanos = 0;
  if (!base::readDigits(s, pos, 4, y) || !lit(s, pos, '-') || !base::readDigits(s, pos, 2, mo) ||
      !lit(s, pos, '-') || !base::readDigits(s, pos, 2, d)) {
    return std::nullopt;
  }
  if (l.sep != 0) {
    if (!lit(s, pos, l.sep) || !base::readDigits(s, pos, 2, h) || !lit(s, pos, ':') ||
        !base::readDigits(s, pos, 2, mi)) {
      return std::nullopt;
    }
    if (l.seconds) {
      if (!lit(s, pos, ':') || !base::readDigits(s, pos, 2, sec)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits past the ninth are counted but not added, which keeps nanos within an int; the
          // count then makes the text refused.
          if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0 || n > 9) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" gives 25 with n = 2, and seven more
        // factors of ten make 250000000.
        for (; n < 9; ++n) nanos *= 10;
      }
    }
  }
  // Stays empty when the text has no zone, which later selects the local-time conversion; an
  // offset of 0 means UTC.
  std::optional<int> offset;
  if (l.zone == Zone::kRequired) {
    if (lit(s, pos, 'Z')) {
      offset = 0;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int sign = s[pos++] == '-' ? -1 : 1;
      int oh, om;
      if (!base::readDigits(s, pos, 2, oh) || !lit(s, pos, ':') ||
          !base::readDigits(s, pos, 2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      // Seconds east of UTC: "+08:00" gives 28800 and "-05:30" gives -19800.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The month test stands before daysIn because || stops at the first true operand, so the table
  // is never indexed with a bad month. A leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  Time t;
  t.nanos = nanos;
  if (offset) {
    // The offset is subtracted to reach UTC: 08:00:00+08:00 becomes 00:00:00 on the same day.
    t.seconds =
        base::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
        h * 3600 + mi * 60 + sec - *offset;
    return t;
  }
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 2024-05-17 is stored as 124, 4, 17.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A negative value makes mktime work out whether daylight saving time applies at that date.
  tm.tm_isdst = -1;
  t.seconds = ::mktime(&tm);
  return t;
}

}  // namespace

// Dividing by 1000 passes microseconds and cuts off the rest: 123456789 ns becomes 123456.
std::string Time::format() const { return db::formatTimestamp(seconds, nanos / 1000); }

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
  // A text fits at most one layout, since each must consume it completely. "2024-05-17 09:30"
  // fails the three T forms at the separator and the fourth at the missing seconds, then matches
  // the fifth. An impossible date such as 2023-02-30 fails them all and gets the same format
  // error.
  for (const auto& layout : kLayouts) {
    if (auto t = parseLayout(s, layout)) return *t;
  }
  return std::unexpected("时间格式不正确");
}

std::optional<JSONBody> JSONBody::parse(const std::string& text) {
  // The false turns off exceptions; a syntax error comes back as a discarded value instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return JSONBody(std::move(j));
}

// Folds absent and null into nullptr, which gives all getters the same treatment of both. The
// pointer refers into j_, so it must not outlive this body.
const nlohmann::json* JSONBody::field(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool JSONBody::has(const char* key) const { return field(key) != nullptr; }

bool JSONBody::text(const char* key, std::string& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  if (!f->is_string()) return false;
  // The parser refuses strings that are not UTF-8, but "\u0000" decodes to a NUL byte, which
  // no text column can store: such a string is a wrong value, like one of the wrong type.
  const auto& s = f->get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) return false;
  out = s;
  return true;
}

namespace {
bool asInt64(const nlohmann::json& f, std::int64_t& out) {
  if (f.is_number_integer()) {
    // Non-negative literals are held as unsigned, so 9223372036854775808 arrives as an integer and
    // would turn negative in the conversion without this test.
    if (f.is_number_unsigned() &&
        f.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = f.get<std::int64_t>();
    return true;
  }
  return false;  // floats such as 1.5 or 1e3, and numbers beyond 64 bits, are refused
}
}  // namespace

bool JSONBody::integer(const char* key, std::int64_t& out) const {
  const auto* f = field(key);
  return f == nullptr || asInt64(*f, out);
}

// Lets a handler tell a field that was not sent from one sent as 0, provided out starts empty. A
// null cannot clear a value already in out.
bool JSONBody::integer(const char* key, std::optional<std::int64_t>& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  std::int64_t v = 0;
  if (!asInt64(*f, v)) return false;
  out = v;
  return true;
}

bool JSONBody::integer(const char* key, int& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  std::int64_t v = 0;
  // Reads at 64 bits first, so that 2147483648 is refused rather than narrowed.
  if (!asInt64(*f, v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool JSONBody::number(const char* key, double& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  // Integers pass too: 3 is read as 3.0.
  if (!f->is_number()) return false;
  out = f->get<double>();
  return true;
}

bool JSONBody::boolean(const char* key, bool& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  if (!f->is_boolean()) return false;
  out = f->get<bool>();
  return true;
}

bool JSONBody::integers(const char* key, std::vector<std::int64_t>& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  if (!f->is_array()) return false;
  // Collected aside and moved over only at the end, so a bad element late in the array leaves out
  // untouched. Success replaces the contents of out, and an empty array empties it.
  std::vector<std::int64_t> values;
  for (const auto& el : *f) {
    std::int64_t v = 0;
    if (el.is_null()) {
      // A null element keeps its place as 0: [5, null, 7] gives 5, 0, 7.
      values.push_back(0);
      continue;
    }
    if (!asInt64(el, v)) return false;
    values.push_back(v);
  }
  out = std::move(values);
  return true;
}

bool JSONBody::objects(const char* key, std::vector<JSONBody>& out) const {
  const auto* f = field(key);
  if (f == nullptr) return true;
  if (!f->is_array()) return false;
  std::vector<JSONBody> values;
  for (const auto& el : *f) {
    if (!el.is_object()) return false;
    // Copies the element, so the new body stays usable after its parent is gone.
    values.push_back(JSONBody(el));
  }
  out = std::move(values);
  return true;
}

std::optional<JSONBody> readJSON(web::Context& c) { return JSONBody::parse(c.body()); }

std::string configValue(db::Pool& pool, std::string_view key, std::string_view def) {
  auto r = pool.queryRow("SELECT value FROM sys_config WHERE key = $1", key);
  if (!r) return std::string(def);
  auto v = r->text(0, 0);
  // Trimming serves only the blank test; a value with content is returned with its surrounding
  // spaces.
  if (base::trimSpace(v).empty()) return std::string(def);
  return v;
}

std::int64_t configCount(db::Pool& pool, std::string_view key, std::int64_t def, std::int64_t max) {
  auto s = configValue(pool, key, "");
  std::int64_t v = 0;
  const char* b = s.data();
  if (!s.empty() && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  // An out-of-range value is not clamped: with max 100, "250" gives def, not 100. Surrounding
  // spaces also give def, as from_chars skips none and configValue leaves them in.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || b == end || v < 1 || v > max)
    return def;
  return v;
}

// The values go as parameters $1 to $5, so quotes in them need no escaping. Nothing is returned,
// so a caller cannot learn whether the row was written.
void audit(db::Pool& pool, std::int64_t userID, std::string_view username, std::string_view action,
           std::string_view target, std::string_view detail) {
  (void)pool.exec(
      "INSERT INTO sys_log (user_id, username, action, target, detail) VALUES ($1, $2, $3, $4, $5)",
      userID, username, action, target, detail);
}

}  // namespace httpserver
