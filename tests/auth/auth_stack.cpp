#include "auth/auth_stack.h"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "store/store.h"
#include "support/suite_stack.h"
#include "web/layers.h"

namespace authtest {

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string craftToken(std::string_view header, std::string_view payload, std::string_view key,
                       const EVP_MD* md) {
  std::string input = base64url(header) + "." + base64url(payload);
  return input + "." + (md == nullptr ? "" : base64url(hmac(md, key, input)));
}

TokenParts decodeToken(std::string_view token) {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return {};
  auto h = unbase64url(token.substr(0, dot1));
  auto p = unbase64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto s = unbase64url(token.substr(dot2 + 1));
  if (!h || !p || !s) return {};
  return {*h, *p, *s};
}

std::string errorOf(const Response& r) {
  auto j = r.json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
  return r.body;
}

web::JSON orderedJSON(const Response& r) { return web::JSON::parse(r.body, nullptr, false); }

namespace {

// Ids far above what any other suite's database hands out, different for each program
// and for each stack within it.
std::int64_t idBase() {
  static std::atomic<int> made{0};
  return 1'000'000'000'000LL + static_cast<std::int64_t>(::getpid()) * 1'000'000LL +
         made++ * 10'000LL;
}

void mustExec(db::Pool& pool, std::string_view sql, std::int64_t arg) {
  auto r = pool.exec(sql, arg);
  if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message);
}

void mustExec(db::Pool& pool, std::string_view sql) {
  auto r = pool.exec(sql);
  if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message);
}

}  // namespace

Stack::Stack() {
  store::SeedPasswords passwords{std::string(kAdminPassword), std::string(kLabAdminPassword),
                                 std::string(kTeacherPassword), std::string(kStudentPassword), ""};
  auto pool = store::Open(database_.url(), passwords);
  if (!pool) throw std::runtime_error("store::Open: " + pool.error());
  pool_ = std::move(*pool);

  // Nothing refers to the accounts yet, so their ids can move (see the header).
  base_ = idBase();
  mustExec(*pool_, "UPDATE sys_user SET id = id + $1", base_);
  mustExec(*pool_, "SELECT setval('sys_user_id_seq', $1)", base_ + 100);
  auto ids = pool_->query("SELECT id FROM sys_user ORDER BY id");
  if (!ids) throw std::runtime_error(ids.error().message);
  for (int i = 0; i < ids->size(); ++i) ids_.push_back(ids->int64(i, 0));

  // What the start made, for restoreAccess().
  mustExec(*pool_, "CREATE TABLE saved_role_menu AS SELECT * FROM sys_role_menu");
  mustExec(*pool_, "CREATE TABLE saved_menu_sort AS SELECT id, sort FROM sys_menu");

  rdb_ = std::make_unique<redis::Client>(testsupport::redisAddr(), "");
  config::Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  server_ = httpserver::New(cfg, *pool_, *rdb_);
  router_ = server_->Router();
  api_ = std::make_unique<testsupport::LiveServer>(*router_);

  // Authentication, then one guard, then an answer: the order of the real route table.
  guardRouter_ = std::make_unique<web::Router>();
  guardRouter_->use(web::recovery);
  auto* srv = server_.get();
  auto g = guardRouter_->group("", {[srv](web::Context& c) { srv->authenticate(c); }});
  web::Handler ok = [](web::Context& c) { c.json(200, web::JSON{{"ok", true}}); };
  for (const auto& code : kGuardCodes) g.GET("/g/" + code, {server_->require(code), ok});
  g.GET("/any", {server_->requireAny({"compensation.manage", "compensation.view"}), ok});
  guards_ = std::make_unique<testsupport::LiveServer>(*guardRouter_);
}

Stack::~Stack() {
  guards_.reset();
  api_.reset();
  forgetSessions();
}

void Stack::forgetSessions() {
  for (auto id : ids_) {
    auto userKey = "user:sess:" + std::to_string(id);
    auto jti = raw_.get(userKey);
    if (jti != "<nil>" && jti.rfind("<error", 0) != 0) raw_.command({"DEL", "sess:" + jti});
    raw_.command({"DEL", userKey});
  }
}

void Stack::restoreAccess() {
  exec("DELETE FROM sys_role_menu");
  exec("INSERT INTO sys_role_menu SELECT * FROM saved_role_menu");
  exec("UPDATE sys_menu m SET sort = s.sort FROM saved_menu_sort s WHERE s.id = m.id");
}

Account Stack::seeded(const std::string& username) {
  static const std::map<std::string, std::string_view> kPasswords{{"admin", kAdminPassword},
                                                                  {"labadmin", kLabAdminPassword},
                                                                  {"teacher", kTeacherPassword},
                                                                  {"student", kStudentPassword}};
  auto id = scalar("SELECT id FROM sys_user WHERE username = $1", username);
  return {std::strtoll(id.c_str(), nullptr, 10), username, std::string(kPasswords.at(username))};
}

Account Stack::makeUser(const std::string& role, std::optional<std::int64_t> lab,
                        const std::string& className) {
  auto r = pool_->queryRow(
      "WITH n AS (SELECT nextval('sys_user_id_seq') AS id) "
      "INSERT INTO sys_user (id, username, password_hash, display_name, role_code, lab_id, "
      "class_name) SELECT n.id, 'u' || n.id, u.password_hash, '测试用户', $1, $2, $3 "
      "FROM n, sys_user u WHERE u.username = 'teacher' RETURNING id, username",
      role, lab, className);
  if (!r) {
    ADD_FAILURE() << "makeUser(" << role << "): " << r.error().message;
    return {};
  }
  Account a{r->int64(0, 0), r->text(0, 1), std::string(kTeacherPassword)};
  ids_.push_back(a.id);
  return a;
}

Session Stack::login(const std::string& username, const std::string& password) {
  auto r = api_->call("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                      web::JSON{{"username", username}, {"password", password}}.dump());
  Session s{r.status, orderedJSON(r), "", ""};
  if (s.body.is_object() && s.body.contains("token") && s.body["token"].is_string()) {
    s.token = s.body["token"];
    auto payload = web::JSON::parse(decodeToken(s.token).payload, nullptr, false);
    if (payload.is_object() && payload.contains("jti") && payload["jti"].is_string()) {
      s.jti = payload["jti"];
    }
  }
  return s;
}

Response Stack::call(const std::string& method, const std::string& target,
                     const std::string& token) {
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  return api_->call(method, target, headers);
}

Response Stack::guarded(const std::string& route, const std::string& token) {
  return guards_->call("GET", route, {{"Authorization", "Bearer " + token}});
}

namespace {
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::SuiteStack<Stack>);
}  // namespace

Stack* stack() { return testsupport::SuiteStack<Stack>::get(); }
const std::string& stackError() { return testsupport::SuiteStack<Stack>::error(); }

}  // namespace authtest
