// The stack the load suites run against: a PostgreSQL cluster and a Redis server of their
// own (so that they can be stopped and restarted under load without touching other suites),
// the store opened by the production code with a pool of only kPoolSize connections, and the
// real Server's router over real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "support/private_services.h"
#include "support/services.h"
#include "web/context.h"
#include "web/router.h"
#include "web/temp_dir.h"

namespace loadtest {

using testsupport::Response;

// Fewer connections than the requests each test sends at once.
inline constexpr int kPoolSize = 4;
// Long enough for a request to get its turn on a machine shared with parallel suites, well
// below the test client's 30 s limit: a request that waits in vain shows as a 500 answer.
inline constexpr std::chrono::milliseconds kPoolWait{10'000};

// One API request; token empty sends none.
struct Request {
  std::string method;
  std::string target;  // under /api/v1
  std::string body;
  std::string token;
  std::string contentType = {};  // of a body; JSON when empty
};

class Stack {
 public:
  Stack();
  ~Stack();

  testsupport::PrivateCluster& pg() { return *cluster_; }
  testsupport::PrivateRedis& redis() { return *redis_; }
  db::Pool& pool() { return *pool_; }

  // Sends the request; a transport failure (no answer within the client's limit, a
  // connection cut) gives status 0 with the reason as the body.
  Response send(const Request& r) const;
  Response health() const;

  // The super administrator's token, signed in once.
  const std::string& adminToken() const { return adminToken_; }
  // Signs in through the API; throws when that fails.
  std::string login(const std::string& username, const std::string& password) const;

  // n new accounts with live sessions written straight to Redis (as a sign-in leaves them),
  // for requests that end their session. Gives their tokens.
  std::vector<std::string> sessions(int n);
  // n new teacher accounts of the first lab, without sessions. Gives their ids.
  std::vector<std::int64_t> accounts(int n);

  // Rows the tests act on, made with plain statements; each gives the new ids. Every
  // specimen gets one item in stock with its inbound movement, as an intake leaves it.
  std::vector<std::int64_t> labs(int n);
  std::vector<std::int64_t> locations(int n);
  std::vector<std::int64_t> specimens(int n);
  std::vector<std::int64_t> items(int n);
  std::vector<std::int64_t> taxa(int n);
  std::vector<std::int64_t> species(int n);
  // n borrow orders of the seeded teacher, each with `lines` items of its own, as the routes
  // leave them in `status`: "pending" (items reserved), "approved" (with the lab
  // administrator's approval; items reserved), "lent" (every line handed out with its lend
  // movement; items borrowed) or "returned" (every line also returned damaged, with its
  // return movement and a pending compensation). Gives the orders' ids in ascending order.
  std::vector<std::int64_t> orders(std::string_view status, int n, int lines = 1);
  // The lines of the given orders in line order, as (order id, item code).
  std::vector<std::pair<std::int64_t, std::string>> orderLines(
      const std::vector<std::int64_t>& orders);
  // n pending compensations, each of a returned order of its own.
  std::vector<std::int64_t> compensations(int n);

  // A text never used before by this stack, for names and codes.
  std::string unique(std::string_view prefix);

  // Stocktakes of the first lab made with plain statements, over new items in stock. One
  // draft stocktake holding n items: its id and its row ids. n draft stocktakes each holding
  // one item counted "lost": their ids.
  std::pair<std::int64_t, std::vector<std::int64_t>> stocktakeRows(int n);
  std::vector<std::int64_t> countedStocktakes(int n);
  // Signs in a lab administrator of a new lab that holds n items in stock; gives the token.
  std::string labAdminOfNewLab(int n);

 private:
  std::vector<std::int64_t> ids(std::string_view sql, int n);

  testsupport::TempDir data_;  // the server's data folder (backups)
  std::unique_ptr<testsupport::PrivateCluster> cluster_;
  std::unique_ptr<testsupport::PrivateRedis> redis_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<redis::Client> rdb_;
  std::filesystem::path files_;  // the attachments' folder, removed with the stack
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<testsupport::LiveServer> live_;
  std::string adminToken_;
  std::int64_t lab_ = 0;
  int counter_ = 0;
};

// The stack of this test program, made before the first test; nullptr (with the reason in
// stackError()) when it could not be made.
Stack* stack();
const std::string& stackError();

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(stack(), nullptr) << stackError();
    s = stack();
  }
  Stack* s = nullptr;
};

// A writing route and how to make n independent requests of it (the rows they act on are
// made by prepare).
struct Route {
  const char* name;
  std::function<std::vector<Request>(Stack&, int n)> prepare;
  int ok = 200;  // the status of a success
};

// Every route that writes.
std::vector<Route> writeRoutes();

// Sends every request at the same moment, each on a thread of its own; answers by index.
std::vector<Response> sendTogether(const Stack& s, const std::vector<Request>& requests);

// Why an answer is not a well-formed JSON answer: "" for a JSON object that, unless the
// status is a success (2xx), holds an "error" text.
std::string envelopeProblem(const Response& r);

// The "error" text of an answer, or "<status> <body>" when it has none.
std::string errorOf(const Response& r);

// Rows that only a half-done write could leave: specimens without items, items without their
// inbound movement, scrap movements that do not match the items' status, and borrow orders
// whose status, lines, items, movements, approvals, compensations or overdue alerts do not
// agree with each other, and roles whose menus were deleted without the new ones being
// written. "" when there are none.
std::string halfWritten(db::Pool& pool);

// The first column of the first row as text; "<error: ...>" on failure.
template <typename... Args>
std::string scalar(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto r = pool.queryRow(sql, args...);
  if (!r) return "<error: " + r.error().message + ">";
  return r->isNull(0, 0) ? "<null>" : r->text(0, 0);
}

}  // namespace loadtest
