#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // Labs and storage locations.
  void listLabs(web::Context& c);
  void createLab(web::Context& c);
  void updateLab(web::Context& c);
  void listLocations(web::Context& c);
  void createLocation(web::Context& c);
  void updateLocation(web::Context& c);
  void deleteLocation(web::Context& c);

  // Specimens, intake and identifications.
  void listSpecimens(web::Context& c);
  void createSpecimen(web::Context& c);
  void getSpecimen(web::Context& c);
  void updateSpecimen(web::Context& c);
  void addIdentification(web::Context& c);

  // Items, scanning and the movement journal.
  void listItems(web::Context& c);
  void updateItem(web::Context& c);
  void scrapItem(web::Context& c);
  void scan(web::Context& c);
  void listMovements(web::Context& c);

  // Taxa and species.
  void listTaxa(web::Context& c);
  void createTaxon(web::Context& c);
  void updateTaxon(web::Context& c);
  void deleteTaxon(web::Context& c);
  void listSpecies(web::Context& c);
  void createSpecies(web::Context& c);
  void updateSpecies(web::Context& c);

 private:
  // The items of a specimen, oldest first, each with its location label; a failed query
  // gives an empty list.
  web::JSON loadItems(std::int64_t specimenID);

  config::Config cfg_;
  db::Pool& db_;
  redis::Client& rdb_;
  std::mutex mu_;  // guards lastDue_
  std::chrono::system_clock::time_point lastDue_{};
};

std::unique_ptr<Server> New(config::Config cfg, db::Pool& pool, redis::Client& rdb);

}  // namespace httpserver
