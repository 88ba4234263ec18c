#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

class Router;

// How the listener takes in a request body before the handlers run: in memory up to the
// JSON limit, or spooled to a temporary file up to the upload limit.
enum class BodyKind { kJSON, kUpload };

// How the listener treats one route's requests.
struct RouteOptions {
  BodyKind body = BodyKind::kJSON;
  // Answered on the I/O thread that read the request instead of on a worker: only for
  // handlers that never block (no database, no Redis, no files), whose answer costs less than
  // the hand-over to a worker.
  bool ioThread = false;
};

// A set of routes sharing a path prefix and the layers that run before their handlers.
class Group {
 public:
  Group group(const std::string& prefix, Chain layers = {}) const;
  void handle(const std::string& method, const std::string& path, Chain handlers) const;
  void GET(const std::string& path, Chain handlers) const {
    handle("GET", path, std::move(handlers));
  }
  void POST(const std::string& path, Chain handlers) const {
    handle("POST", path, std::move(handlers));
  }
  void PUT(const std::string& path, Chain handlers) const {
    handle("PUT", path, std::move(handlers));
  }
  void DELETE(const std::string& path, Chain handlers) const {
    handle("DELETE", path, std::move(handlers));
  }
  // A route whose body may be large (file uploads): the listener spools it to a temporary
  // file, up to the upload limit, and the handlers read it through Context::bodyStream().
  void upload(const std::string& method, const std::string& path, Chain handlers) const;

 private:
  friend class Router;
  Group(Router& router, std::string prefix, Chain layers)
      : router_(&router), prefix_(std::move(prefix)), layers_(std::move(layers)) {}
  Router* router_;
  std::string prefix_;
  Chain layers_;
};

// Routes requests by method and path. Patterns have static segments, ":name" segments and
// at most one trailing "*name" that takes the rest of the path (with its leading slash).
// Layers added with use() run ahead of every request, matched or not. An unknown path, or a
// known path with another method, answers 404 "404 page not found"; a path that differs from
// a route only by a trailing slash is redirected (301 for GET, 307 otherwise).
class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global layers; add them before any route. For a request that no route takes (a 404, a
  // trailing-slash redirect, a CORS preflight) the listener runs them on its I/O thread, so
  // they must stay cheap and never block (no database, no Redis).
  void use(Handler layer);
  Group group(const std::string& prefix, Chain layers = {});
  Group root() { return group(""); }
  void handle(const std::string& method, const std::string& path, Chain handlers,
              RouteOptions options = {});

  // What the listener needs to know once a request's header is in: whether a route takes
  // the request, and how its body is read. path is percent-decoded; a path without a route
  // (a 404 or a trailing-slash redirect) reads its body as JSON.
  struct RouteInfo {
    bool matched = false;
    RouteOptions options;
  };
  RouteInfo lookup(std::string_view method, std::string_view path) const;

  void serve(Context& c) const;
  // Answers status with a JSON value after the global layers, without running any route:
  // the listener refuses a request this way (a body over its limit) and the answer still
  // carries what the layers add to every answer.
  void refuse(Context& c, int status, const JSON& value) const;

 private:
  struct Segment {
    enum Kind { kStatic, kParam, kCatchAll } kind;
    std::string text;  // the static text or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    int staticCount = 0;
    RouteOptions options;
    Chain chain;  // global layers, group layers, then the handlers
  };
  using Params = std::vector<std::pair<std::string, std::string>>;

  static bool match(const Route& r, std::string_view path, Params* params);
  const Route* find(std::string_view method, std::string_view path, Params* params) const;

  Chain layers_;
  Chain notFound_;
  std::vector<Route> routes_;
};

}  // namespace web
