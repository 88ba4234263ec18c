#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace httpserver {

// The path segment "id" as a positive 64-bit integer; otherwise answers 400 "编号不正确" and
// gives nullopt, and the handler returns at once.
std::optional<std::int64_t> idParam(web::Context& c);

// The query parameter as a base-10 integer; absent, empty, unparsable or negative gives def.
std::int64_t queryInt(const web::Context& c, std::string_view key, std::int64_t def);

// An id-valued query parameter: 0 when absent or empty (no filter), the id when it is a
// positive 64-bit integer; anything else answers 400 "请求参数不正确" and gives nullopt, and
// the handler returns at once.
std::optional<std::int64_t> queryID(web::Context& c, std::string_view key);

// A contains-pattern for ILIKE from a search text; pattern characters in the text keep their
// meaning.
std::string containsPattern(std::string_view text);

// A layer that refuses, with 400 "请求参数不正确", a request whose query has a key or value
// that, once percent-decoded, holds a NUL byte or is not valid UTF-8: PostgreSQL takes neither
// as text, so no handler may pass one on.
void checkQuery(web::Context& c);

// A request body read as a JSON object, for handlers to take their fields from. A field that
// is absent or null leaves the target unchanged; a field of the wrong JSON type or with a value
// the getter cannot take makes the getter return false (the target unchanged), and the body
// then counts as unreadable.
class JSONBody {
 public:
  // nullopt when the body is empty, not JSON, or not an object.
  static std::optional<JSONBody> parse(const std::string& text);

  // A string; one holding U+0000 is refused, as no text column can store a NUL byte. The
  // parser has already refused text that is not UTF-8, so what it gives is storable text.
  bool text(const char* key, std::string& out) const;
  bool integer(const char* key, std::int64_t& out) const;
  bool integer(const char* key, std::optional<std::int64_t>& out) const;
  bool integer(const char* key, int& out) const;
  bool number(const char* key, double& out) const;
  bool boolean(const char* key, bool& out) const;
  bool integers(const char* key, std::vector<std::int64_t>& out) const;
  // An array of objects, each read through its own JSONBody; an element that is not an
  // object makes the getter return false.
  bool objects(const char* key, std::vector<JSONBody>& out) const;
  bool has(const char* key) const;

 private:
  explicit JSONBody(nlohmann::json j) : j_(std::move(j)) {}
  const nlohmann::json* field(const char* key) const;
  nlohmann::json j_;
};

// The request's JSON body; nullopt when it is unreadable.
std::optional<JSONBody> readJSON(web::Context& c);

}  // namespace httpserver
