// PostgreSQL or Redis stopping or restarting underneath the server: every request is
// answered (an error answer names the outage), nothing is half-written, and the first request
// after the service is back succeeds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "load/load_stack.h"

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

// Senders keep sending the route's requests (over again once all were sent) while the service
// restarts, and stop when it is back; the last prepared request is kept back for after it.
void writesAcrossARestart(Stack& s, const Route& route, const Service& service) {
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
  std::this_thread::sleep_for(100ms);
  bool restarted = service.restart(s);
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(restarted) << service.log(s);

  for (const auto& list : answers) {
    for (const auto& a : list) EXPECT_EQ(envelopeProblem(a), "");
  }
  EXPECT_EQ(halfWritten(s.pool()), "");
  auto first = s.send(after);
  EXPECT_EQ(first.status, 200) << "first request after the restart: " << errorOf(first);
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
