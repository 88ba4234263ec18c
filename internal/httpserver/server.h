#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "redis/redis.h"
#include "web/router.h"

namespace httpserver {

// The object every handler works through. It does not own the pool or the Redis client:
// the entry point opens them before and closes them after.
class Server {
 public:
  Server(config::Config cfg, db::Pool& pool, redis::Client& rdb)
      : cfg_(std::move(cfg)), db_(pool), rdb_(rdb) {}

  // The engine with every route, its layers and guards.
  std::unique_ptr<web::Engine> Router();

  const config::Config& cfg() const { return cfg_; }

  // Layers and guards.
  void authenticate(web::Context& c);
  web::Handler require(std::string perm);
  web::Handler requireAny(std::vector<std::string> perms);

  // The menu tree of a role, roots in order.
  std::expected<web::JSON, db::Error> menusFor(const std::string& roleCode);

  // Handlers.
  void health(web::Context& c);
  void serveAdmin(web::Context& c);
  void login(web::Context& c);
  void me(web::Context& c);
  void logout(web::Context& c);

 private:
  config::Config cfg_;
  db::Pool& db_;
  redis::Client& rdb_;
  std::mutex mu_;  // guards lastDue_
  std::chrono::system_clock::time_point lastDue_{};
};

std::unique_ptr<Server> New(config::Config cfg, db::Pool& pool, redis::Client& rdb);

}  // namespace httpserver
