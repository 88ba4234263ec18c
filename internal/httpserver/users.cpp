#include "httpserver/helpers.h"
#include "httpserver/server.h"

namespace httpserver {

void Server::listUsers(web::Context& c) { fail(c, 501, "未实现"); }

void Server::createUser(web::Context& c) { fail(c, 501, "未实现"); }

void Server::updateUser(web::Context& c) { fail(c, 501, "未实现"); }

void Server::listRoles(web::Context& c) { fail(c, 501, "未实现"); }

void Server::updateRoleMenus(web::Context& c) { fail(c, 501, "未实现"); }

}  // namespace httpserver
