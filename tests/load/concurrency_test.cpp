// More simultaneous requests than the pool has connections, on every route that writes: each
// one is answered, and the server answers normally afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "load/load_stack.h"

namespace loadtest {
namespace {

const Route& routeNamed(const std::vector<Route>& routes, std::string_view name) {
  for (const auto& r : routes) {
    if (name == r.name) return r;
  }
  throw std::runtime_error(fmt::format("no route {}", name));
}

// Afterwards the server still serves reads and writes at once.
void expectServing(Stack& s) {
  EXPECT_EQ(s.health().status, 200);
  auto labs = s.send({"GET", "/labs", "", s.adminToken()});
  EXPECT_EQ(labs.status, 200) << errorOf(labs);
  auto write =
      s.send({"POST", "/taxa", web::JSON{{"name_latin", s.unique("Post")}}.dump(), s.adminToken()});
  EXPECT_EQ(write.status, 200) << errorOf(write);
}

// A transaction that asks the pool for a second connection after its commit (the log row)
// while it still holds the first one starved a small pool: every request waited for ever.
TEST_F(StackTest, SixtyFourWritesOfARouteAtOnceOnAPoolOfFour) {
  struct Case {
    const char* route;
    const char* logAction;  // each success writes one log row with this action
  };
  const Case cases[] = {
      {"POST /specimens", "标本入库"},
      {"POST /specimen-items/:id/scrap", "标本报废"},
      {"POST /auth/login", "登录"},
      {"POST /borrows", "提交借用"},
      {"POST /borrows/:id/approve", "审批借用"},
      {"POST /borrows/:id/lend", "扫码借出"},
      {"POST /borrows/:id/return", "归还验收"},
      {"POST /compensations/:id/resolve", "处理赔偿"},
      {"POST /dicts", "维护字典"},
      {"PUT /configs", "修改参数"},
      {"POST /users", "新增用户"},
      {"PUT /users/:id", "修改用户"},
      {"PUT /roles/:id/menus", "调整角色权限"},
      {"POST /files", "上传附件"},
  };
  constexpr int kRequests = 64;
  auto routes = writeRoutes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto requests = routeNamed(routes, c.route).prepare(*s, kRequests);
    auto logged = [&] {
      return scalar(s->pool(), "SELECT count(*) FROM sys_log WHERE action = $1", c.logAction);
    };
    auto before = std::stoll(logged());
    auto answers = sendTogether(*s, requests);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, 200) << "request " << i << ": " << errorOf(answers[i]);
    }
    EXPECT_EQ(logged(), std::to_string(before + kRequests));
    EXPECT_EQ(halfWritten(s->pool()), "");
    expectServing(*s);
  }
}

TEST_F(StackTest, EveryWriteRouteTakesMoreRequestsThanConnections) {
  constexpr int kRequests = 4 * kPoolSize;
  for (const auto& route : writeRoutes()) {
    SCOPED_TRACE(route.name);
    auto answers = sendTogether(*s, route.prepare(*s, kRequests));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, route.ok) << "request " << i << ": " << errorOf(answers[i]);
    }
  }
  EXPECT_EQ(halfWritten(s->pool()), "");
  expectServing(*s);
}

}  // namespace
}  // namespace loadtest
