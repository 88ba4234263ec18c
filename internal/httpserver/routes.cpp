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

  if (!cfg_.AdminDist.empty()) {
    auto toConsole = [](web::Context& c) { c.redirect(302, "/admin/"); };
    e->handle("GET", "/", {toConsole});
    e->handle("GET", "/admin", {toConsole});
    e->handle("GET", "/admin/*filepath", {h(&Server::serveAdmin)});
  }
  return e;
}

}  // namespace httpserver
