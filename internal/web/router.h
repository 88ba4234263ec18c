#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

class Engine;

// A set of routes sharing a path prefix and the layers that run before their handlers.
class Group {
 public:
  Group group(const std::string& prefix, Chain layers = {}) const;
  void handle(const std::string& method, const std::string& path, Chain handlers) const;
  void GET(const std::string& path, Chain handlers) const { handle("GET", path, std::move(handlers)); }
  void POST(const std::string& path, Chain handlers) const { handle("POST", path, std::move(handlers)); }
  void PUT(const std::string& path, Chain handlers) const { handle("PUT", path, std::move(handlers)); }
  void DELETE(const std::string& path, Chain handlers) const {
    handle("DELETE", path, std::move(handlers));
  }

 private:
  friend class Engine;
  Group(Engine& engine, std::string prefix, Chain layers)
      : engine_(&engine), prefix_(std::move(prefix)), layers_(std::move(layers)) {}
  Engine* engine_;
  std::string prefix_;
  Chain layers_;
};

// Routes requests by method and path. Patterns have static segments, ":name" segments and
// at most one trailing "*name" that takes the rest of the path (with its leading slash).
// Layers added with use() run ahead of every request, matched or not. An unknown path, or a
// known path with another method, answers 404 "404 page not found"; a path that differs from
// a route only by a trailing slash is redirected (301 for GET, 307 otherwise).
class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global layers; add them before any route.
  void use(Handler layer);
  Group group(const std::string& prefix, Chain layers = {});
  Group root() { return group(""); }
  void handle(const std::string& method, const std::string& path, Chain handlers);

  void serve(Context& c) const;

 private:
  struct Segment {
    enum Kind { kStatic, kParam, kCatchAll } kind;
    std::string text;  // the static text or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    int staticCount = 0;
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
