/*
 * Reads settings from the database afresh on each call, falling back to the caller's default, and
 * appends operation-log rows.
 */
#include "httpserver/settings.h"

#include <charconv>

#include "base/strings.h"

namespace httpserver {

std::string configValue(db::Pool& pool, std::string_view key, std::string_view def) {
  auto r = pool.queryRow("SELECT value FROM sys_config WHERE key = $1", key);
  if (!r) return std::string(def);
  auto v = r->text(0, 0);
  if (base::trimSpace(v).empty()) return std::string(def);
  // The value goes back untrimmed, so " 5" is not blank here, yet configCount rejects it for the
  // space.
  return v;
}

std::int64_t configCount(db::Pool& pool, std::string_view key, std::int64_t def, std::int64_t max) {
  auto s = configValue(pool, key, "");
  std::int64_t v = 0;
  const char* b = s.data();
  // from_chars accepts no leading plus, hence the skip: "+15" reads as 15, while "+" alone leaves
  // nothing to parse and gives def.
  if (!s.empty() && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || b == end || v < 1 || v > max)
    return def;
  return v;
}

void audit(db::Pool& pool, std::int64_t userID, std::string_view username, std::string_view action,
           std::string_view target, std::string_view detail) {
  (void)pool.exec(
      "INSERT INTO sys_log (user_id, username, action, target, detail) VALUES ($1, $2, $3, $4, $5)",
      userID, username, action, target, detail);
}

}  // namespace httpserver
