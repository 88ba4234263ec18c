#pragma once

#include <span>
#include <string>
#include <string_view>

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

// Answers a failed single-row read: 404 missing when the row was not found, else 500
// readFailed (the database was there but the read failed).
void failRead(web::Context& c, const db::Error& e, std::string_view missing,
              std::string_view readFailed);

// Answers a failed write: 400 refused when the database refused the values (a duplicate, a
// missing reference, a bad date), else 500 failed (the database could not do it).
void failWrite(web::Context& c, const db::Error& e, std::string_view refused,
               std::string_view failed);

}  // namespace httpserver
