#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "db/db.h"

namespace store {

// The schema: statements separated by ";", each creating its object only when missing.
extern const char* const schemaSQL;

// Initial passwords of the four first accounts. An empty one is generated on the first start
// and written, with the other generated ones, to passwordFile (readable by its owner only).
struct SeedPasswords {
  std::string admin;
  std::string labAdmin;
  std::string teacher;
  std::string student;
  std::string passwordFile;
};

// The pool's size and its wait for a free connection; zero picks db::Pool::open's default.
struct PoolSettings {
  int size = 0;
  std::chrono::milliseconds wait{0};
};

// Opens the pool, checks the server, migrates, seeds an empty database, makes sure of the
// later menus and merges the taxonomy catalog. On failure the pool is closed and the error
// of the failing step returned.
std::expected<std::unique_ptr<db::Pool>, std::string> Open(const std::string& url,
                                                           const SeedPasswords& passwords,
                                                           const PoolSettings& pool = {});

// Applies the schema text statement by statement and stops at the first failure, except for
// the trigram extension: when it cannot be created, that is logged and the statements that
// use it are skipped, so that the server starts without the trigram indexes.
std::expected<void, std::string> migrate(db::Pool& pool);
std::expected<void, std::string> seed(db::Pool& pool, const SeedPasswords& passwords);
std::expected<void, std::string> ensureMenus(db::Pool& pool);
std::expected<void, std::string> ensureCatalog(db::Pool& pool);

}  // namespace store
