#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob.h"
#include "config/config.h"
#include "db/db.h"
#include "redis/redis.h"
#include "web/router.h"

namespace httpserver {

// The object every handler works through. It does not own the pool or the Redis client:
// the entry point opens them before and closes them after.
class Server {
 public:
  Server(config::Config cfg, db::Pool& pool, redis::Client& rdb,
         std::shared_ptr<blob::Store> files = nullptr)
      : cfg_(std::move(cfg)), db_(pool), rdb_(rdb), files_(std::move(files)) {}

  // The router with every route, its layers and guards.
  std::unique_ptr<web::Router> Router();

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

  // Borrow orders, hand-out and return.
  void listBorrows(web::Context& c);
  void createBorrow(web::Context& c);
  void getBorrow(web::Context& c);
  void approveBorrow(web::Context& c);
  void lendBorrow(web::Context& c);
  void returnBorrow(web::Context& c);

  // Compensations and alerts.
  void listAlerts(web::Context& c);
  void listCompensations(web::Context& c);
  void resolveCompensation(web::Context& c);

  // Stocktakes.
  void listStocktakes(web::Context& c);
  void createStocktake(web::Context& c);
  void getStocktake(web::Context& c);
  void updateStocktakeItem(web::Context& c);
  void confirmStocktake(web::Context& c);

  // Dashboard, statistics and their export.
  void dashboard(web::Context& c);
  void stats(web::Context& c);
  void exportStats(web::Context& c);

  // Dictionaries, settings and the operation log.
  void listDicts(web::Context& c);
  void saveDict(web::Context& c);
  void deleteDict(web::Context& c);
  void listConfigs(web::Context& c);
  void updateConfigs(web::Context& c);
  void listLogs(web::Context& c);

  // Users, roles and role menus.
  void listUsers(web::Context& c);
  void createUser(web::Context& c);
  void updateUser(web::Context& c);
  void listRoles(web::Context& c);
  void updateRoleMenus(web::Context& c);

  // Database backups.
  void listBackups(web::Context& c);
  void createBackup(web::Context& c);
  void downloadBackup(web::Context& c);
  void restoreBackup(web::Context& c);

  // Attachments and the extension hooks.
  void uploadFile(web::Context& c);
  void listFiles(web::Context& c);
  void downloadFile(web::Context& c);
  void acceptExtension(web::Context& c);

  // The overdue sweep: one pass at once, then one at every tick of kOverdueTick, until stop
  // is requested. A pass runs only when "overdue_check_minutes" have passed since the last
  // one began.
  void RunOverdueLoop(std::stop_token stop);
  void markOverdue() { markOverdue(std::chrono::steady_clock::now()); }
  // The pass as if run at now, which is what the interval is measured on.
  void markOverdue(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds kOverdueTick{60};

 private:
  // What a confirmation at the counter does with one scanned item of an order.
  struct Move {
    bool lend = false;
    std::string result;  // return only: "intact", "damaged" or "missing"
    std::string amount;  // return only: the compensation amount, two decimals
    std::string remark;  // return only: the compensation remark
  };
  // Hands out or takes back the item with code on order orderID, and answers.
  void confirmMove(web::Context& c, std::int64_t orderID, const std::string& code,
                   const Move& move);

  // The items of a specimen, oldest first, each with its location label; a failed query
  // gives an empty list.
  web::JSON loadItems(std::int64_t specimenID);

  config::Config cfg_;
  db::Pool& db_;
  redis::Client& rdb_;
  // Where attachments are stored; chosen at start-up and kept for the life of the process.
  std::shared_ptr<blob::Store> files_;
  std::mutex mu_;  // guards lastDue_
  // When the last overdue pass began; empty before the first.
  std::optional<std::chrono::steady_clock::time_point> lastDue_;
};

std::unique_ptr<Server> New(config::Config cfg, db::Pool& pool, redis::Client& rdb,
                            std::shared_ptr<blob::Store> files = nullptr);

}  // namespace httpserver
