#include "httpserver/server.h"
#include "web/layers.h"

namespace httpserver {

std::unique_ptr<web::Engine> Server::Router() {
  auto e = std::make_unique<web::Engine>();
  auto h = [this](void (Server::*method)(web::Context&)) {
    return web::Handler([this, method](web::Context& c) { (this->*method)(c); });
  };

  e->use(web::recovery);
  e->use(web::cors);

  e->handle("GET", "/health", {h(&Server::health)});

  auto open = e->group("/api/v1");
  open.POST("/auth/login", {h(&Server::login)});

  // Every other API route: authentication, then the route's guard, then its handler.
  auto api = e->group("/api/v1", {h(&Server::authenticate)});
  api.GET("/auth/me", {h(&Server::me)});
  api.POST("/auth/logout", {h(&Server::logout)});

  if (!cfg_.AdminDist.empty()) {
    auto toConsole = [](web::Context& c) { c.redirect(302, "/admin/"); };
    e->handle("GET", "/", {toConsole});
    e->handle("GET", "/admin", {toConsole});
    e->handle("GET", "/admin/*filepath", {h(&Server::serveAdmin)});
  }
  return e;
}

}  // namespace httpserver
