#include <filesystem>

#include "httpserver/server.h"
#include "web/static_files.h"

namespace httpserver {

namespace fs = std::filesystem;

// Serves the admin console as a single-page application: a file that exists is served as it
// is; anything else (a client-side route, a folder, a path that tries to leave the folder)
// gets the console's index.html.
void Server::serveAdmin(web::Context& c) {
  const fs::path root = cfg_.AdminDist;
  std::string rest = c.param("filepath");
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) {
    web::serveFile(c, root / "index.html");
    return;
  }
  std::string unified = rest;
  for (auto& ch : unified) {
    if (ch == '\\') ch = '/';
  }
  auto joined = (root / fs::path(unified).lexically_normal()).lexically_normal();
  auto rel = joined.lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") {
    web::serveFile(c, root / "index.html");
    return;
  }
  std::error_code ec;
  auto st = fs::status(joined, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    web::serveFile(c, joined);
    return;
  }
  web::serveFile(c, root / "index.html");
}

}  // namespace httpserver
