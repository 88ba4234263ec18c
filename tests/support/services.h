#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "web/context.h"
#include "web/http_server.h"
#include "web/router.h"

namespace testsupport {

// Addresses of the throwaway services that the test command started.
std::string pgAdminURL();  // SPECIMEN_TEST_PG_URL
std::string redisAddr();   // SPECIMEN_TEST_REDIS_ADDR
// The SigV4-checking object store: "host:port", its credentials, and the folder of its
// scripts and npm packages (tests/support/s3).
std::string s3Endpoint();  // SPECIMEN_TEST_S3_ENDPOINT
std::string s3Access();    // SPECIMEN_TEST_S3_ACCESS
std::string s3Secret();    // SPECIMEN_TEST_S3_SECRET
std::string s3Support();   // SPECIMEN_TEST_S3_SUPPORT

// The admin URL with its database name replaced.
std::string urlFor(const std::string& database);

// A database made for one suite (UTF-8) and dropped when the object goes.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& prefix);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const std::string& name() const { return name_; }
  std::string url() const { return urlFor(name_); }

 private:
  std::string name_;
};

// Runs one SQL text on the admin database (CREATE/DROP DATABASE and the like).
void adminExec(const std::string& sql);

struct Response {
  int status = 0;
  std::map<std::string, std::string, web::HeaderLess> headers;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 request to 127.0.0.1:port; target is sent as given (no normalisation).
Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {},
                 const std::string& body = {});

// A router served over real HTTP on a free loopback port for the test's lifetime.
class LiveServer {
 public:
  explicit LiveServer(const web::Router& router, web::ServerOptions options = {});
  std::uint16_t port() const { return server_->port(); }
  Response call(const std::string& method, const std::string& target,
                const std::map<std::string, std::string>& headers = {},
                const std::string& body = {}) const {
    return request(port(), method, target, headers, body);
  }

 private:
  std::unique_ptr<web::HttpServer> server_;
};

}  // namespace testsupport
