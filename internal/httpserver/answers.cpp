/*
 * Turns handler outcomes into JSON responses: an error object with a status, or a list under
 * "items". failRead and failWrite pick the status from the kind of database error and answer
 * through fail. answerList builds its success body with rowsJSON, which walks the result row by
 * row while cell converts each value and reports how many columns it used.
 */
#include "httpserver/answers.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace httpserver {

void fail(web::Context& c, int status, std::string_view message) {
  c.json(status, {{"error", message}});
  // Stops the later handlers only; the calling function runs on, so callers return right after
  // fail.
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
      return {fmtLabLabel(r.text(row, col), r.text(row, col + 1), r.text(row, col + 2)), 3};
  }
  std::abort();  // every kind is handled above
}

}  // namespace

// Only position links a key to its value, so columns must follow the order of the query's select
// list.
web::JSON rowsJSON(const db::Rows& rows, std::span<const Column> columns) {
  web::JSON items = web::JSON::array();
  for (int i = 0; i < rows.size(); ++i) {
    web::JSON item = web::JSON::object();
    int col = 0;
    for (const auto& column : columns) {
      // With the kinds Int, Label, Text the three keys start at columns 0, 1 and 4, because the
      // label takes columns 1 to 3.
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

}  // namespace httpserver
