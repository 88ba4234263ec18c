#include "httpserver/helpers.h"
#include "httpserver/server.h"

namespace httpserver {

void Server::listBackups(web::Context& c) { fail(c, 501, "未实现"); }

void Server::createBackup(web::Context& c) { fail(c, 501, "未实现"); }

void Server::downloadBackup(web::Context& c) { fail(c, 501, "未实现"); }

void Server::restoreBackup(web::Context& c) { fail(c, 501, "未实现"); }

}  // namespace httpserver
