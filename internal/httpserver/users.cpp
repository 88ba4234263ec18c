#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "crypto/password.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

constexpr std::string_view kSuperAdmin = "super_admin";

// The new hash when the request sets a password, nullopt when it keeps the old one; an
// unexpected value when the password cannot be hashed. Hashing takes tens of milliseconds, so
// callers run it before they take a connection from the pool.
std::expected<std::optional<std::string>, std::string> newHash(const std::string& password) {
  if (base::trimSpace(password).empty()) return std::nullopt;
  auto hash = crypto::hashPassword(password);
  if (!hash) return std::unexpected(hash.error());
  return std::optional<std::string>(std::move(*hash));
}

}  // namespace

void Server::listUsers(web::Context& c) {
  constexpr Column kColumns[] = {
      {"id", Col::Int},         {"username", Col::Text},   {"display_name", Col::Text},
      {"role_code", Col::Text}, {"role_name", Col::Text},  {"lab_id", Col::OptInt},
      {"lab_name", Col::Text},  {"class_name", Col::Text}, {"enabled", Col::Bool},
  };
  auto rows = db_.query(
      "SELECT u.id, u.username, u.display_name, u.role_code, r.name, u.lab_id, l.name, "
      "u.class_name, u.enabled FROM sys_user u JOIN sys_role r ON r.code = u.role_code "
      "LEFT JOIN lab l ON l.id = u.lab_id ORDER BY u.id");
  answerList(c, rows, "读取用户失败", kColumns);
}

void Server::createUser(web::Context& c) {
  auto body = readJSON(c);
  std::string username, password, displayName, roleCode, className;
  std::optional<std::int64_t> lab;
  if (!body || !body->text("username", username) || !body->text("password", password) ||
      !body->text("display_name", displayName) || !body->text("role_code", roleCode) ||
      !body->integer("lab_id", lab) || !body->text("class_name", className) ||
      base::trimSpace(username).empty() || base::trimSpace(displayName).empty() ||
      password.empty() || roleCode.empty()) {
    fail(c, 400, "请填写用户名、密码、姓名和角色");
    return;
  }
  auto hash = crypto::hashPassword(password);
  if (!hash) {
    fail(c, 500, "保存用户失败");
    return;
  }
  auto row = db_.queryRow(
      "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id, "
      "class_name) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
      base::trimSpace(username), *hash, base::trimSpace(displayName), roleCode, lab, className);
  if (!row) {
    failWrite(c, row.error(), "用户名已存在或角色不正确", "保存用户失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "新增用户", "sys_user", username);
  c.json(200, web::JSON{{"id", row->int64(0, 0)}});
}

void Server::updateUser(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::string displayName, roleCode, className, password;
  std::optional<std::int64_t> lab;
  bool enabled = true;
  if (!body || !body->text("display_name", displayName) || !body->text("role_code", roleCode) ||
      !body->integer("lab_id", lab) || !body->text("class_name", className) ||
      !body->boolean("enabled", enabled) || !body->text("password", password) ||
      displayName.empty() || roleCode.empty()) {
    fail(c, 400, "请填写姓名和角色");
    return;
  }
  auto hash = newHash(password);
  if (!hash) {
    fail(c, 500, "保存用户失败");
    return;
  }

  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "保存用户失败");
    return;
  }
  // The system keeps at least one enabled super administrator. A change that could take that
  // away locks the account and every enabled super administrator, in id order so that two
  // such changes queue instead of deadlocking; the second then sees the first one's result
  // and counts what is left. A row that no longer qualifies once its lock is granted drops
  // out of the set.
  if (roleCode != kSuperAdmin || !enabled) {
    auto rows = tx->query(
        "SELECT id, role_code = 'super_admin' AND enabled FROM sys_user "
        "WHERE id = $1 OR (role_code = 'super_admin' AND enabled) ORDER BY id "
        "FOR NO KEY UPDATE",
        *id);
    if (!rows) {
      fail(c, 500, "保存用户失败");
      return;
    }
    bool target = false;
    int others = 0;
    for (int i = 0; i < rows->size(); ++i) {
      if (!rows->boolean(i, 1)) continue;
      if (rows->int64(i, 0) == *id) {
        target = true;
      } else {
        ++others;
      }
    }
    if (target && others == 0) {
      fail(c, 400, "至少保留一个启用的超级管理员");
      return;
    }
  }
  auto n = tx->exec(
      "UPDATE sys_user SET display_name = $2, role_code = $3, lab_id = $4, class_name = $5, "
      "enabled = $6, password_hash = COALESCE($7, password_hash) WHERE id = $1",
      *id, displayName, roleCode, lab, className, enabled, *hash);
  if (!n) {
    failWrite(c, n.error(), "保存用户失败", "保存用户失败");
    return;
  }
  if (*n == 0) {
    fail(c, 404, "用户不存在");
    return;
  }
  if (!tx->commit()) {
    fail(c, 500, "保存用户失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "修改用户", "sys_user", displayName);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listRoles(web::Context& c) {
  // One statement for every role and its menu ids; a role without menus gets NULL.
  auto roles = db_.query(
      "SELECT r.id, r.code, r.name, "
      "(SELECT json_agg(rm.menu_id) FROM sys_role_menu rm WHERE rm.role_id = r.id) "
      "FROM sys_role r ORDER BY r.id");
  if (!roles) {
    fail(c, 500, "读取角色失败");
    return;
  }
  constexpr Column kMenuColumns[] = {
      {"id", Col::Int},    {"parent_id", Col::OptInt}, {"title", Col::Text},
      {"perm", Col::Text}, {"path", Col::Text},
  };
  auto menus = db_.query("SELECT id, parent_id, title, perm, path FROM sys_menu ORDER BY sort, id");
  if (!menus) {
    fail(c, 500, "读取菜单失败");
    return;
  }
  web::JSON list = web::JSON::array();
  for (int i = 0; i < roles->size(); ++i) {
    web::JSON ids = nullptr;
    if (!roles->isNull(i, 3)) {
      ids = web::JSON::parse(roles->textView(i, 3), nullptr, false);
      if (!ids.is_array()) ids = nullptr;
    }
    list.push_back(web::JSON{{"id", roles->int64(i, 0)},
                             {"code", roles->text(i, 1)},
                             {"name", roles->text(i, 2)},
                             {"menu_ids", std::move(ids)}});
  }
  c.json(200, web::JSON{{"roles", std::move(list)}, {"menus", rowsJSON(*menus, kMenuColumns)}});
}

void Server::updateRoleMenus(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::vector<std::int64_t> menuIDs;
  if (!body || !body->integers("menu_ids", menuIDs)) {
    fail(c, 400, "参数不正确");
    return;
  }
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "保存权限失败");
    return;
  }
  // The role's row lock queues concurrent changes of one role, so the last one's set is what
  // stays (each delete sees the pairs its predecessor committed). A "no key" lock leaves
  // accounts that reference the role free to be written meanwhile.
  auto role = tx->queryRow("SELECT code FROM sys_role WHERE id = $1 FOR NO KEY UPDATE", *id);
  if (!role) {
    failRead(c, role.error(), "角色不存在", "保存权限失败");
    return;
  }
  auto code = role->text(0, 0);
  if (code == kSuperAdmin && menuIDs.empty()) {
    fail(c, 400, "超级管理员至少保留一项权限");
    return;
  }
  if (!tx->exec("DELETE FROM sys_role_menu WHERE role_id = $1", *id)) {
    fail(c, 500, "保存权限失败");
    return;
  }
  // A menu id that does not exist fails the foreign key, and the whole change with it.
  auto inserted = tx->exec(
      "INSERT INTO sys_role_menu (role_id, menu_id) SELECT $1, m.id "
      "FROM unnest($2::bigint[]) WITH ORDINALITY AS m(id, n) ORDER BY m.n "
      "ON CONFLICT DO NOTHING",
      *id, db::arrayLiteral(menuIDs));
  if (!inserted) {
    failWrite(c, inserted.error(), "保存权限失败", "保存权限失败");
    return;
  }
  if (!tx->commit()) {
    fail(c, 500, "保存权限失败");
    return;
  }
  // The permission guard and the menu tree read the grants from the database on every
  // request, so nothing cached needs dropping: the role's next request already sees them.
  auto user = current(c);
  audit(db_, user.id, user.username, "调整角色权限", "sys_role", code);
  c.json(200, web::JSON{{"ok", true}});
}

}  // namespace httpserver
