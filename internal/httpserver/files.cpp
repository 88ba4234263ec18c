#include "httpserver/helpers.h"
#include "httpserver/server.h"

namespace httpserver {

void Server::uploadFile(web::Context& c) { fail(c, 501, "未实现"); }

void Server::listFiles(web::Context& c) { fail(c, 501, "未实现"); }

void Server::downloadFile(web::Context& c) { fail(c, 501, "未实现"); }

void Server::acceptExtension(web::Context& c) { fail(c, 501, "未实现"); }

}  // namespace httpserver
