/*
 * Turns path, query and body text into typed values for the handlers. idParam and queryID have
 * already answered 400 when they give nullopt, whereas queryInt falls back to its default and the
 * JSON getters just return false, leaving the answer to the handler. The getters share field(),
 * which treats an absent key and a null alike, and they write their target only once the whole
 * value is accepted.
 */
#include "httpserver/request.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "httpserver/answers.h"

namespace httpserver {

namespace {

constexpr std::string_view kBadQuery = "请求参数不正确";

// A positive base-10 64-bit integer, an explicit plus sign allowed; nullopt for anything else.
std::optional<std::int64_t> parseID(std::string_view s) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars takes a minus sign but no plus, so the plus is skipped by hand. "+7" gives 7;
  // "+-7" parses as -7 and fails the test for a positive id.
  if (b != e && *b == '+') ++b;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(b, e, id);
  // Comparing end with e refuses trailing text, as in "12a"; a number beyond 64 bits is reported
  // through ec.
  if (b == e || ec != std::errc() || end != e || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::int64_t> idParam(web::Context& c) {
  auto id = parseID(c.param("id"));
  if (!id) fail(c, 400, "编号不正确");
  return id;
}

std::optional<std::int64_t> queryID(web::Context& c, std::string_view key) {
  auto s = c.query(key);
  // 0 can stand for "no filter" because parseID never gives it: an explicit "0" is refused.
  if (s.empty()) return 0;
  auto id = parseID(s);
  if (!id) fail(c, 400, kBadQuery);
  return id;
}

std::string containsPattern(std::string_view text) { return "%" + std::string(text) + "%"; }

void checkQuery(web::Context& c) {
  // Split as the context splits the query for query(), so every key and value a handler can
  // ask for is checked.
  std::string_view rest = c.rawQuery();
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // Only the first equals sign splits, so "a=b=c" has the value "b=c"; a pair without one is
    // checked with an empty value.
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The check must follow the decoding: "%00" is three harmless characters until it becomes a
    // NUL byte.
    if (!base::validText(web::unescapeQuery(pair.substr(0, eq))) ||
        !base::validText(web::unescapeQuery(value))) {
      fail(c, 400, kBadQuery);
      return;
    }
  }
}

std::int64_t queryInt(const web::Context& c, std::string_view key, std::int64_t def) {
  auto s = c.query(key);
  if (s.empty()) return def;
  std::int64_t v = 0;
  const char* b = s.data();
  // The text is not empty at this point, so its first character can be read.
  if (*b == '+') ++b;  // base-10 parsing accepts an explicit plus sign
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  // A number too large for 64 bits also gives def; it is not cut down to the largest value.
  if (ec != std::errc() || end != s.data() + s.size() || b == s.data() + s.size() || v < 0) {
    return def;
  }
  return v;
}

std::optional<JSONBody> JSONBody::parse(const std::string& text) {
  // With exceptions turned off, the parser reports bad text, an empty body included, as a
  // discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return JSONBody(std::move(j));
}

// The pointer leads into j_, so it must not be kept beyond the life of this body.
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
    // The parser stores non-negative integers as unsigned, so the upper limit is tested before the
    // conversion; 9223372036854775808 would otherwise turn negative.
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

// The target stays as it was for both an absent key and a null, so the caller cannot tell the two
// apart.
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
  // The range is tested on the 64-bit value, before the cast could cut it.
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
  // Integers count as numbers too, so 3 is read as 3.0.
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
  // Values are gathered apart, so a bad element late in the array leaves the target untouched; an
  // accepted array replaces its former content.
  std::vector<std::int64_t> values;
  for (const auto& el : *f) {
    std::int64_t v = 0;
    // A null element keeps its place as 0: [4, null, 6] gives 4, 0, 6.
    if (el.is_null()) {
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
    // Each element is copied into its own body, which therefore does not depend on this one
    // staying alive.
    values.push_back(JSONBody(el));
  }
  out = std::move(values);
  return true;
}

std::optional<JSONBody> readJSON(web::Context& c) { return JSONBody::parse(c.body()); }

}  // namespace httpserver
