#include "httpserver/helpers.h"
#include "httpserver/server.h"

namespace httpserver {

void Server::listDicts(web::Context& c) { fail(c, 501, "未实现"); }

void Server::saveDict(web::Context& c) { fail(c, 501, "未实现"); }

void Server::deleteDict(web::Context& c) { fail(c, 501, "未实现"); }

void Server::listConfigs(web::Context& c) { fail(c, 501, "未实现"); }

void Server::updateConfigs(web::Context& c) { fail(c, 501, "未实现"); }

void Server::listLogs(web::Context& c) { fail(c, 501, "未实现"); }

}  // namespace httpserver
