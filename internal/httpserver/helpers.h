#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "web/context.h"

namespace httpserver {

// Answers {"error": message} with the status and stops the handler chain.
void fail(web::Context& c, int status, std::string_view message);

// The label of a storage location, "A柜 1层 01格"; empty when the cabinet is empty (an item
// without a location).
std::string fmtLabLabel(std::string_view cabinet, std::string_view layer, std::string_view cell);

// How one key of a listed row is read from the result columns.
enum class Col {
  Text,       // text; NULL gives ""
  Int,        // 64-bit integer; NULL gives 0
  OptInt,     // 64-bit integer or null
  Bool,       // boolean
  Number,     // double
  Timestamp,  // timestamptz as an RFC 3339 answer timestamp, or null
  OptText,    // nullable text or date: the text, or null
  Label,      // three text columns (cabinet, layer, cell) as fmtLabLabel's location label
};

// One key of a listed row. Keys read the result's columns in order, each taking as many
// columns as its kind needs (one, or three for a label).
struct Column {
  std::string_view key;
  Col kind;
};

// The rows as a JSON array (empty, never null) of objects with the columns' keys, in order.
web::JSON rowsJSON(const db::Rows& rows, std::span<const Column> columns);

// Answers a list: 200 {"items": rowsJSON(...)} when the query succeeded, else 500 failed.
void answerList(web::Context& c, const db::Result<db::Rows>& rows, std::string_view failed,
                std::span<const Column> columns);

// The path segment "id" as a positive 64-bit integer; otherwise answers 400 "编号不正确" and
// gives nullopt, and the handler returns at once.
std::optional<std::int64_t> idParam(web::Context& c);

// Answers a failed single-row read: 404 missing when the row was not found, else 500
// readFailed (the database was there but the read failed).
void failRead(web::Context& c, const db::Error& e, std::string_view missing,
              std::string_view readFailed);

// Answers a failed write: 400 refused when the database refused the values (a duplicate, a
// missing reference, a bad date), else 500 failed (the database could not do it).
void failWrite(web::Context& c, const db::Error& e, std::string_view refused,
               std::string_view failed);

// The query parameter as a base-10 integer; absent, empty, unparsable or negative gives def.
std::int64_t queryInt(const web::Context& c, std::string_view key, std::int64_t def);

// An id-valued query parameter: 0 when absent or empty (no filter), the id when it is a
// positive 64-bit integer; anything else answers 400 "请求参数不正确" and gives nullopt, and
// the handler returns at once.
std::optional<std::int64_t> queryID(web::Context& c, std::string_view key);

// The length of the UTF-8 character that s begins with when it is well formed as RFC 3629
// defines it, which is what PostgreSQL accepts (no overlong forms, no UTF-16 surrogates,
// nothing above U+10FFFF); 0 when s is empty or begins with a NUL byte or a malformed sequence.
std::size_t utf8Char(std::string_view s);

// True when s is well-formed UTF-8 without a NUL byte: text that PostgreSQL can store.
bool validText(std::string_view s);

// The last max bytes of text, fewer when that would begin inside a UTF-8 character: the cut
// never leaves half a character.
std::string utf8Tail(std::string_view text, std::size_t max);

// A layer that refuses, with 400 "请求参数不正确", a request whose query has a key or value
// that, once percent-decoded, holds a NUL byte or is not valid UTF-8: PostgreSQL takes neither
// as text, so no handler may pass one on.
void checkQuery(web::Context& c);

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

// The sys_config value of key, or def when the row is missing, the read fails or the value is
// blank.
std::string configValue(db::Pool& pool, std::string_view key, std::string_view def);

// A count setting: the sys_config value of key read as a whole number from 1 to max; a
// missing, unreadable or out-of-range value gives def.
std::int64_t configCount(db::Pool& pool, std::string_view key, std::int64_t def, std::int64_t max);

// Appends one operation-log row after a change has succeeded; a failure is ignored.
void audit(db::Pool& pool, std::int64_t userID, std::string_view username, std::string_view action,
           std::string_view target, std::string_view detail);

}  // namespace httpserver
