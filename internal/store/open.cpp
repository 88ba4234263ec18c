#include "store/store.h"

namespace store {

std::expected<void, std::string> migrate(db::Pool& pool) {
  std::string_view rest = schemaSQL;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto b = piece.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) continue;
    auto e = piece.find_last_not_of(" \t\r\n");
    auto stmt = piece.substr(b, e - b + 1);
    if (auto r = pool.exec(stmt); !r) {
      return std::unexpected(fmt::format("migrate: {}\nSQL: {}", r.error().message, stmt));
    }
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
