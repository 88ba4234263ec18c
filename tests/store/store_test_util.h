#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "store/store.h"

namespace storetest {

using Row = std::vector<std::string>;

// Fixed initial passwords, so that no password file is written.
inline store::SeedPasswords fixedPasswords(const std::string& passwordFile = "") {
  return {"adminpw88", "lab666", "teacher010", "student010", passwordFile};
}

// The first column of the first row as text; "<null>" for NULL and "<error: ...>" when the
// statement fails, so that a failed read shows in the comparison that uses it.
template <typename... Args>
std::string scalar(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto r = pool.queryRow(sql, args...);
  if (!r) return "<error: " + r.error().message + ">";
  return r->isNull(0, 0) ? "<null>" : r->text(0, 0);
}

// The first `columns` columns of every row as texts ("<null>" for NULL); a single
// "<error: ...>" row when the statement fails.
template <typename... Args>
std::vector<Row> rowsOf(db::Pool& pool, int columns, std::string_view sql, const Args&... args) {
  auto r = pool.query(sql, args...);
  if (!r) return {{"<error: " + r.error().message + ">"}};
  std::vector<Row> out;
  for (int i = 0; i < r->size(); ++i) {
    Row row;
    for (int c = 0; c < columns; ++c) row.push_back(r->isNull(i, c) ? "<null>" : r->text(i, c));
    out.push_back(std::move(row));
  }
  return out;
}

// Runs a statement that must succeed (test set-up); a failure fails the test.
template <typename... Args>
void mustExec(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto r = pool.exec(sql, args...);
  ASSERT_TRUE(r) << sql << "\n" << r.error().message;
}

// The row count of every table of the public schema.
inline std::map<std::string, std::string> tableCounts(db::Pool& pool) {
  std::map<std::string, std::string> out;
  auto tables = pool.query("SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
  if (!tables) return {{"<error>", tables.error().message}};
  for (int i = 0; i < tables->size(); ++i) {
    auto name = tables->text(i, 0);
    out[name] = scalar(pool, "SELECT count(*) FROM " + name);
  }
  return out;
}

// The production opening; a failure fails the test and gives nullptr.
inline std::unique_ptr<db::Pool> openStore(const std::string& url,
                                           const store::SeedPasswords& passwords) {
  auto pool = store::Open(url, passwords);
  if (!pool) {
    ADD_FAILURE() << "store::Open: " << pool.error();
    return nullptr;
  }
  return std::move(*pool);
}

// A pool on a database, without migrating or seeding it.
inline std::unique_ptr<db::Pool> plainPool(const std::string& url) {
  auto pool = db::Pool::open(url);
  if (!pool) {
    ADD_FAILURE() << "db::Pool::open: " << pool.error().message;
    return nullptr;
  }
  return std::move(*pool);
}

}  // namespace storetest
