/*
 * Builds the table that binds each method and path of the HTTP service to a chain of handlers. A
 * request meets the router-wide layers first, then the chain of its group, and last the route's
 * own list, where a guard stands ahead of the Server method that does the work. The position in
 * these lists is therefore the order of the checks, and a new route has to name its own guard. The
 * handlers keep a bare pointer to the Server, so the Server must outlive the router returned.
 */
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "web/layers.h"

namespace httpserver {

std::unique_ptr<web::Router> Server::Router() {
  auto e = std::make_unique<web::Router>();
  // Binds a member function to this object in the form the router takes. The inner lambda copies
  // the pointer to the Server and the method pointer, not the Server itself.
  auto h = [this](void (Server::*method)(web::Context&)) {
    return web::Handler([this, method](web::Context& c) { (this->*method)(c); });
  };

  // Both layers go on the router itself before any group is made, so no route has to list them.
  e->use(web::recovery);
  e->use(web::cors);

  // The health answer is a constant: handing it to a worker would cost more than it does.
  e->handle("GET", "/health", {h(&Server::health)}, {.ioThread = true});

  // Every API route first refuses query text that no handler may pass to the database; it
  // runs ahead of authentication, which reads a token from the query too.
  auto open = e->group("/api/v1", {checkQuery});
  // Login stays outside the authenticated group, because a caller who comes to get a token has
  // none to show yet.
  open.POST("/auth/login", {h(&Server::login)});

  // Every other API route: authentication, then the route's guard, then its handler.
  auto api = e->group("/api/v1", {checkQuery, h(&Server::authenticate)});
  // This route, logout and the list of labs carry no guard: being authenticated is enough for
  // them.
  api.GET("/auth/me", {h(&Server::me)});
  api.POST("/auth/logout", {h(&Server::logout)});
  api.GET("/labs", {h(&Server::listLabs)});
  // Changing labs asks for the permission that also covers user accounts; labs have no permission
  // name of their own.
  api.POST("/labs", {require("system.user"), h(&Server::createLab)});
  api.PUT("/labs/:id", {require("system.user"), h(&Server::updateLab)});
  api.GET("/specimens", {require("specimen.view"), h(&Server::listSpecimens)});
  api.POST("/specimens", {require("specimen.manage"), h(&Server::createSpecimen)});
  api.GET("/specimens/:id", {require("specimen.view"), h(&Server::getSpecimen)});
  api.PUT("/specimens/:id", {require("specimen.manage"), h(&Server::updateSpecimen)});
  api.POST("/specimens/:id/identifications",
           {require("specimen.manage"), h(&Server::addIdentification)});
  api.GET("/specimen-items", {require("specimen.view"), h(&Server::listItems)});
  api.PUT("/specimen-items/:id", {require("specimen.manage"), h(&Server::updateItem)});
  api.POST("/specimen-items/:id/scrap", {require("specimen.manage"), h(&Server::scrapItem)});
  api.GET("/scan", {require("specimen.view"), h(&Server::scan)});
  // Reading locations goes with viewing specimens, so a role can look up where items lie without
  // being able to edit the locations.
  api.GET("/locations", {require("specimen.view"), h(&Server::listLocations)});
  api.POST("/locations", {require("location.manage"), h(&Server::createLocation)});
  api.PUT("/locations/:id", {require("location.manage"), h(&Server::updateLocation)});
  api.DELETE("/locations/:id", {require("location.manage"), h(&Server::deleteLocation)});
  api.GET("/movements", {require("movement.view"), h(&Server::listMovements)});
  api.GET("/taxa", {require("species.view"), h(&Server::listTaxa)});
  api.POST("/taxa", {require("species.manage"), h(&Server::createTaxon)});
  api.PUT("/taxa/:id", {require("species.manage"), h(&Server::updateTaxon)});
  api.DELETE("/taxa/:id", {require("species.manage"), h(&Server::deleteTaxon)});
  api.GET("/species", {require("species.view"), h(&Server::listSpecies)});
  api.POST("/species", {require("species.manage"), h(&Server::createSpecies)});
  api.PUT("/species/:id", {require("species.manage"), h(&Server::updateSpecies)});
  // Stocktakes have one permission for reading and writing alike, unlike specimens, taxa and
  // borrows.
  api.GET("/stocktakes", {require("stocktake.manage"), h(&Server::listStocktakes)});
  api.POST("/stocktakes", {require("stocktake.manage"), h(&Server::createStocktake)});
  api.GET("/stocktakes/:id", {require("stocktake.manage"), h(&Server::getStocktake)});
  api.PUT("/stocktakes/:id/items", {require("stocktake.manage"), h(&Server::updateStocktakeItem)});
  api.POST("/stocktakes/:id/confirm", {require("stocktake.manage"), h(&Server::confirmStocktake)});
  api.GET("/borrows", {require("borrow.view"), h(&Server::listBorrows)});
  // Applying for a loan and deciding on it are separate permissions. Approval, hand-out and return
  // share borrow.approve, so borrow.apply by itself opens none of the three.
  api.POST("/borrows", {require("borrow.apply"), h(&Server::createBorrow)});
  api.GET("/borrows/:id", {require("borrow.view"), h(&Server::getBorrow)});
  api.POST("/borrows/:id/approve", {require("borrow.approve"), h(&Server::approveBorrow)});
  api.POST("/borrows/:id/lend", {require("borrow.approve"), h(&Server::lendBorrow)});
  api.POST("/borrows/:id/return", {require("borrow.approve"), h(&Server::returnBorrow)});
  api.GET("/alerts", {require("alert.view"), h(&Server::listAlerts)});
  // Either permission opens the list, while resolving an entry below takes compensation.manage
  // alone.
  api.GET("/compensations", {requireAny({"compensation.manage", "compensation.view"}),
                             h(&Server::listCompensations)});
  api.POST("/compensations/:id/resolve",
           {require("compensation.manage"), h(&Server::resolveCompensation)});

  api.GET("/dashboard", {require("dashboard"), h(&Server::dashboard)});
  api.GET("/stats", {require("stats.view"), h(&Server::stats)});
  api.GET("/stats/export", {require("stats.view"), h(&Server::exportStats)});

  // Reading dictionaries needs only the dashboard permission; system.dict is asked for changes.
  api.GET("/dicts", {require("dashboard"), h(&Server::listDicts)});
  api.POST("/dicts", {require("system.dict"), h(&Server::saveDict)});
  api.DELETE("/dicts/:id", {require("system.dict"), h(&Server::deleteDict)});
  api.GET("/configs", {require("system.config"), h(&Server::listConfigs)});
  api.PUT("/configs", {require("system.config"), h(&Server::updateConfigs)});
  api.GET("/logs", {require("system.log"), h(&Server::listLogs)});

  api.GET("/users", {require("system.user"), h(&Server::listUsers)});
  api.POST("/users", {require("system.user"), h(&Server::createUser)});
  api.PUT("/users/:id", {require("system.user"), h(&Server::updateUser)});
  api.GET("/roles", {require("system.role"), h(&Server::listRoles)});
  api.PUT("/roles/:id/menus", {require("system.role"), h(&Server::updateRoleMenus)});

  api.GET("/backups", {require("system.backup"), h(&Server::listBackups)});
  api.POST("/backups", {require("system.backup"), h(&Server::createBackup)});
  api.GET("/backups/:name", {require("system.backup"), h(&Server::downloadBackup)});
  api.POST("/backups/:name/restore", {require("system.backup"), h(&Server::restoreBackup)});

  api.upload("POST", "/files", {require("specimen.view"), h(&Server::uploadFile)});
  api.GET("/files", {require("specimen.view"), h(&Server::listFiles)});
  api.GET("/files/:id", {require("specimen.view"), h(&Server::downloadFile)});
  // The three hooks share one guard and one handler, so a further hook needs only its path in this
  // list.
  for (const char* hook : {"/extensions/sensor", "/extensions/access", "/extensions/notify"}) {
    api.POST(hook, {require("system.config"), h(&Server::acceptExtension)});
  }

  // Without a configured console directory none of these three routes exists. They sit on the
  // router itself, not in an API group, so the console's files load before anyone has logged in.
  if (!cfg_.AdminDist.empty()) {
    // The target ends in a slash because the wildcard route below starts at "/admin/"; plain
    // "/admin" needs its own route to get there. A 302 is temporary, so browsers keep asking
    // instead of remembering the redirect for good.
    auto toConsole = [](web::Context& c) { c.redirect(302, "/admin/"); };
    e->handle("GET", "/", {toConsole});
    e->handle("GET", "/admin", {toConsole});
    e->handle("GET", "/admin/*filepath", {h(&Server::serveAdmin)});
  }
  return e;
}

}  // namespace httpserver
