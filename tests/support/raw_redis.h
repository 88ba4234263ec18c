// Plain Redis commands on a connection of their own, for tests: what the client under test
// does not offer (TTL, EXISTS, CONFIG) and looking at keys without going through the server.
#pragma once

#include <string>
#include <vector>

#include "support/services.h"

struct redisContext;

namespace testsupport {

class RawRedis {
 public:
  // Connects to addr ("host:port"); throws std::runtime_error when it cannot.
  explicit RawRedis(const std::string& addr = redisAddr());
  ~RawRedis();
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  // The reply as text: a string as is, an integer in decimal, "<nil>" for no value,
  // "<error: ...>" for an error reply or a broken connection.
  std::string command(const std::vector<std::string>& args);
  std::string get(const std::string& key) { return command({"GET", key}); }
  // The key's time to live in seconds (-1 without one, -2 when missing), -100 on an error.
  long long ttl(const std::string& key);
  bool exists(const std::string& key) { return command({"EXISTS", key}) == "1"; }

 private:
  redisContext* ctx_ = nullptr;
};

}  // namespace testsupport
