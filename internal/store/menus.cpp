/*
 * Brings the menu table up to the built-in list on a database that may already hold data. Each
 * listed menu is looked up by its permission code, inserted if absent, then granted to its roles.
 * Repeated runs add only what is missing.
 */
#include "store/seed_data.h"
#include "store/store.h"

namespace store {

std::expected<void, std::string> ensureMenus(db::Pool& pool) {
  for (const auto& item : kEnsuredMenus) {
    const auto& m = item.menu;
    std::int64_t menuID = 0;
    auto found = pool.queryRow("SELECT id FROM sys_menu WHERE perm = $1", m.perm);
    if (found) {
      menuID = found->int64(0, 0);
    } else if (db::notFound(found.error())) {
      // The parent must already be in the table, so a new parent has to be listed before its
      // children.
      auto parent = pool.queryRow("SELECT id FROM sys_menu WHERE perm = $1", m.parent);
      if (!parent) return std::unexpected(parent.error().message);
      auto inserted = pool.queryRow(
          "INSERT INTO sys_menu (parent_id, title, path, perm, icon, sort) "
          "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
          parent->int64(0, 0), m.title, m.path, m.perm, m.icon, m.sort);
      if (!inserted) return std::unexpected(inserted.error().message);
      menuID = inserted->int64(0, 0);
    } else {
      return std::unexpected(found.error().message);
    }
    // A role code with no row in sys_role selects nothing, so that grant is skipped without an
    // error.
    for (auto role : item.roles) {
      auto r = pool.exec(
          "INSERT INTO sys_role_menu (role_id, menu_id) "
          "SELECT id, $2 FROM sys_role WHERE code = $1 ON CONFLICT DO NOTHING",
          role, menuID);
      if (!r) return std::unexpected(r.error().message);
    }
  }
  // Covers the whole menu table, not just the list above, so a grant removed from super_admin
  // returns on the next run.
  auto r = pool.exec(
      "INSERT INTO sys_role_menu (role_id, menu_id) "
      "SELECT r.id, m.id FROM sys_role r CROSS JOIN sys_menu m "
      "WHERE r.code = 'super_admin' AND m.perm <> 'compensation.view' ON CONFLICT DO NOTHING");
  if (!r) return std::unexpected(r.error().message);
  return {};
}

}  // namespace store
