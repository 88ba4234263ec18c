#include "httpserver/auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <memory>

#include "base/random.h"
#include "base/strings.h"
#include "httpserver/helpers.h"
#include "httpserver/password.h"
#include "httpserver/server.h"
#include "redis/redis.h"

namespace httpserver {
namespace {

constexpr std::string_view kUserKey = "user";

std::string base64url(std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  // Unused trailing bits must be zero, so each token has exactly one encoding.
  if ((buf & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// HMAC-SHA256 through a context kept by each thread for the last key it used. Every request
// checks a token with the same secret: the context is keyed once, where a one-shot HMAC looks
// the algorithm up in OpenSSL's shared tables (under their locks) and keys it on each call.
std::string hmacSHA256(const std::string& key, std::string_view data) {
  struct Keyed {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{nullptr, EVP_MAC_CTX_free};
    std::string key;
  };
  thread_local Keyed keyed;
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  bool ok;
  if (!keyed.ctx || keyed.key != key) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    keyed.ctx.reset(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    keyed.key = key;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    ok = keyed.ctx &&
         EVP_MAC_init(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                      key.size(), params) == 1;
  } else {
    // No key: the context starts again with the key it has.
    ok = EVP_MAC_init(keyed.ctx.get(), nullptr, 0, nullptr) == 1;
  }
  ok = ok &&
       EVP_MAC_update(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size()) == 1 &&
       EVP_MAC_final(keyed.ctx.get(), out, &len, sizeof out) == 1;
  if (!ok) {
    keyed.ctx.reset();
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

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

std::string signToken(const Claims& claims, const std::string& secret) {
  web::JSON header{{"alg", "HS256"}, {"typ", "JWT"}};
  web::JSON payload{{"uid", claims.uid},      {"username", claims.username}, {"role", claims.role},
                    {"lab_id", claims.labID}, {"exp", claims.exp},           {"iat", claims.iat},
                    {"jti", claims.jti}};
  std::string signingInput = base64url(header.dump()) + "." + base64url(payload.dump());
  return signingInput + "." + base64url(hmacSHA256(secret, signingInput));
}

std::optional<Claims> parseToken(std::string_view token, const std::string& secret,
                                 std::int64_t at) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto headerText = unbase64url(token.substr(0, dot1));
  auto payloadText = unbase64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = unbase64url(token.substr(dot2 + 1));
  if (!headerText || !payloadText || !signature) return std::nullopt;

  auto header = nlohmann::json::parse(*headerText, nullptr, false);
  if (!header.is_object()) return std::nullopt;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || *alg != "HS256") return std::nullopt;

  auto expected = hmacSHA256(secret, token.substr(0, dot2));
  if (expected.empty() || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }

  auto p = nlohmann::json::parse(*payloadText, nullptr, false);
  if (!p.is_object()) return std::nullopt;
  Claims c;
  auto integer = [&](const char* key, std::int64_t& out, bool required) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return !required;
    if (it->is_number_integer()) {
      out = it->get<std::int64_t>();
      return true;
    }
    if (it->is_number_float()) {  // registered time claims may be written as floats
      double v = it->get<double>();
      if (!(v > -9.2e18 && v < 9.2e18)) return false;
      out = static_cast<std::int64_t>(v);
      return true;
    }
    return false;
  };
  auto text = [&](const char* key, std::string& out) {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!integer("uid", c.uid, false) || !integer("lab_id", c.labID, false) ||
      !integer("exp", c.exp, true) || !integer("iat", c.iat, false) ||
      !text("username", c.username) || !text("role", c.role) || !text("jti", c.jti)) {
    return std::nullopt;
  }
  if (c.exp <= at) return std::nullopt;
  return c;
}

SessionUser current(const web::Context& c) {
  const auto* u = c.get<SessionUser>(std::string(kUserKey));
  return u ? *u : SessionUser{};
}

std::pair<std::int64_t, bool> labScope(const web::Context& c) {
  auto u = current(c);
  if (u.roleCode != "super_admin") return {u.labID, true};
  auto h = base::trimSpace(c.header("X-Lab-Id"));
  if (h.empty() || h == "0") return {0, false};
  std::int64_t id = 0;
  const char* b = h.data();
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, h.data() + h.size(), id);
  if (ec != std::errc() || end != h.data() + h.size() || b == end || id <= 0) return {0, false};
  return {id, true};
}

std::int64_t labForCreation(const web::Context& c) {
  auto user = current(c);
  if (user.roleCode == "super_admin") {
    if (auto [lab, scoped] = labScope(c); scoped) return lab;
  }
  return user.labID;
}

bool otherLab(const web::Context& c, std::int64_t recordLab) {
  auto [lab, scoped] = labScope(c);
  return scoped && lab != recordLab;
}

void dropItemCache(redis::Client& rdb, const std::string& code) {
  if (code.empty()) return;
  (void)rdb.del("itemstat:" + code);
}

void dropItemCache(redis::Client& rdb, const std::vector<std::string>& codes) {
  std::vector<std::string> keys;
  for (const auto& code : codes) {
    if (!code.empty()) keys.push_back("itemstat:" + code);
  }
  (void)rdb.del(keys);
}

void Server::authenticate(web::Context& c) {
  auto header = c.header("Authorization");
  if (header.empty()) {
    auto token = c.query("access_token");
    if (!token.empty()) header = "Bearer " + token;
  }
  if (!header.starts_with("Bearer ")) {
    fail(c, 401, "请先登录");
    return;
  }
  auto claims = parseToken(std::string_view(header).substr(7), cfg_.JWTSecret, now());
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
  if (!row || !row->boolean(0, 7) || !compareHash(row->text(0, 8), password)) {
    fail(c, 401, "用户名或密码错误");
    return;
  }
  SessionUser user = userFrom(*row);

  auto jti = base::randomHex(16);
  auto issued = now();
  Claims claims{user.id,
                user.username,
                user.roleCode,
                user.labID,
                issued + std::chrono::seconds(kSessionTTL).count(),
                issued,
                jti};
  if (cfg_.JWTSecret.empty()) {
    fail(c, 500, "签发登录凭证失败");
    return;
  }
  auto token = signToken(claims, cfg_.JWTSecret);

  // One live session per user: the new session replaces the previous one. "user:sess:" is
  // the key authentication reads, so it is written last: when Redis fails on the way, no token
  // is handed out and the previous session still works.
  auto userKey = "user:sess:" + std::to_string(user.id);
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
  if (*old) (void)rdb_.del("sess:" + **old);

  web::JSON menus = nullptr;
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
  auto session = rdb_.get(userKey);
  (void)rdb_.del(userKey);
  if (session && *session) (void)rdb_.del("sess:" + **session);
  c.json(200, web::JSON{{"ok", true}});
}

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
