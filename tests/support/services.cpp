/*
 * Connects tests to the services named in environment variables and gives them databases, HTTP
 * requests and a live server. A missing variable throws with a hint on how to run the tests.
 * TestDatabase creates and drops its database through adminExec(), which opens a new admin
 * connection for each call, and LiveServer puts a router behind a real port that request() can
 * reach.
 */
#include "support/services.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

std::string required(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(fmt::format(
        "{} is not set: run the tests through scripts/test, which starts the services", name));
  }
  return v;
}

}  // namespace

std::string pgAdminURL() { return required("SPECIMEN_TEST_PG_URL"); }
std::string redisAddr() { return required("SPECIMEN_TEST_REDIS_ADDR"); }
std::string s3Endpoint() { return required("SPECIMEN_TEST_S3_ENDPOINT"); }
std::string s3Access() { return required("SPECIMEN_TEST_S3_ACCESS"); }
std::string s3Secret() { return required("SPECIMEN_TEST_S3_SECRET"); }
std::string s3Support() { return required("SPECIMEN_TEST_S3_SUPPORT"); }

std::string urlFor(const std::string& database) {
  auto url = pgAdminURL();
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash) + "/" + database + tail;
}

void adminExec(const std::string& sql) {
  PGconn* c = PQconnectdb(pgAdminURL().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("test database: " + msg);
  }
  // Drops notices, such as the one DROP DATABASE IF EXISTS raises for a missing database, which
  // libpq would print to stderr.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  // Copied now, because the message belongs to the connection that is finished below.
  std::string msg = ok ? "" : PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("test database: " + msg);
}

TestDatabase::TestDatabase(const std::string& prefix) {
  // The process id keeps parallel test programs apart, the counter the databases within one
  // program: t_x_812_0, then t_x_812_1.
  static std::atomic<int> counter{0};
  name_ = fmt::format("t_{}_{}_{}", prefix, ::getpid(), counter++);
  adminExec(fmt::format("DROP DATABASE IF EXISTS {}", name_));
  adminExec(fmt::format(
      "CREATE DATABASE {} TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'", name_));
}

TestDatabase::~TestDatabase() {
  // An exception must not leave a destructor. FORCE ends sessions that are still open, which would
  // otherwise block the drop.
  try {
    adminExec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
  } catch (...) {
  }
}

Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers, const std::string& body) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(30, 0));
  Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  for (const auto& [k, v] : headers) req.set(k, v);
  // POST and PUT state a length even for an empty body, so that the server sees "Content-Length:
  // 0".
  if (!body.empty() || method == "POST" || method == "PUT") req.setContentLength(body.size());
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse resp;
  std::istream& in = session.receiveResponse(resp);
  Response out;
  out.status = resp.getStatus();
  for (const auto& [k, v] : resp) out.headers[k] = v;
  // A HEAD answer carries no body, whatever length its headers state.
  if (method != "HEAD") {
    std::ostringstream ss;
    Poco::StreamCopier::copyStream(in, ss);
    out.body = ss.str();
  }
  return out;
}

LiveServer::LiveServer(const web::Router& router, web::ServerOptions options) {
  // Port 0 lets the system choose; port() tells which one it became.
  auto s = web::HttpServer::listen("127.0.0.1:0", router, std::move(options));
  if (!s) throw std::runtime_error(s.error());
  server_ = std::move(*s);
  server_->start();
}

}  // namespace testsupport
