// The stack the sign-in, session and permission suites run against: a database of their own,
// opened and seeded by the production code, the shared test Redis, and the real Server. Its
// router and a small router of permission guards are served over real HTTP.
//
// Every suite of the test run shares one Redis, and every suite's database numbers its
// accounts from 1, so two suites signing in "admin" at once would end each other's sessions
// ("user:sess:1"). The stack therefore moves the seeded accounts to ids of its own (a base
// drawn from the process id), sets the id sequence past them for the accounts the tests
// create, and at the end deletes only the Redis keys of those ids. Nothing is flushed.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/token.h"
#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "support/raw_redis.h"
#include "support/services.h"
#include "web/context.h"
#include "web/router.h"

namespace authtest {

using testsupport::Response;

inline constexpr std::string_view kSecret = "auth-suite-secret-0123456789";

// Initial passwords of the four seeded accounts, fixed so that no password file is written.
inline constexpr std::string_view kAdminPassword = "adminpw88";
inline constexpr std::string_view kLabAdminPassword = "lab666";
inline constexpr std::string_view kTeacherPassword = "teacher010";
inline constexpr std::string_view kStudentPassword = "student010";

// The permission codes the guard router serves, one route each: every menu row's code after a
// start, and one code no row has.
inline const std::vector<std::string> kGuardCodes = {
    "dashboard",      "group.specimen",   "specimen.view",       "location.manage",
    "movement.view",  "stocktake.manage", "group.species",       "species.view",
    "group.borrow",   "borrow.view",      "compensation.manage", "stats.view",
    "group.system",   "system.user",      "system.role",         "system.dict",
    "system.log",     "system.config",    "system.backup",       "specimen.manage",
    "species.manage", "borrow.apply",     "borrow.approve",      "compensation.view",
    "alert.view",     "system.lab",       "no.such.perm"};

// JWT pieces (RFC 7515): base64url without padding, and HMAC under a given digest.
using crypto::base64url;
using crypto::unbase64url;
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data);

// header.payload.signature from the JSON texts given; md nullptr leaves the signature empty.
std::string craftToken(std::string_view header, std::string_view payload, std::string_view key,
                       const EVP_MD* md);

// The three dot-separated parts of a token, decoded; empty texts when it has no such shape.
struct TokenParts {
  std::string header, payload, signature;
};
TokenParts decodeToken(std::string_view token);

// The "error" text of an answer, or its whole body when it has none.
std::string errorOf(const Response& r);

// An answer's body as JSON with its keys kept in the order they were written.
web::JSON orderedJSON(const Response& r);

using testsupport::RawRedis;

struct Account {
  std::int64_t id = 0;
  std::string username;
  std::string password;
};

// The answer of a sign-in through the API, with the parts the tests look at.
struct Session {
  int status = 0;
  web::JSON body;
  std::string token;
  std::string jti;
};

class Stack {
 public:
  Stack();
  ~Stack();

  db::Pool& db() { return *pool_; }
  redis::Client& rdb() { return *rdb_; }
  RawRedis& raw() { return raw_; }
  httpserver::Server& server() { return *server_; }
  const testsupport::LiveServer& api() { return *api_; }
  const testsupport::LiveServer& guards() { return *guards_; }

  // A seeded account by user name ("admin", "labadmin", "teacher", "student").
  Account seeded(const std::string& username);
  // A new enabled account with the teacher's password; lab nullopt leaves the lab empty.
  Account makeUser(const std::string& role, std::optional<std::int64_t> lab = 1,
                   const std::string& className = "");

  Session login(const std::string& username, const std::string& password);
  Session login(const Account& a) { return login(a.username, a.password); }

  // A request with "Authorization: Bearer <token>" (none when token is empty).
  Response call(const std::string& method, const std::string& target, const std::string& token);
  Response me(const std::string& token) { return call("GET", "/api/v1/auth/me", token); }
  // A guard route of the guard router ("/g/<code>", or "/any" for the pair of compensation
  // codes) called with the token.
  Response guarded(const std::string& route, const std::string& token);

  // Runs a statement that must succeed; a failure fails the current test.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = pool_->exec(sql, args...);
    EXPECT_TRUE(r) << sql << "\n" << (r ? "" : r.error().message);
  }
  template <typename... Args>
  std::string scalar(std::string_view sql, const Args&... args) {
    auto r = pool_->queryRow(sql, args...);
    if (!r) return "<error: " + r.error().message + ">";
    return r->isNull(0, 0) ? "<null>" : r->text(0, 0);
  }

  // Puts the role grants and the menu order back as the start made them.
  void restoreAccess();

 private:
  void forgetSessions();

  testsupport::TestDatabase database_{"auth"};
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<redis::Client> rdb_;
  RawRedis raw_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Router> guardRouter_;
  std::unique_ptr<testsupport::LiveServer> api_;
  std::unique_ptr<testsupport::LiveServer> guards_;
  std::int64_t base_ = 0;
  std::vector<std::int64_t> ids_;  // every account of this stack, for the Redis clean-up
};

// The stack of this test program, made once before the first test and removed after the
// last; nullptr (with the reason in stackError()) when it could not be made.
Stack* stack();
const std::string& stackError();

// Tests that use the stack: each starts from the grants and menu order of a fresh start.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(stack(), nullptr) << stackError();
    s = stack();
    s->restoreAccess();
  }
  Stack* s = nullptr;
};

}  // namespace authtest
