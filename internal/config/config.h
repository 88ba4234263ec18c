#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace config {

// Settings read once from the environment at start-up; never changed while running.
struct Config {
  std::string HTTPAddr;
  std::string DatabaseURL;
  std::string RedisAddr;
  std::string RedisPassword;
  std::string MinioEndpoint;
  std::string MinioAccess;
  std::string MinioSecret;
  std::string MinioBucket;
  bool MinioSSL = false;
  std::string JWTSecret;
  std::string DataDir;
  std::string AdminDist;
  // Initial passwords of the four seeded accounts; empty means "generate one".
  std::string SeedPasswordAdmin;
  std::string SeedPasswordLabAdmin;
  std::string SeedPasswordTeacher;
  std::string SeedPasswordStudent;
  // Database connections kept by the pool; 0 picks the default (see db::Pool::open).
  int DBPoolSize = 0;
  // How long a request waits for a free database connection before it fails.
  int DBPoolWaitMs = 5000;
  // The largest upload body (multipart attachments), spooled to a temporary file.
  std::int64_t UploadMaxBytes = 256LL << 20;
};

// The variable's value with surrounding white space removed, or the fallback when blank.
std::string env(const char* name, const std::string& fallback);

// The variable as a whole number from min to max; fallback when unset, blank or not such a
// number.
std::int64_t envInt(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max);

Config Load();

// The admin console folder next to the executable or in the source tree; empty when none.
std::string findAdminDist();

// Makes sure cfg.JWTSecret is set: when the environment gave none, reads the secret kept in
// DataDir, creating it (random, owner-only file) on the first start. Returns an error text.
std::expected<void, std::string> ensureJWTSecret(Config& cfg);

}  // namespace config
