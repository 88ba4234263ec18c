/*
 * Signs users in and out, identifies the caller of a request and limits callers by permission and
 * lab. login signs a token and stores its jti in Redis; authenticate accepts a token only while
 * that jti is still the stored one, then loads the user row into the request context. current
 * reads the caller from there, and the lab helpers, me, logout and the permission handlers build
 * on it, so authenticate has to run before them.
 */
#include "httpserver/auth.h"

#include <charconv>
#include <ctime>

#include "base/random.h"
#include "base/strings.h"
#include "crypto/password.h"
#include "crypto/token.h"
#include "httpserver/answers.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"
#include "redis/redis.h"

namespace httpserver {
namespace {

constexpr std::string_view kUserKey = "user";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Read by position: userFrom takes columns 0 to 6, while authenticate and login read enabled at 7
// and password_hash at 8. The trailing space lets callers append their WHERE clause. The inner
// join drops a user whose role_code has no sys_role row, so such an account counts as not found.
constexpr std::string_view kUserColumns =
    "SELECT u.id, u.username, u.display_name, u.role_code, r.name, u.lab_id, u.class_name, "
    "u.enabled, u.password_hash FROM sys_user u JOIN sys_role r ON r.code = u.role_code ";

SessionUser userFrom(const db::Rows& r) {
  return SessionUser{r.int64(0, 0), r.text(0, 1),  r.text(0, 2), r.text(0, 3),
                     r.text(0, 4),  r.int64(0, 5), r.text(0, 6)};
}

}  // namespace

web::JSON SessionUser::toJSON() const {
  return web::JSON{{"id", id},
                   {"username", username},
                   {"display_name", displayName},
                   {"role_code", roleCode},
                   {"role_name", roleName},
                   {"lab_id", labID},
                   {"class_name", className}};
}

SessionUser current(const web::Context& c) {
  const auto* u = c.get<SessionUser>(std::string(kUserKey));
  // Without a stored caller the empty record has id 0 and no role, which labScope treats as scoped
  // to lab 0, not as unscoped.
  return u ? *u : SessionUser{};
}

std::pair<std::int64_t, bool> labScope(const web::Context& c) {
  auto u = current(c);
  if (u.roleCode != "super_admin") return {u.labID, true};
  auto h = base::trimSpace(c.header("X-Lab-Id"));
  if (h.empty() || h == "0") return {0, false};
  std::int64_t id = 0;
  const char* b = h.data();
  // from_chars takes no leading plus, so it is skipped here: "+5" gives 5. Text left over ("5x"),
  // an overflow, zero or a negative number all count as no lab named.
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, h.data() + h.size(), id);
  if (ec != std::errc() || end != h.data() + h.size() || b == end || id <= 0) return {0, false};
  return {id, true};
}

std::int64_t labForCreation(const web::Context& c) {
  auto user = current(c);
  if (user.roleCode == "super_admin") {
    // A super administrator naming lab 7 creates in lab 7; without a usable header the account's
    // own lab applies.
    if (auto [lab, scoped] = labScope(c); scoped) return lab;
  }
  return user.labID;
}

bool otherLab(const web::Context& c, std::int64_t recordLab) {
  auto [lab, scoped] = labScope(c);
  return scoped && lab != recordLab;
}

void Server::authenticate(web::Context& c) {
  auto header = c.header("Authorization");
  if (header.empty()) {
    auto token = c.query("access_token");
    // Given the same form as the header, so both pass the checks below; a header that is present
    // wins.
    if (!token.empty()) header = "Bearer " + token;
  }
  if (!header.starts_with("Bearer ")) {
    fail(c, 401, "请先登录");
    return;
  }
  auto claims = crypto::parseToken(std::string_view(header).substr(7), cfg_.JWTSecret, now());
  if (!claims) {
    fail(c, 401, "登录已失效");
    return;
  }
  // An unreachable Redis is an outage, not a missing session: the caller is told so instead
  // of being sent to sign in again.
  auto session = rdb_.get("user:sess:" + std::to_string(claims->uid));
  if (!session) {
    fail(c, 500, "读取登录状态失败");
    return;
  }
  // The outer result tells whether Redis answered, the inner one whether the key exists. A
  // differing jti means a later login replaced this session, even if the token has not expired.
  if (!*session || **session != claims->jti) {
    fail(c, 401, "登录已失效");
    return;
  }
  auto row = db_.queryRow(std::string(kUserColumns) + "WHERE u.id = $1", claims->uid);
  if (!row) {
    if (db::notFound(row.error())) {
      fail(c, 401, "用户不存在");
    } else {
      fail(c, 500, "读取用户失败");
    }
    return;
  }
  // Checked on each request, so disabling an account takes effect without waiting for its token to
  // expire.
  if (!row->boolean(0, 7)) {
    fail(c, 403, "账号已停用");
    return;
  }
  c.set(std::string(kUserKey), userFrom(*row));
}

void Server::login(web::Context& c) {
  auto body = readJSON(c);
  std::string username, password;
  if (!body || !body->text("username", username) || !body->text("password", password) ||
      base::trimSpace(username).empty()) {
    fail(c, 400, "请输入用户名和密码");
    return;
  }
  username = base::trimSpace(username);
  auto row = db_.queryRow(std::string(kUserColumns) + "WHERE u.username = $1", username);
  // The body's text is storable (readJSON refuses a NUL byte), so a failed read other than
  // "no such row" is an outage.
  if (!row && !db::notFound(row.error())) {
    fail(c, 500, "读取用户失败");
    return;
  }
  // The missing row is tested first because the other two tests read from it. An unknown name, a
  // disabled account and a wrong password get the same answer.
  if (!row || !row->boolean(0, 7) || !crypto::compareHash(row->text(0, 8), password)) {
    fail(c, 401, "用户名或密码错误");
    return;
  }
  SessionUser user = userFrom(*row);

  auto jti = base::randomHex(16);
  auto issued = now();
  crypto::Claims claims{user.id,
                        user.username,
                        user.roleCode,
                        user.labID,
                        issued + std::chrono::seconds(kSessionTTL).count(),
                        issued,
                        jti};
  // Refused before anything is written to Redis, so the previous session stays valid.
  if (cfg_.JWTSecret.empty()) {
    fail(c, 500, "签发登录凭证失败");
    return;
  }
  auto token = crypto::signToken(claims, cfg_.JWTSecret);

  // One live session per user: the new session replaces the previous one. "user:sess:" is
  // the key authentication reads, so it is written last: when Redis fails on the way, no token
  // is handed out and the previous session still works.
  auto userKey = "user:sess:" + std::to_string(user.id);
  // Read before the overwrite below, which would lose the previous jti needed to delete its
  // "sess:" key.
  auto old = rdb_.get(userKey);
  if (!old || !rdb_.set("sess:" + jti, std::to_string(user.id), kSessionTTL)) {
    fail(c, 500, "签发登录凭证失败");
    return;
  }
  if (!rdb_.set(userKey, jti, kSessionTTL)) {
    (void)rdb_.del("sess:" + jti);
    fail(c, 500, "签发登录凭证失败");
    return;
  }
  // A failed delete is harmless to the login: authenticate does not read "sess:" keys, and this
  // one expires by its own lifetime.
  if (*old) (void)rdb_.del("sess:" + **old);

  web::JSON menus = nullptr;
  // Unlike in me, a failed menu read does not fail the request; the answer then carries null
  // menus.
  if (auto tree = menusFor(user.roleCode)) menus = std::move(*tree);
  audit(db_, user.id, user.username, "登录", "user", user.username);
  c.json(200, web::JSON{{"token", token}, {"user", user.toJSON()}, {"menus", std::move(menus)}});
}

void Server::me(web::Context& c) {
  auto user = current(c);
  auto tree = menusFor(user.roleCode);
  if (!tree) {
    fail(c, 500, "读取菜单失败");
    return;
  }
  c.json(200, web::JSON{{"user", user.toJSON()}, {"menus", std::move(*tree)}});
}

void Server::logout(web::Context& c) {
  auto user = current(c);
  auto userKey = "user:sess:" + std::to_string(user.id);
  // Fetched before the delete, since the stored jti names the second key to remove.
  auto session = rdb_.get(userKey);
  (void)rdb_.del(userKey);
  if (session && *session) (void)rdb_.del("sess:" + **session);
  c.json(200, web::JSON{{"ok", true}});
}

// Builds a handler that passes when the caller's role has at least one of perms, querying them in
// turn until one matches. An empty list admits only super_admin. The handler keeps its own copy of
// perms but only a pointer to the server, which must outlive it.
web::Handler Server::requireAny(std::vector<std::string> perms) {
  return [this, perms = std::move(perms)](web::Context& c) {
    auto user = current(c);
    if (user.roleCode == "super_admin") return;
    for (const auto& perm : perms) {
      auto r = db_.queryRow(
          "SELECT 1 FROM sys_role_menu rm JOIN sys_role r ON r.id = rm.role_id "
          "JOIN sys_menu m ON m.id = rm.menu_id WHERE r.code = $1 AND m.perm = $2",
          user.roleCode, perm);
      if (r) return;
      // A failed read is an outage, not a missing grant.
      if (!db::notFound(r.error())) {
        fail(c, 500, "读取权限失败");
        return;
      }
    }
    fail(c, 403, "没有权限");
  };
}

web::Handler Server::require(std::string perm) { return requireAny({std::move(perm)}); }

}  // namespace httpserver
