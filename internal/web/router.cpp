/*
 * Turns path patterns into lists of segments and picks the handler chain for a request by trying
 * the routes in order. Groups only collect a prefix and layers; their routes end up in
 * Router::handle, which puts the router's own layers in front. Each route keeps a finished copy of
 * its chain, so layers have to be added before the first route. Serving a request runs the
 * matching chain, redirects to the path with its final slash added or removed, or runs the
 * not-found chain.
 */
#include "web/router.h"

#include <algorithm>
#include <stdexcept>

namespace web {

Group Group::group(const std::string& prefix, Chain layers) const {
  Chain all = layers_;
  all.insert(all.end(), layers.begin(), layers.end());
  return Group(*router_, prefix_ + prefix, std::move(all));
}

// Prefix and path are joined as they are, with no slash added: "/api" and "/labs" give
// "/api/labs". The group's layers run before the handlers.
void Group::handle(const std::string& method, const std::string& path, Chain handlers) const {
  Chain all = layers_;
  all.insert(all.end(), handlers.begin(), handlers.end());
  router_->handle(method, prefix_ + path, std::move(all));
}

void Group::upload(const std::string& method, const std::string& path, Chain handlers) const {
  Chain all = layers_;
  all.insert(all.end(), handlers.begin(), handlers.end());
  router_->handle(method, prefix_ + path, std::move(all), {.body = BodyKind::kUpload});
}

Router::Router() {
  notFound_.push_back([](Context& c) { c.text(404, "text/plain", "404 page not found"); });
}

void Router::use(Handler layer) {
  if (!routes_.empty()) throw std::logic_error("web: layers must be added before routes");
  layers_.push_back(layer);
  // The 404 handler put in by the constructor stays last, so layers run before it in the order
  // they were added. The push_back above must come first, since this line moves layer away.
  notFound_.insert(notFound_.end() - 1, std::move(layer));
}

Group Router::group(const std::string& prefix, Chain layers) {
  return Group(*this, prefix, std::move(layers));
}

void Router::handle(const std::string& method, const std::string& path, Chain handlers,
                    RouteOptions options) {
  if (path.empty() || path.front() != '/') throw std::logic_error("web: path must begin with /");
  Route r;
  r.method = method;
  r.options = options;
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      r.segments.push_back({Segment::kParam, std::string(seg.substr(1))});
    } else if (!seg.empty() && seg.front() == '*') {
      if (slash != std::string_view::npos) throw std::logic_error("web: catch-all must be last");
      r.segments.push_back({Segment::kCatchAll, std::string(seg.substr(1))});
    } else {
      r.segments.push_back({Segment::kStatic, std::string(seg)});
      ++r.staticCount;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  r.chain = layers_;
  r.chain.insert(r.chain.end(), handlers.begin(), handlers.end());
  // The sort is stable, so routes with equally many static segments keep the order in which they
  // were added. With "/labs/new" (2) ahead of "/labs/:id" (1), "new" is not taken for an id.
  routes_.push_back(std::move(r));
  // Static segments win over parameters when two patterns match the same path.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const Route& a, const Route& b) { return a.staticCount > b.staticCount; });
}

bool Router::match(const Route& r, std::string_view path, Params* params) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  Params found;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& seg = r.segments[i];
    if (seg.kind == Segment::kCatchAll) {
      // The catch-all takes the rest of the path including the slash before it.
      found.emplace_back(seg.text, std::string(path.substr(pos - 1)));
      if (params) *params = std::move(found);
      return true;
    }
    if (pos > path.size()) return false;
    auto slash = path.find('/', pos);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    auto part = path.substr(pos, end - pos);
    if (seg.kind == Segment::kStatic) {
      if (part != seg.text) return false;
    } else {
      if (part.empty()) return false;
      found.emplace_back(seg.text, std::string(part));
    }
    bool last = i + 1 == r.segments.size();
    if (last) {
      if (end != path.size()) return false;
    } else {
      bool nextIsCatchAll = r.segments[i + 1].kind == Segment::kCatchAll;
      if (slash == std::string_view::npos) return false;
      if (!nextIsCatchAll && slash + 1 > path.size()) return false;
    }
    pos = end + 1;
  }
  if (params) *params = std::move(found);
  return true;
}

// The first match wins, which relies on the order kept by handle. The pointer leads into routes_,
// so adding a route invalidates it.
const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  Params* params) const {
  for (const auto& r : routes_) {
    if (r.method == method && match(r, path, params)) return &r;
  }
  return nullptr;
}

Router::RouteInfo Router::lookup(std::string_view method, std::string_view path) const {
  if (const Route* r = find(method, path, nullptr)) return {.matched = true, .options = r->options};
  return {};
}

// Runs the router's layers before the JSON answer, but no group's layers, as no route is involved.
void Router::refuse(Context& c, int status, const JSON& value) const {
  Chain chain = layers_;
  chain.push_back([status, value](Context& ctx) { ctx.json(status, value); });
  c.run(chain);
}

void Router::serve(Context& c) const {
  Params params;
  if (const Route* r = find(c.method(), c.path(), &params)) {
    c.setParams(std::move(params));
    c.run(r->chain);
    return;
  }
  const std::string& p = c.path();
  if (p != "/") {
    // "/labs/" is tried as "/labs" and "/labs" as "/labs/". The root is left out because removing
    // its slash would leave an empty path.
    std::string other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    if (find(c.method(), other, nullptr) != nullptr) {
      std::string location = other;
      if (!c.rawQuery().empty()) location += "?" + c.rawQuery();
      // 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
      // POST.
      c.redirect(c.method() == "GET" ? 301 : 307, location);
      return;
    }
  }
  c.run(notFound_);
}

}  // namespace web
