// Signing in and out through the API: the answer, the token, the session kept in Redis, the
// operation log, and the one-live-session rule.
#include <ctime>
#include <regex>

#include "auth/auth_stack.h"

namespace authtest {
namespace {

// In seconds, 43200, because it is compared both with the TTL of the Redis keys and with the
// difference of the token's "exp" and "iat".
constexpr long long kTwelveHours = 12 * 3600;

// The body goes out as the text it is given, so a case can send something that is not JSON at all
// or that lacks a field.
Response postLogin(Stack& s, const std::string& body) {
  return s.api().call("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}}, body);
}

// Building the body through dump() escapes quotes and control characters, so any name or password
// still gives readable JSON.
std::string loginBody(const std::string& username, const std::string& password) {
  return web::JSON{{"username", username}, {"password", password}}.dump();
}

// Keys come out in the order the object holds them. Comparing with a full list therefore checks
// the order as well, and catches a key too many or too few. The lists used here are not
// alphabetical, so they hold only if the object keeps the order of the text.
std::vector<std::string> keysOf(const web::JSON& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class Login : public StackTest {};

// Signs in with each seeded account and checks the sign-in answer against the profile answer. An
// ASSERT failure leaves the whole test, so the accounts after the failing one are not tried.
TEST_F(Login, SeededAccountsSignIn) {
  struct Case {
    const char* username;
    std::string_view password;
    const char* displayName;
    const char* roleCode;
    const char* roleName;
    const char* className;
  };
  const Case cases[] = {
      {"admin", kAdminPassword, "系统管理员", "super_admin", "超级管理员", ""},
      {"labadmin", kLabAdminPassword, "实验室管理员", "lab_admin", "实验室管理员", ""},
      {"teacher", kTeacherPassword, "张老师", "teacher", "教师", ""},
      {"student", kStudentPassword, "李同学", "student", "学生", "高一(1)班"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.username);
    auto session = s->login(tc.username, std::string(tc.password));
    ASSERT_EQ(session.status, 200) << session.body.dump();
    EXPECT_EQ(keysOf(session.body), (std::vector<std::string>{"token", "user", "menus"}));
    EXPECT_FALSE(session.token.empty());
    // The fields stand in the order the answer must have. Both sides are compared as dumped text,
    // so a changed field order fails, and so does a number sent as a string.
    web::JSON want{{"id", s->seeded(tc.username).id}, {"username", tc.username},
                   {"display_name", tc.displayName},  {"role_code", tc.roleCode},
                   {"role_name", tc.roleName},        {"lab_id", 1},
                   {"class_name", tc.className}};
    EXPECT_EQ(session.body["user"].dump(), want.dump());

    // The menus are the role's tree, the same that the profile answers.
    EXPECT_TRUE(session.body["menus"].is_array() && !session.body["menus"].empty());
    auto me = s->me(session.token);
    ASSERT_EQ(me.status, 200) << me.body;
    // Parsed with the order of its keys kept, which the key list and the dump below depend on.
    auto profile = orderedJSON(me);
    EXPECT_EQ(keysOf(profile), (std::vector<std::string>{"user", "menus"}));
    EXPECT_EQ(profile["user"].dump(), want.dump());
    EXPECT_EQ(profile["menus"], session.body["menus"]);
  }
}

// The user name is trimmed before the look-up and must then equal the stored name exactly;
// the password is compared exactly as sent.
TEST_F(Login, UserNameIsTrimmedPasswordIsNot) {
  struct Case {
    std::string username;
    std::string password;
    int status;
  };
  const Case cases[] = {
      {"teacher", "teacher010", 200},     {" teacher ", "teacher010", 200},
      {"\tteacher\n", "teacher010", 200}, {"teacher", " teacher010", 401},
      {"teacher", "teacher010 ", 401},    {"Teacher", "teacher010", 401},
      {"teach", "teacher010", 401},       {"teacher", "TEACHER010", 401},
  };
  for (const auto& tc : cases) {
    // Dumping as JSON shows a tab or newline as \t or \n in the failure message, so " teacher "
    // and "\tteacher\n" can be told apart.
    auto row =
        "username " + web::JSON(tc.username).dump() + ", password " + web::JSON(tc.password).dump();
    auto session = s->login(tc.username, tc.password);
    EXPECT_EQ(session.status, tc.status) << row;
    if (tc.status == 200) {
      // The answer carries the stored name, not the blanks that were sent around it.
      EXPECT_EQ(session.body["user"]["username"], "teacher") << row;
    } else {
      // The whole body is compared, so a refusal that also carried a token or user data would
      // fail.
      EXPECT_EQ(session.body, web::JSON({{"error", "用户名或密码错误"}})) << row;
    }
  }
}

TEST_F(Login, UnreadableBodyOrBlankNameIsRefused) {
  // Here 400 means that no usable name and password could be read. The third body lacks its
  // closing brace, and the fifth wraps a good object in an array. A name that is missing, null or
  // only blanks is refused here, as is a name or password of the wrong type. An empty or missing
  // password is different: it counts as a wrong password and gets 401 in the next test.
  const char* bodies[] = {
      "",
      "not json",
      R"({"username":"teacher","password":"teacher010")",
      "[]",
      R"([{"username":"teacher","password":"teacher010"}])",
      "null",
      R"("teacher")",
      "{}",
      R"({"password":"teacher010"})",
      R"({"username":"","password":"teacher010"})",
      R"({"username":"   ","password":"teacher010"})",
      R"({"username":" \t\n","password":"teacher010"})",
      R"({"username":null,"password":"teacher010"})",
      R"({"username":5,"password":"teacher010"})",
      R"({"username":["teacher"],"password":"teacher010"})",
      R"({"username":"teacher","password":10})",
      R"({"username":"teacher","password":{"value":"teacher010"}})",
      // A NUL character is no text the account table can hold: the body is unreadable.
      R"({"username":"teacher\u0000x","password":"teacher010"})",
      R"({"username":"teacher","password":"teacher010\u0000x"})",
  };
  for (const char* body : bodies) {
    auto r = postLogin(*s, body);
    EXPECT_EQ(r.status, 400) << "body " << body << "\n" << r.body;
    EXPECT_EQ(errorOf(r), "请输入用户名和密码") << "body " << body;
  }
}

// No such user, a wrong password and a disabled account get the same answer.
TEST_F(Login, RefusedAccountsAreNotToldApart) {
  auto disabled = s->makeUser("teacher");
  // Only the flag is changed after the account is made, so its password is still right and the
  // refusal can come from nothing but the flag.
  s->exec("UPDATE sys_user SET enabled = false WHERE id = $1", disabled.id);
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"unknown user", loginBody("nobody", "teacher010")},
      {"wrong password", loginBody("teacher", "teacher011")},
      {"empty password", loginBody("teacher", "")},
      {"password missing", R"({"username":"teacher"})"},
      {"password of another account", loginBody("teacher", std::string(kAdminPassword))},
      {"disabled account, right password", loginBody(disabled.username, disabled.password)},
  };
  for (const auto& tc : cases) {
    auto r = postLogin(*s, tc.body);
    EXPECT_EQ(r.status, 401) << tc.name << "\n" << r.body;
    // Status and full body are the same for each case, so the answer does not reveal whether the
    // name exists or the account is disabled.
    EXPECT_EQ(r.json(), nlohmann::json({{"error", "用户名或密码错误"}})) << tc.name;
  }
  // An extra field does not make the body unreadable.
  auto r = postLogin(*s, R"({"username":"teacher","password":"teacher010","remember":true})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Only a successful sign-in writes a log row; failures, the profile and sign-out do not.
TEST_F(Login, SignInWritesOneLogRow) {
  auto account = s->makeUser("teacher");
  // Gives the number of matching rows and their content as one string. With no match, string_agg
  // is NULL and makes the whole concatenation NULL, which reads as "<null>" and not as "0 ".
  // Matching on the name as well as the id also finds a row written for a failed attempt without a
  // user id.
  auto rows = [&] {
    return s->scalar(
        "SELECT count(*) || ' ' || string_agg(concat_ws('|', user_id, username, action, target, "
        "detail), ',') FROM sys_log WHERE user_id = $1 OR username = $2",
        account.id, account.username);
  };
  EXPECT_EQ(s->login(account.username, "wrong-password").status, 401);
  EXPECT_EQ(rows(), "<null>");
  auto session = s->login(account);
  ASSERT_EQ(session.status, 200);
  // For an account with id 42 named "x" this is "1 42|x|登录|user|x". The leading count makes a
  // second row fail, and the account is new, so other sign-ins cannot add to it.
  std::string once =
      "1 " + std::to_string(account.id) + "|" + account.username + "|登录|user|" + account.username;
  EXPECT_EQ(rows(), once);
  EXPECT_EQ(s->me(session.token).status, 200);
  EXPECT_EQ(s->call("POST", "/api/v1/auth/logout", session.token).status, 200);
  EXPECT_EQ(rows(), once);
}

// Two keys point at each other: "user:sess:<user id>" holds the jti of the live session, and
// "sess:<jti>" holds the user id. Both must be written with the same lifetime.
TEST_F(Login, SessionIsKeptInRedisForTwelveHours) {
  auto account = s->makeUser("teacher");
  auto userKey = "user:sess:" + std::to_string(account.id);
  auto first = s->login(account);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(std::regex_match(first.jti, std::regex("[0-9a-f]{32}"))) << first.jti;

  auto& raw = s->raw();
  EXPECT_EQ(raw.get(userKey), first.jti);
  EXPECT_EQ(raw.get("sess:" + first.jti), std::to_string(account.id));
  for (const auto& key : {userKey, "sess:" + first.jti}) {
    // The TTL is already counting down when it is read, so 43140 to 43200 seconds is accepted. A
    // key without expiry, for which Redis answers -1, fails the lower bound.
    auto ttl = raw.ttl(key);
    EXPECT_GE(ttl, kTwelveHours - 60) << key;
    EXPECT_LE(ttl, kTwelveHours) << key;
  }

  // A second sign-in replaces the session and removes the previous session's key.
  auto second = s->login(account);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.jti, first.jti);
  // The old session key has its own name, so it must be deleted explicitly; otherwise it would
  // linger until its TTL ran out. The user key is simply overwritten.
  EXPECT_FALSE(raw.exists("sess:" + first.jti));
  EXPECT_EQ(raw.get(userKey), second.jti);
  EXPECT_EQ(raw.get("sess:" + second.jti), std::to_string(account.id));
  EXPECT_GE(raw.ttl("sess:" + second.jti), kTwelveHours - 60);
}

TEST_F(Login, TokenIsAnHS256JWTWithTheClaimsInOrder) {
  auto account = s->makeUser("teacher");
  // The clock is read on both sides of the sign-in, so "iat" can be checked against exact bounds
  // without a tolerance.
  auto before = static_cast<std::int64_t>(std::time(nullptr));
  auto session = s->login(account);
  auto after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_EQ(session.status, 200);

  const auto& token = session.token;
  EXPECT_EQ(token.find('='), std::string::npos) << "base64url without padding: " << token;
  auto parts = decodeToken(token);
  EXPECT_EQ(parts.header, R"({"alg":"HS256","typ":"JWT"})");
  // The signature covers the text "header.payload", which is everything before the last dot, in
  // its encoded form.
  EXPECT_EQ(parts.signature, hmac(EVP_sha256(), kSecret, token.substr(0, token.rfind('.'))));

  // With exceptions switched off, a payload that is not JSON gives a discarded value, which the
  // is_object() check then reports as a normal failure.
  auto payload = web::JSON::parse(parts.payload, nullptr, false);
  ASSERT_TRUE(payload.is_object()) << parts.payload;
  EXPECT_EQ(keysOf(payload),
            (std::vector<std::string>{"uid", "username", "role", "lab_id", "exp", "iat", "jti"}));
  EXPECT_EQ(payload["uid"], account.id);
  EXPECT_EQ(payload["username"], account.username);
  EXPECT_EQ(payload["role"], "teacher");
  EXPECT_EQ(payload["lab_id"], 1);
  // Checked before get<std::int64_t>(), which would throw on a string and silently cut off a
  // fraction.
  ASSERT_TRUE(payload["iat"].is_number_integer() && payload["exp"].is_number_integer())
      << parts.payload;
  auto iat = payload["iat"].get<std::int64_t>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(payload["exp"].get<std::int64_t>() - iat, kTwelveHours);
  EXPECT_EQ(payload["jti"], session.jti);
}

// A missing lab must appear as the number 0 in the sign-in answer, the token and the profile, not
// as null or an absent field.
TEST_F(Login, AccountWithoutLabHasLabZero) {
  auto account = s->makeUser("teacher", std::nullopt);
  auto session = s->login(account);
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.body["user"]["lab_id"], 0);
  EXPECT_EQ(web::JSON::parse(decodeToken(session.token).payload)["lab_id"], 0);
  EXPECT_EQ(s->me(session.token).json()["user"]["lab_id"], 0);
}

TEST_F(Login, SecondSignInEndsTheFirstSession) {
  auto account = s->makeUser("student", 1, "高一(2)班");
  auto first = s->login(account);
  auto second = s->login(account);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // The first token has neither expired nor been altered; it is refused because the second sign-in
  // replaced its session.
  auto old = s->me(first.token);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(errorOf(old), "登录已失效");
  auto current = s->me(second.token);
  EXPECT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(current.json()["user"]["class_name"], "高一(2)班");
}

TEST_F(Login, LogoutEndsTheSessionOnce) {
  auto account = s->makeUser("teacher");
  auto session = s->login(account);
  ASSERT_EQ(session.status, 200);
  auto r = s->call("POST", "/api/v1/auth/logout", session.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_FALSE(s->raw().exists("user:sess:" + std::to_string(account.id)));
  EXPECT_FALSE(s->raw().exists("sess:" + session.jti));

  // The token itself is still within its twelve hours, so this 401 shows that sign-out depends on
  // the session in Redis and that a second sign-out is not answered with ok.
  auto again = s->call("POST", "/api/v1/auth/logout", session.token);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(errorOf(again), "登录已失效");
  auto me = s->me(session.token);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(errorOf(me), "登录已失效");

  // Signing in again after a sign-out works.
  auto next = s->login(account);
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(s->me(next.token).status, 200);
}

// When the menu links cannot be read, sign-in still succeeds with "menus" null, while the
// profile fails.
TEST_F(Login, MenusUnreadable) {
  auto account = s->makeUser("teacher");
  s->exec("ALTER TABLE sys_role_menu RENAME TO sys_role_menu_away");
  auto session = s->login(account);
  auto me = s->me(session.token);
  // The table gets its name back before the first assertion. A failing ASSERT returns at once and
  // would otherwise leave the table renamed for whatever uses the database next.
  s->exec("ALTER TABLE sys_role_menu_away RENAME TO sys_role_menu");

  ASSERT_EQ(session.status, 200) << session.body.dump();
  // Must come before the look-up below: operator[] on a non-const JSON object inserts null for an
  // absent key, so a missing "menus" would pass as null.
  ASSERT_TRUE(session.body.contains("menus"));
  EXPECT_TRUE(session.body["menus"].is_null()) << session.body["menus"].dump();
  EXPECT_EQ(me.status, 500) << me.body;
  EXPECT_EQ(errorOf(me), "读取菜单失败");
}

}  // namespace
}  // namespace authtest
