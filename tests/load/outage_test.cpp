// PostgreSQL or Redis stopping or restarting underneath the server: every request is
// answered (an error answer names the outage), nothing is half-written, and the first request
// after the service is back succeeds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "httpserver/server.h"
#include "load/load_stack.h"
#include "redis/redis.h"

namespace loadtest {
namespace {

using namespace std::chrono_literals;

struct Service {
  const char* name;
  std::function<bool(Stack&)> stop;
  std::function<bool(Stack&)> start;
  std::function<bool(Stack&)> restart;
  std::function<std::string(Stack&)> log;
};

const Service kPostgres{
    "PostgreSQL", [](Stack& s) { return s.pg().stop(); }, [](Stack& s) { return s.pg().start(); },
    [](Stack& s) { return s.pg().restart(); }, [](Stack& s) { return s.pg().log(); }};
const Service kRedis{
    "Redis", [](Stack& s) { return s.redis().stop(); }, [](Stack& s) { return s.redis().start(); },
    [](Stack& s) { return s.redis().restart(); }, [](Stack& s) { return s.redis().log(); }};

// An error answer a request may get while a service restarts: its status and the end of its
// "error" text (a refusal names the item's code first).
struct Expected {
  int status;
  std::string_view error;
};

// The sign-in and permission checks' answers to an outage, which any request may get.
constexpr Expected kSignInOutage[] = {
    {500, "读取登录状态失败"}, {500, "读取用户失败"}, {500, "读取权限失败"}};

// The other error answers of the routes that are judged by their messages: the route's own
// failure, and the refusal of a request sent again after it succeeded (the senders go round
// the prepared requests). Anything else, such as an outage read as a missing row or a refused
// input, is a fault. Routes not listed are judged by the envelope alone.
const std::map<std::string_view, std::vector<Expected>> kRouteErrors = {
    {"POST /borrows", {{500, "提交失败"}, {400, " 当前不可借用"}}},
    {"POST /borrows/:id/approve", {{500, "审批失败"}, {400, "这张单已经审批过"}}},
    {"POST /borrows/:id/lend", {{500, "操作失败"}, {400, "该标本不是待借出状态"}}},
    {"POST /borrows/:id/return",
     {{500, "操作失败"},
      {500, "生成赔偿单失败"},
      {400, "该标本不是借出状态"},
      {400, "这张单当前不能归还"}}},
    {"POST /compensations/:id/resolve", {{500, "保存赔偿结果失败"}}},
    {"POST /users", {{500, "保存用户失败"}, {400, "用户名已存在或角色不正确"}}},
    {"PUT /users/:id", {{500, "保存用户失败"}}},
    {"PUT /roles/:id/menus", {{500, "保存权限失败"}}},
    {"POST /files", {{500, "保存附件记录失败"}}},
};

// Why an answer of the route is not one it may give while a service restarts; "" when it is.
std::string unexpectedAnswer(const Route& route, const Response& a) {
  if (auto problem = envelopeProblem(a); !problem.empty()) return problem;
  auto listed = kRouteErrors.find(route.name);
  if (a.status == route.ok || listed == kRouteErrors.end()) return "";
  auto error = errorOf(a);
  auto matches = [&](const Expected& e) {
    return e.status == a.status && error.ends_with(e.error);
  };
  if (std::ranges::any_of(kSignInOutage, matches) || std::ranges::any_of(listed->second, matches))
    return "";
  return fmt::format("{} {}", a.status, error);
}

// Senders keep sending the route's requests (over again once all were sent) while the service
// restarts, and stop when it is back; the last prepared request is kept back for after it.
// alongside, when given, runs over and over on a thread of its own meanwhile.
void writesAcrossARestart(Stack& s, const Route& route, const Service& service,
                          const std::function<void()>& alongside = {}) {
  constexpr int kSenders = 2 * kPoolSize;
  auto requests = route.prepare(s, 40);
  auto after = requests.back();
  requests.pop_back();

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<Response>> answers(kSenders);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      while (!stop) {
        answers[t].push_back(s.send(requests[next++ % requests.size()]));
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  if (alongside) {
    senders.emplace_back([&] {
      while (!stop) {
        alongside();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  bool restarted = service.restart(s);
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(restarted) << service.log(s);

  for (const auto& list : answers) {
    for (const auto& a : list) EXPECT_EQ(unexpectedAnswer(route, a), "");
  }
  EXPECT_EQ(halfWritten(s.pool()), "");
  auto first = s.send(after);
  EXPECT_EQ(first.status, route.ok) << "first request after the restart: " << errorOf(first);
}

TEST_F(StackTest, WritesWhileTheDatabaseRestarts) {
  for (const auto& route : writeRoutes()) {
    SCOPED_TRACE(route.name);
    writesAcrossARestart(*s, route, kPostgres);
  }
}

TEST_F(StackTest, WritesWhileRedisRestarts) {
  for (const auto& route : writeRoutes()) {
    SCOPED_TRACE(route.name);
    writesAcrossARestart(*s, route, kRedis);
  }
}

// A server of its own over the stack's pool, so that its overdue sweep has never run: each
// one's first pass is due.
std::unique_ptr<httpserver::Server> freshServer(Stack& s, redis::Client& rdb) {
  config::Config cfg;
  cfg.JWTSecret = "sweep-secret-0123456789abcdef";
  return httpserver::New(cfg, s.pool(), rdb);
}

// Lent orders whose return is already late (two lines each, the first returned when
// partly is true); gives their ids.
std::vector<std::int64_t> lateOrders(Stack& s, int n, bool partly) {
  auto orders = s.orders("lent", n, 2);
  auto ids = db::arrayLiteral(orders);
  auto late = s.pool().exec(
      "UPDATE borrow_order SET expect_return_time = now() - interval '1 hour', status = "
      "CASE WHEN $2 THEN 'partial_return' ELSE status END WHERE id = ANY($1::bigint[])",
      ids, partly);
  auto returned = s.pool().exec(
      "WITH first AS (SELECT min(id) AS id FROM borrow_order_item WHERE $2 AND order_id = "
      "ANY($1::bigint[]) GROUP BY order_id), "
      "line AS (UPDATE borrow_order_item oi SET returned_at = now(), return_result = 'intact' "
      "FROM first WHERE oi.id = first.id RETURNING oi.order_id, oi.item_id), "
      "item AS (UPDATE specimen_item i SET status = 'in_stock' FROM line WHERE i.id = "
      "line.item_id) "
      "INSERT INTO stock_movement (item_id, move_type, from_status, to_status, ref_type, ref_id, "
      "remark) SELECT item_id, 'return', 'borrowed', 'in_stock', 'borrow_order', order_id, "
      "'归还：intact' FROM line",
      ids, partly);
  if (!late || !returned) {
    ADD_FAILURE() << "late orders: " << (late ? returned.error() : late.error()).message;
  }
  return orders;
}

// The sweep while PostgreSQL is down: the pass returns and writes nothing, and once the
// database is back the next due pass marks the late orders, each with one alert.
TEST_F(StackTest, OverdueSweepWhileTheDatabaseIsDown) {
  auto late = lateOrders(*s, 2, false), partly = lateOrders(*s, 2, true);
  auto onTime = s->orders("lent", 1);
  std::vector<std::int64_t> all = late;
  all.insert(all.end(), partly.begin(), partly.end());
  all.insert(all.end(), onTime.begin(), onTime.end());
  auto ids = db::arrayLiteral(all);
  auto statuses = [&] {
    return scalar(s->pool(),
                  "SELECT string_agg(status, ',' ORDER BY id) FROM borrow_order "
                  "WHERE id = ANY($1::bigint[])",
                  ids);
  };
  auto alerts = [&] {
    return scalar(s->pool(),
                  "SELECT count(*) FROM alert_record WHERE ref_type = 'borrow_order' "
                  "AND ref_id = ANY($1::bigint[])",
                  ids);
  };
  redis::Client rdb(s->redis().addr(), "");
  auto server = freshServer(*s, rdb);

  ASSERT_TRUE(kPostgres.stop(*s)) << kPostgres.log(*s);
  auto t0 = std::chrono::steady_clock::now();
  server->markOverdue(t0);
  ASSERT_TRUE(kPostgres.start(*s)) << kPostgres.log(*s);
  EXPECT_EQ(statuses(), "lent,lent,partial_return,partial_return,lent");
  EXPECT_EQ(alerts(), "0");
  EXPECT_EQ(halfWritten(s->pool()), "");

  // Later than the longest check interval (1,000,000 minutes) allows.
  server->markOverdue(t0 + std::chrono::hours(24 * 700));
  EXPECT_EQ(statuses(), "overdue,overdue,overdue,overdue,lent");
  EXPECT_EQ(alerts(), "4");
  EXPECT_EQ(halfWritten(s->pool()), "");
  auto list = s->send({"GET", "/borrows?status=overdue", "", s->adminToken()});
  EXPECT_EQ(list.status, 200) << errorOf(list);
}

// Returns of late orders while sweeps mark them overdue and PostgreSQL restarts: no order ends
// up with its status, lines and alerts at odds, and a pass after the restart marks every late
// order not yet returned.
TEST_F(StackTest, OverdueSweepAmongReturnsWhileTheDatabaseRestarts) {
  auto orders = lateOrders(*s, 20, false);
  auto lines = s->orderLines(orders);
  const Route returns{
      "POST /borrows/:id/return", [&](Stack& st, int) {
        std::vector<Request> out;
        for (const auto& [order, code] : lines) {
          out.push_back({"POST", fmt::format("/borrows/{}/return", order),
                         web::JSON{{"code", code},
                                   {"result", out.size() % 2 ? "missing" : "intact"},
                                   {"amount", 80}}
                             .dump(),
                         st.adminToken()});
        }
        return out;
      }};
  redis::Client rdb(s->redis().addr(), "");
  writesAcrossARestart(*s, returns, kPostgres, [&] { freshServer(*s, rdb)->markOverdue(); });

  freshServer(*s, rdb)->markOverdue();
  EXPECT_EQ(scalar(s->pool(),
                   "SELECT count(*) FROM borrow_order WHERE id = ANY($1::bigint[]) "
                   "AND status NOT IN ('overdue', 'returned')",
                   db::arrayLiteral(orders)),
            "0");
  EXPECT_EQ(halfWritten(s->pool()), "");
}

// While a service is down, sign-in and authenticated requests answer 500 with the outage's
// message (not "sign in again" nor a token that cannot work); once it is back, the first
// request succeeds and the session from before the outage still works.
TEST_F(StackTest, OutageIsAnsweredAsAnOutage) {
  struct Case {
    const Service* service;
    const char* meError;
    const char* loginError;
  };
  const Case cases[] = {
      {&kPostgres, "读取用户失败", "读取用户失败"},
      {&kRedis, "读取登录状态失败", "签发登录凭证失败"},
  };
  auto token = s->login("labadmin", "lab666");
  const Request me{"GET", "/auth/me", "", token};
  const Request login{"POST", "/auth/login",
                      web::JSON{{"username", "labadmin"}, {"password", "lab666"}}.dump(), ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service->name);
    ASSERT_TRUE(c.service->stop(*s)) << c.service->log(*s);
    auto downMe = s->send(me);
    auto downLogin = s->send(login);
    auto downHealth = s->health();
    ASSERT_TRUE(c.service->start(*s)) << c.service->log(*s);

    EXPECT_EQ(downMe.status, 500) << downMe.body;
    EXPECT_EQ(errorOf(downMe), c.meError);
    EXPECT_EQ(downLogin.status, 500) << downLogin.body;
    EXPECT_EQ(errorOf(downLogin), c.loginError);
    EXPECT_FALSE(downLogin.json().contains("token")) << downLogin.body;
    EXPECT_EQ(downHealth.status, 200);

    auto backMe = s->send(me);
    EXPECT_EQ(backMe.status, 200) << "first request after the service is back: " << errorOf(backMe);
  }
  auto again = s->send(login);
  EXPECT_EQ(again.status, 200) << errorOf(again);
}

// Redis that still reads but refuses writes (its memory limit reached): sign-in cannot store
// the session, so it hands out no token, and the session from before keeps working.
TEST_F(StackTest, SessionThatCannotBeStoredGivesNoToken) {
  auto token = s->login("student", "student010");
  const Request me{"GET", "/auth/me", "", token};
  const Request login{"POST", "/auth/login",
                      web::JSON{{"username", "student"}, {"password", "student010"}}.dump(), ""};
  ASSERT_EQ(s->redis().command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(s->redis().command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  auto refused = s->send(login);
  auto still = s->send(me);
  ASSERT_EQ(s->redis().command({"CONFIG", "SET", "maxmemory", "0"}), "OK");

  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(errorOf(refused), "签发登录凭证失败");
  EXPECT_FALSE(refused.json().contains("token")) << refused.body;
  EXPECT_EQ(still.status, 200) << errorOf(still);
  auto again = s->send(login);
  EXPECT_EQ(again.status, 200) << errorOf(again);
}

}  // namespace
}  // namespace loadtest
