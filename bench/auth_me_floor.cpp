// The floor under GET /api/v1/auth/me: the same Redis and database work, run by N threads
// in one process without HTTP, for a fixed time. Prints "<operations/s> <p99 ms> <errors>".
//
//   auth_me_floor raw      PG_URL REDIS_ADDR SECRET TOKEN THREADS SECONDS
//   auth_me_floor handlers PG_URL REDIS_ADDR SECRET TOKEN THREADS SECONDS
//
// "raw" does per operation exactly the data work of an authenticated profile request: one
// Redis GET of "user:sess:<uid>" (compared with the token's jti), the single-row account read
// of the authentication layer and the menu query of the profile, with every row read. The
// statements are copies of the server's (keep them in step with httpserver/auth.cpp and
// httpserver/menus.cpp). "handlers" runs the server's own authentication layer and profile
// handler on a request context built in memory: the raw work plus token checking and JSON.
//
// Both use the production db::Pool and redis::Client with their default sizes, the same
// limits the server runs with, so the difference to the HTTP figures is what the HTTP path
// (POCO, the adapter, routing, the layers) costs, not a different amount of database access.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "crypto/token.h"
#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "web/context.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::seconds(1);

constexpr const char* kUserSQL =
    "SELECT u.id, u.username, u.display_name, u.role_code, r.name, u.lab_id, u.class_name, "
    "u.enabled, u.password_hash FROM sys_user u JOIN sys_role r ON r.code = u.role_code "
    "WHERE u.id = $1";

constexpr const char* kMenuSQL =
    "SELECT m.id, m.parent_id, m.title, m.path, m.perm, m.icon FROM sys_menu m "
    "JOIN sys_role_menu rm ON rm.menu_id = m.id JOIN sys_role r ON r.id = rm.role_id "
    "WHERE r.code = $1 ORDER BY m.sort, m.id";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s raw|handlers PG_URL REDIS_ADDR SECRET TOKEN THREADS SECONDS\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::string token = argv[5];
  int threads = std::atoi(argv[6]);
  auto seconds = std::chrono::seconds(std::atoi(argv[7]));

  auto payloadStart = token.find('.') + 1;
  auto payloadText = crypto::unbase64url(
      std::string_view(token).substr(payloadStart, token.rfind('.') - payloadStart));
  auto payload = nlohmann::json::parse(payloadText.value_or(""), nullptr, false);
  if (!payload.is_object()) {
    std::fprintf(stderr, "the token has no readable payload\n");
    return 2;
  }
  std::int64_t uid = payload["uid"];
  std::string jti = payload["jti"];
  std::string role = payload["role"];

  auto pool = db::Pool::open(argv[2]);
  if (!pool) {
    std::fprintf(stderr, "postgres: %s\n", pool.error().message.c_str());
    return 1;
  }
  redis::Client rdb(argv[3], "");
  config::Config cfg;
  cfg.JWTSecret = argv[4];
  auto server = httpserver::New(cfg, **pool, rdb);
  std::string userKey = "user:sess:" + std::to_string(uid);

  // One operation; false when it did not give what a 200 answer needs.
  auto raw = [&]() {
    auto sess = rdb.get(userKey);
    if (!sess || !*sess || **sess != jti) return false;
    auto user = (*pool)->queryRow(kUserSQL, uid);
    if (!user || !user->boolean(0, 7)) return false;
    auto menus = (*pool)->query(kMenuSQL, role);
    if (!menus) return false;
    std::size_t bytes = 0;
    for (int i = 0; i < menus->size(); ++i) {
      bytes += menus->text(i, 2).size() + menus->text(i, 3).size() + menus->text(i, 4).size() +
               menus->text(i, 5).size() + static_cast<std::size_t>(menus->int64(i, 0));
    }
    return bytes > 0;
  };
  web::Headers headers{{"Authorization", "Bearer " + token}};
  auto handlers = [&]() {
    web::Context c("GET", "/api/v1/auth/me", headers, nullptr);
    server->authenticate(c);
    if (!c.aborted()) server->me(c);
    return c.status() == 200 && !c.responseBody().empty();
  };

  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto measureFrom = start + kWarmUp;
  auto until = measureFrom + seconds;
  std::vector<std::vector<std::uint32_t>> latencies(threads);  // microseconds
  std::atomic<long> errors{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[t];
      mine.reserve(200000);
      std::this_thread::sleep_until(start);
      for (;;) {
        auto began = Clock::now();
        if (began >= until) break;
        bool ok = mode == "raw" ? raw() : handlers();
        auto ended = Clock::now();
        if (began < measureFrom) continue;
        if (!ok) errors++;
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(ended - began).count()));
      }
    });
  }
  for (auto& w : workers) w.join();

  std::vector<std::uint32_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) {
    std::printf("0 0 %ld\n", errors.load());
    return 1;
  }
  std::sort(all.begin(), all.end());
  double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  double perSecond = static_cast<double>(all.size()) / static_cast<double>(seconds.count());
  std::printf("%.0f %.2f %ld\n", perSecond, p99, errors.load());
  return 0;
}
