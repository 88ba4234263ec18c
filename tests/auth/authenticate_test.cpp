// The authentication layer in front of GET /api/v1/auth/me: what it makes of the
// "Authorization" header, the "access_token" parameter, the token itself, the session kept
// in Redis and the account in the database.
#include <ctime>
#include <functional>

#include "auth/auth_stack.h"
#include "crypto/token.h"

namespace authtest {
namespace {

using Headers = std::map<std::string, std::string>;

struct Request {
  std::string target = "/api/v1/auth/me";
  Headers headers;
};

// A request to target without headers.
Request at(std::string target) {
  Request r;
  r.target = std::move(target);
  return r;
}

Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Claims of the signed-in account with its live session id, as the server writes them.
web::JSON claimsOf(const Account& a, const Session& s) {
  return web::JSON{{"uid", a.id}, {"username", a.username}, {"role", "teacher"},
                   {"lab_id", 1}, {"exp", now() + 3600},    {"iat", now()},
                   {"jti", s.jti}};
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// A token of the live session signed by the test itself: only what a row changes differs
// from a token the server accepts.
std::string crafted(const std::string& header, const web::JSON& claims, std::string_view key,
                    const EVP_MD* md) {
  return craftToken(header, claims.dump(), key, md);
}

struct Case {
  const char* name;
  std::function<Request(Stack&, const Account&, const Session&)> prepare;
  int status;
  const char* message;  // nullptr: the request is authenticated
};

const std::vector<Case> kCases = {
    {"valid token", [](auto&, auto&, auto& s) { return Request{.headers = bearer(s.token)}; }, 200,
     nullptr},
    {"no Authorization header", [](auto&, auto&, auto&) { return Request{}; }, 401, "请先登录"},
    {"lower-case bearer",
     [](auto&, auto&, auto& s) {
       return Request{.headers = {{"Authorization", "bearer " + s.token}}};
     },
     401, "请先登录"},
    {"upper-case BEARER",
     [](auto&, auto&, auto& s) {
       return Request{.headers = {{"Authorization", "BEARER " + s.token}}};
     },
     401, "请先登录"},
    {"Bearer alone",
     [](auto&, auto&, auto&) {
       return Request{.headers = {{"Authorization", "Bearer"}}};
     },
     401, "请先登录"},
    {"Bearer and a blank, which the HTTP layer drops",
     [](auto&, auto&, auto&) {
       return Request{.headers = {{"Authorization", "Bearer "}}};
     },
     401, "请先登录"},
    {"token without a scheme",
     [](auto&, auto&, auto& s) {
       return Request{.headers = {{"Authorization", s.token}}};
     },
     401, "请先登录"},
    {"another scheme",
     [](auto&, auto&, auto&) {
       return Request{.headers = {{"Authorization", "Basic dGVhY2hlcjp0ZWFjaGVyMDEw"}}};
     },
     401, "请先登录"},
    {"Bearer garbage", [](auto&, auto&, auto&) { return Request{.headers = bearer("garbage")}; },
     401, "登录已失效"},
    {"two blanks after Bearer",
     [](auto&, auto&, auto& s) { return Request{.headers = bearer(" " + s.token)}; }, 401,
     "登录已失效"},
    {"one character more after the signature",
     [](auto&, auto&, auto& s) { return Request{.headers = bearer(s.token + "A")}; }, 401,
     "登录已失效"},
    {"first signature character changed",
     [](auto&, auto&, auto& s) {
       auto t = s.token;
       auto at = t.rfind('.') + 1;
       t[at] = t[at] == 'A' ? 'B' : 'A';
       return Request{.headers = bearer(t)};
     },
     401, "登录已失效"},
    {"test-signed HS256 token of the live session (control)",
     [](auto&, auto& a, auto& s) {
       return Request{.headers = bearer(crafted(kHS256, claimsOf(a, s), kSecret, EVP_sha256()))};
     },
     200, nullptr},
    {"signed with another key",
     [](auto&, auto& a, auto& s) {
       return Request{.headers =
                          bearer(crafted(kHS256, claimsOf(a, s), "another-key", EVP_sha256()))};
     },
     401, "登录已失效"},
    {"alg HS384, signed with HMAC-SHA384 under the same key",
     [](auto&, auto& a, auto& s) {
       return Request{.headers = bearer(crafted(R"({"alg":"HS384","typ":"JWT"})", claimsOf(a, s),
                                                kSecret, EVP_sha384()))};
     },
     401, "登录已失效"},
    {"alg none without a signature",
     [](auto&, auto& a, auto& s) {
       return Request{.headers = bearer(
                          crafted(R"({"alg":"none","typ":"JWT"})", claimsOf(a, s), "", nullptr))};
     },
     401, "登录已失效"},
    {"alg none with an HMAC-SHA256 signature",
     [](auto&, auto& a, auto& s) {
       return Request{.headers = bearer(crafted(R"({"alg":"none","typ":"JWT"})", claimsOf(a, s),
                                                kSecret, EVP_sha256()))};
     },
     401, "登录已失效"},
    {"header without alg",
     [](auto&, auto& a, auto& s) {
       return Request{
           .headers = bearer(crafted(R"({"typ":"JWT"})", claimsOf(a, s), kSecret, EVP_sha256()))};
     },
     401, "登录已失效"},
    {"payload changed, old signature kept",
     [](auto&, auto&, auto& s) {
       auto payload = web::JSON::parse(decodeToken(s.token).payload);
       payload["username"] = "admin";
       auto dot1 = s.token.find('.');
       auto dot2 = s.token.rfind('.');
       auto t = s.token.substr(0, dot1) + "." + base64url(payload.dump()) + s.token.substr(dot2);
       return Request{.headers = bearer(t)};
     },
     401, "登录已失效"},
    {"server-signed token with a future exp (control)",
     [](auto&, auto& a, auto& s) {
       crypto::Claims c{a.id, a.username, "teacher", 1, now() + 600, now(), s.jti};
       return Request{.headers = bearer(crypto::signToken(c, std::string(kSecret)))};
     },
     200, nullptr},
    {"exp in the past while the session key still holds its jti",
     [](auto&, auto& a, auto& s) {
       crypto::Claims c{a.id, a.username, "teacher", 1, now() - 60, now() - 3600, s.jti};
       return Request{.headers = bearer(crypto::signToken(c, std::string(kSecret)))};
     },
     401, "登录已失效"},
    {"exp missing",
     [](auto&, auto& a, auto& s) {
       auto claims = claimsOf(a, s);
       claims.erase("exp");
       return Request{.headers = bearer(crafted(kHS256, claims, kSecret, EVP_sha256()))};
     },
     401, "登录已失效"},
    {"exp written as text",
     [](auto&, auto& a, auto& s) {
       auto claims = claimsOf(a, s);
       claims["exp"] = std::to_string(now() + 3600);
       return Request{.headers = bearer(crafted(kHS256, claims, kSecret, EVP_sha256()))};
     },
     401, "登录已失效"},
    {"session replaced by a newer login",
     [](Stack& st, auto& a, auto& s) {
       EXPECT_EQ(st.login(a).status, 200);
       return Request{.headers = bearer(s.token)};
     },
     401, "登录已失效"},
    {"logged out",
     [](Stack& st, auto&, auto& s) {
       EXPECT_EQ(st.call("POST", "/api/v1/auth/logout", s.token).status, 200);
       return Request{.headers = bearer(s.token)};
     },
     401, "登录已失效"},
    {"session key deleted from Redis",
     [](Stack& st, auto& a, auto& s) {
       st.raw().command({"DEL", "user:sess:" + std::to_string(a.id)});
       return Request{.headers = bearer(s.token)};
     },
     401, "登录已失效"},
    {"account disabled",
     [](Stack& st, auto& a, auto& s) {
       st.exec("UPDATE sys_user SET enabled = false WHERE id = $1", a.id);
       return Request{.headers = bearer(s.token)};
     },
     403, "账号已停用"},
    {"account deleted",
     [](Stack& st, auto& a, auto& s) {
       st.exec("DELETE FROM sys_user WHERE id = $1", a.id);
       return Request{.headers = bearer(s.token)};
     },
     401, "用户不存在"},
    {"access_token parameter without a header",
     [](auto&, auto&, auto& s) { return at("/api/v1/auth/me?access_token=" + s.token); }, 200,
     nullptr},
    {"access_token parameter that is no token",
     [](auto&, auto&, auto&) { return at("/api/v1/auth/me?access_token=abc"); }, 401, "登录已失效"},
    {"empty access_token parameter",
     [](auto&, auto&, auto&) { return at("/api/v1/auth/me?access_token="); }, 401, "请先登录"},
    {"a header of another scheme wins over a valid access_token",
     [](auto&, auto&, auto& s) {
       return Request{.target = "/api/v1/auth/me?access_token=" + s.token,
                      .headers = {{"Authorization", "Basic abc"}}};
     },
     401, "请先登录"},
};

class Authenticate : public StackTest {};

// Each row signs in an account of its own, changes one thing and calls GET /auth/me.
TEST_F(Authenticate, AnswersEachRequestByItsCredentials) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto account = s->makeUser("teacher");
    auto session = s->login(account);
    ASSERT_EQ(session.status, 200) << session.body.dump();
    auto req = tc.prepare(*s, account, session);
    auto r = s->api().call("GET", req.target, req.headers);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.message == nullptr) {
      EXPECT_EQ(r.json()["user"]["id"], account.id) << r.body;
    } else {
      EXPECT_EQ(r.json(), nlohmann::json({{"error", tc.message}})) << r.body;
    }
  }
}

TEST_F(Authenticate, DisabledAccountWorksAgainOnceEnabled) {
  auto account = s->makeUser("teacher");
  auto session = s->login(account);
  ASSERT_EQ(session.status, 200);
  s->exec("UPDATE sys_user SET enabled = false WHERE id = $1", account.id);
  for (int i = 0; i < 2; ++i) {
    auto r = s->me(session.token);
    EXPECT_EQ(r.status, 403) << "request " << i;
    EXPECT_EQ(errorOf(r), "账号已停用") << "request " << i;
  }
  s->exec("UPDATE sys_user SET enabled = true WHERE id = $1", account.id);
  EXPECT_EQ(s->me(session.token).status, 200);
}

// Role, lab, class and names come from the database at every request, not from the token.
TEST_F(Authenticate, ReadsTheAccountAfreshAtEachRequest) {
  auto account = s->makeUser("teacher");
  auto session = s->login(account);
  ASSERT_EQ(session.status, 200);
  s->exec(
      "UPDATE sys_user SET display_name = '新名字', role_code = 'lab_admin', lab_id = NULL, "
      "class_name = '高二(3)班' WHERE id = $1",
      account.id);
  auto r = s->me(session.token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto user = orderedJSON(r)["user"];
  web::JSON want{
      {"id", account.id},         {"username", account.username}, {"display_name", "新名字"},
      {"role_code", "lab_admin"}, {"role_name", "实验室管理员"},  {"lab_id", 0},
      {"class_name", "高二(3)班"}};
  EXPECT_EQ(user.dump(), want.dump());
  // The menus follow the new role too.
  auto labAdmin = s->login(s->seeded("labadmin"));
  ASSERT_EQ(labAdmin.status, 200);
  EXPECT_EQ(orderedJSON(r)["menus"], labAdmin.body["menus"]);
}

// Without Redis no session can be read or stored: that is answered as an outage, not as a
// session that ended, and sign-in hands out no token that could never work.
TEST_F(Authenticate, RedisUnreachableIsAnOutage) {
  redis::Client down("127.0.0.1:1", "");
  config::Config cfg;
  cfg.JWTSecret = std::string(kSecret);
  auto server = httpserver::New(cfg, s->db(), down);
  auto router = server->Router();
  testsupport::LiveServer live(*router);

  auto account = s->makeUser("teacher");
  auto session = s->login(account);  // on the working server: the session exists in Redis
  ASSERT_EQ(session.status, 200);
  auto r = live.call("GET", "/api/v1/auth/me", bearer(session.token));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(errorOf(r), "读取登录状态失败");

  auto login =
      live.call("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                web::JSON{{"username", account.username}, {"password", account.password}}.dump());
  EXPECT_EQ(login.status, 500) << login.body;
  EXPECT_EQ(errorOf(login), "签发登录凭证失败");
  EXPECT_FALSE(login.json().contains("token")) << login.body;
  EXPECT_EQ(
      s->scalar("SELECT count(*) FROM sys_log WHERE action = '登录' AND user_id = $1", account.id),
      "1")
      << "only the sign-in on the working server is logged";

  // The working server still knows the session.
  EXPECT_EQ(s->me(session.token).status, 200);
}

// A user read that fails is an outage (500), not a missing user (401): here the role table
// the read joins is gone. A wrong password or an unknown user stays 401.
TEST_F(Authenticate, FailedUserReadIsAnOutage) {
  auto account = s->makeUser("teacher");
  auto session = s->login(account);
  ASSERT_EQ(session.status, 200);
  s->exec("ALTER TABLE sys_role RENAME TO sys_role_away");
  auto me = s->me(session.token);
  auto login = s->login(account);
  s->exec("ALTER TABLE sys_role_away RENAME TO sys_role");

  EXPECT_EQ(me.status, 500) << me.body;
  EXPECT_EQ(errorOf(me), "读取用户失败");
  EXPECT_EQ(login.status, 500) << login.body.dump();
  EXPECT_EQ(login.body, web::JSON({{"error", "读取用户失败"}}));

  // Back to normal: the session works, and refused sign-ins are 401 again.
  EXPECT_EQ(s->me(session.token).status, 200);
  EXPECT_EQ(s->login("no-such-user", "whatever").status, 401);
  EXPECT_EQ(s->login(account.username, "wrong").status, 401);
}

}  // namespace
}  // namespace authtest
