#include "base/log.h"
#include "store/store.h"

namespace store {

namespace {

// The trigram extension serves substring searches by index. It is trusted, so a database's
// owner may create it, but a role without that right, or a server without the extension
// installed, refuses it: the schema then applies without the statements that use its operator
// class, and searches read the tables instead.
constexpr std::string_view kTrigramExtension = "CREATE EXTENSION IF NOT EXISTS pg_trgm";
constexpr std::string_view kTrigramOps = "gin_trgm_ops";

}  // namespace

std::expected<void, std::string> migrate(db::Pool& pool) {
  std::string_view rest = schemaSQL;
  bool trigrams = true;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto b = piece.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) continue;
    auto e = piece.find_last_not_of(" \t\r\n");
    auto stmt = piece.substr(b, e - b + 1);
    if (!trigrams && stmt.find(kTrigramOps) != std::string_view::npos) continue;
    auto r = pool.exec(stmt);
    if (!r && stmt.ends_with(kTrigramExtension)) {
      base::logf("the pg_trgm extension cannot be created ({}): searches go without its indexes",
                 r.error().message);
      trigrams = false;
      continue;
    }
    if (!r) return std::unexpected(fmt::format("migrate: {}\nSQL: {}", r.error().message, stmt));
  }
  return {};
}

std::expected<std::unique_ptr<db::Pool>, std::string> Open(const std::string& url,
                                                           const SeedPasswords& passwords,
                                                           const PoolSettings& settings) {
  auto pool = db::Pool::open(url, settings.size, settings.wait);
  if (!pool) return std::unexpected(pool.error().message);
  auto fail = [&](std::string err) {
    (*pool)->close();
    return std::unexpected(std::move(err));
  };
  if (auto r = migrate(**pool); !r) return fail(r.error());
  if (auto r = seed(**pool, passwords); !r) return fail(r.error());
  if (auto r = ensureMenus(**pool); !r) return fail(r.error());
  if (auto r = ensureCatalog(**pool); !r) return fail(r.error());
  return std::move(*pool);
}

}  // namespace store
