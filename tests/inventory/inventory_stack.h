// The stack the inventory suites run against: one database opened and seeded by the
// production code, the shared test Redis, and the real Server's router over real HTTP. It is
// made once for the whole program; tests make the rows they need and look only at those.
//
// Every suite of the test run shares one Redis and numbers its accounts from 1, so the stack
// moves its accounts to ids of its own (a base drawn from the process id) before anyone signs
// in: "user:sess:1" of another suite is never touched.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "support/services.h"
#include "web/context.h"

// The prefix of the program's database name; a program that reuses this stack names its own.
#ifndef SPECIMEN_STACK_DATABASE
#define SPECIMEN_STACK_DATABASE "inventory"
#endif

namespace invtest {

using testsupport::Response;

// The accounts: the four seeded ones of the first lab, and those the stack adds.
inline constexpr std::string_view kAdmin = "admin";              // super_admin, lab 1
inline constexpr std::string_view kLabAdmin = "labadmin";        // lab_admin, lab 1
inline constexpr std::string_view kTeacher = "teacher";          // teacher, lab 1
inline constexpr std::string_view kStudent = "student";          // student, lab 1
inline constexpr std::string_view kOtherAdmin = "labadmin2";     // lab_admin, lab 2
inline constexpr std::string_view kRootless = "rootless";        // super_admin without a lab
inline constexpr std::string_view kLabless = "labless";          // lab_admin without a lab
inline constexpr std::string_view kTeacher2 = "teacher2";        // teacher, lab 1
inline constexpr std::string_view kOtherTeacher = "teacher3";    // teacher, lab 2
inline constexpr std::string_view kLablessTeacher = "wanderer";  // teacher without a lab
inline constexpr std::string_view kOtherStudent = "student2";    // student, lab 1

class Stack {
 public:
  // The one stack of the program, made on first use.
  static Stack& get();
  ~Stack();

  db::Pool& pool() { return *pool_; }
  redis::Client& redis() { return *rdb_; }
  // The server behind the routes, for work it does outside requests (the overdue sweep).
  httpserver::Server& server() { return *server_; }
  std::int64_t lab1() const { return lab1_; }
  std::int64_t lab2() const { return lab2_; }
  std::int64_t userID(std::string_view username) const;

  // One request as the signed-in account (signed in once, on first use).
  Response call(std::string_view user, const std::string& method, const std::string& target,
                const std::string& body = {}, std::map<std::string, std::string> headers = {});
  // The account's session token, for requests to another server over the same database,
  // Redis and configuration (signed in once, on first use).
  std::string token(std::string_view user);

 private:
  Stack();

  testsupport::TestDatabase database_{SPECIMEN_STACK_DATABASE};
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<redis::Client> rdb_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<testsupport::LiveServer> live_;
  std::int64_t lab1_ = 0, lab2_ = 0;
  std::map<std::string, std::int64_t, std::less<>> ids_;
  std::map<std::string, std::string, std::less<>> tokens_;
};

// The "error" text of an answer, or "<status> <body>" when it has none.
std::string errorOf(const Response& r);

// The answer's body as JSON (keys in the order written); null when it is not JSON.
web::JSON bodyOf(const Response& r);

// The "items" list of a list answer, by value so that a loop may run over it.
web::JSON itemsOf(const Response& r);

// The first column of the first row as text; "<null>" for NULL, "<error: ...>" on failure.
template <typename... Args>
std::string scalar(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto r = pool.queryRow(sql, args...);
  if (!r) return "<error: " + r.error().message + ">";
  return r->isNull(0, 0) ? "<null>" : r->text(0, 0);
}

// The first column of the first row as a number; a failure fails the test.
template <typename... Args>
std::int64_t number(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto r = pool.queryRow(sql, args...);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : -1;
}

// Runs a set-up statement that must succeed.
template <typename... Args>
void mustExec(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto r = pool.exec(sql, args...);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// Renames a column for its lifetime, so every statement that names it fails in the database:
// a read or write failure that is the database's, not the request's.
class HiddenColumn {
 public:
  HiddenColumn(std::string table, std::string column)
      : table_(std::move(table)), column_(std::move(column)) {
    mustExec(Stack::get().pool(),
             fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}_hidden", table_, column_, column_));
  }
  ~HiddenColumn() {
    mustExec(Stack::get().pool(),
             fmt::format("ALTER TABLE {} RENAME COLUMN {}_hidden TO {}", table_, column_, column_));
  }
  HiddenColumn(const HiddenColumn&) = delete;
  HiddenColumn& operator=(const HiddenColumn&) = delete;

 private:
  std::string table_, column_;
};

// A text unique within the program, for names and codes that must not clash between tests.
std::string unique(std::string_view prefix);

// Rows made directly in the database for set-up; each returns the new id.
std::int64_t makeLocation(std::int64_t lab, const std::string& cabinet, const std::string& layer,
                          const std::string& cell);
std::int64_t makeSpecimen(std::int64_t lab, const std::string& name,
                          const std::string& category = "昆虫");
std::int64_t makeItem(std::int64_t specimen, const std::string& code, const std::string& status,
                      std::optional<std::int64_t> location = std::nullopt);
// A borrow order of the first lab in the given status with one line for the item.
std::int64_t makeOrder(std::int64_t item, const std::string& status, bool lendConfirmed,
                       bool returned);

}  // namespace invtest
