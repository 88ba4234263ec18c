/*
 * Creates the Server, moving the configuration and file store into it and borrowing the
 * connections, and answers the health check.
 */
#include "httpserver/server.h"

namespace httpserver {

std::unique_ptr<Server> New(config::Config cfg, db::Pool& pool, redis::Client& rdb,
                            std::shared_ptr<blob::Store> files) {
  return std::make_unique<Server>(std::move(cfg), pool, rdb, std::move(files));
}

void Server::health(web::Context& c) { c.json(200, {{"ok", true}, {"service", "specimen"}}); }

}  // namespace httpserver
