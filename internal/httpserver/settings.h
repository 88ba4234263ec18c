#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"

namespace httpserver {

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
