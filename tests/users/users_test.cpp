/*
 * Tests the account endpoints: creation, the list, updates, password changes, their effect on open
 * sessions, and the rule that one enabled super administrator remains. Most tests run a table of
 * requests through the stack's administrator and compare the answer, the log count and the stored
 * row, since a refusal has to leave both tables alone. Tests that need a session of their own make
 * an account and use signIn, tokenOf and as from the fixture. Those that touch super
 * administrators make a KeepSuperAdmins guard first, because later requests depend on the stack's
 * own accounts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "accounts.h"

namespace invtest {
namespace {

// Creation gives this answer for a body it cannot read as well as for blank fields, so the cases
// below expect it for non-JSON too.
constexpr std::string_view kFillAll = "请填写用户名、密码、姓名和角色";
constexpr std::string_view kTakenOrBadRole = "用户名已存在或角色不正确";
constexpr std::string_view kFillNameRole = "请填写姓名和角色";
// Shared by creation and update. The status tells the causes apart: 500 for a password that is too
// long, 400 for an update naming an unknown role or lab.
constexpr std::string_view kSaveFailed = "保存用户失败";
constexpr std::string_view kKeepOne = "至少保留一个启用的超级管理员";

// base with the fields of changes set; a null change removes the field.
std::string withFields(web::JSON base, const web::JSON& changes) {
  // base is a copy, so the cases can all start from the same object. A null means removal here, so
  // a case that has to send a real null writes its body out by hand.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      base.erase(key);
    } else {
      base[key] = value;
    }
  }
  return base.dump();
}

// The stored fields an update replaces, as one text: name|role|lab|class|enabled.
std::string storedFields(std::int64_t id) {
  // In SQL, joining text with a null gives null, so coalesce turns a missing lab into "-" and
  // keeps the other fields readable. An account without lab or class reads "新名|teacher|-||true".
  return scalar(Stack::get().pool(),
                "SELECT display_name || '|' || role_code || '|' || coalesce(lab_id::text, '-') "
                "|| '|' || class_name || '|' || enabled FROM sys_user WHERE id = $1",
                id);
}

class UsersTest : public AccountTest {};

TEST_F(UsersTest, CreationRefusesMissingFieldsTakenNamesUnknownRefsAndLongPasswords) {
  auto& s = Stack::get();
  auto taken = unique("taken");
  makeUser(taken, "taken-pw", "teacher");
  auto fresh = unique("fresh");
  // Valid as it stands, so each case below fails for the one field it changes.
  const web::JSON base{{"username", fresh},
                       {"password", "pw-123456"},
                       {"display_name", "新用户"},
                       {"role_code", "teacher"}};
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"not JSON", "username=x", 400, kFillAll},
      {"not an object", "[]", 400, kFillAll},
      {"no username", withFields(base, {{"username", nullptr}}), 400, kFillAll},
      {"blank username", withFields(base, {{"username", " \u3000 "}}), 400, kFillAll},
      {"blank display name", withFields(base, {{"display_name", "  "}}), 400, kFillAll},
      {"empty password", withFields(base, {{"password", ""}}), 400, kFillAll},
      {"no role", withFields(base, {{"role_code", nullptr}}), 400, kFillAll},
      {"lab of the wrong type", withFields(base, {{"lab_id", "1"}}), 400, kFillAll},
      {"name taken once trimmed", withFields(base, {{"username", "  " + taken + " "}}), 400,
       kTakenOrBadRole},
      {"unknown role", withFields(base, {{"role_code", "janitor"}}), 400, kTakenOrBadRole},
      {"unknown lab", withFields(base, {{"lab_id", 987654321}}), 400, kTakenOrBadRole},
      {"73-byte password", withFields(base, {{"password", std::string(73, 'p')}}), 500,
       kSaveFailed},
  };
  auto before = logged("新增用户");
  for (const auto& tc : cases) {
    auto r = s.call(kAdmin, "POST", "/users", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
  }
  EXPECT_EQ(logged("新增用户"), before);
  // The names are checked as well as the log: no refused request may have stored the fresh name,
  // and the taken one must still exist exactly once.
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM sys_user WHERE username = $1", fresh), 0);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM sys_user WHERE username = $1", taken), 1);
}

TEST_F(UsersTest, CreationTrimsTheNamesKeepsTheRestAndTheListNeverShowsTheHash) {
  auto& s = Stack::get();
  auto name = unique("trimmed");
  const std::string password(72, 'k');  // the longest bcrypt takes whole
  // ASCII spaces in front and an ideographic space behind: both kinds have to be trimmed from the
  // stored username.
  auto sentName = "  " + name + "\u3000";
  auto r = s.call(kAdmin, "POST", "/users",
                  web::JSON{{"username", sentName},
                            {"password", password},
                            {"display_name", " 王老师 "},
                            {"role_code", "teacher"},
                            {"lab_id", s.lab2()},
                            {"class_name", " 高二(3)班 "}}
                      .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = bodyOf(r)["id"].get<std::int64_t>();
  // Username and display name are stored trimmed, while the class name keeps its spaces. The first
  // seven characters of the hash are the bcrypt variant 2b and cost 10, so the password itself is
  // not compared.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT username || '|' || display_name || '|' || class_name || '|' || lab_id "
                   "|| '|' || enabled || '|' || left(password_hash, 7) FROM sys_user WHERE id = $1",
                   id),
            fmt::format("{}|王老师| 高二(3)班 |{}|true|$2b$10$", name, s.lab2()));
  // The log keeps the username as it was sent, spaces included, unlike the account row.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT target || '|' || detail FROM sys_log WHERE action = '新增用户' "
                   "ORDER BY id DESC LIMIT 1"),
            "sys_user|" + sentName);
  // Signing in with the trimmed name and all 72 bytes shows that both were stored in a usable
  // form.
  EXPECT_NE(tokenOf(name, password), "");

  // An account without a lab, to check that the list still contains it.
  auto lablessName = unique("labless");
  auto labless = makeUser(lablessName, "pw-labless", "student");

  auto list = s.call(kAdmin, "GET", "/users");
  ASSERT_EQ(list.status, 200) << list.body;
  // bcrypt hashes begin with "$2", so searching the raw body finds one under any field name.
  EXPECT_EQ(list.body.find("$2"), std::string::npos) << "a hash in the list";
  auto items = itemsOf(list);
  EXPECT_EQ(static_cast<std::int64_t>(items.size()),
            number(s.pool(), "SELECT count(*) FROM sys_user"));
  // Strictly ascending ids also rule out an account listed twice.
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LT(items[i - 1]["id"], items[i]["id"]);
  // Gives null when no entry has the id, so a missing account fails the comparison that follows.
  auto entry = [&](std::int64_t want) {
    for (const auto& item : items) {
      if (item["id"] == want) return item;
    }
    return web::JSON(nullptr);
  };
  // The whole object is compared, so a field added to the list entries fails here as well.
  EXPECT_EQ(entry(id), (web::JSON{{"id", id},
                                  {"username", name},
                                  {"display_name", "王老师"},
                                  {"role_code", "teacher"},
                                  {"role_name", "教师"},
                                  {"lab_id", s.lab2()},
                                  {"lab_name", "第二实验室"},
                                  {"class_name", " 高二(3)班 "},
                                  {"enabled", true}}));
  auto other = entry(labless);
  // Without a lab the id is null but the name is an empty string.
  EXPECT_EQ(other["lab_id"], nullptr);
  EXPECT_EQ(other["lab_name"], "");
  EXPECT_EQ(other["class_name"], "");
}

// The update replaces every editable field: what the body leaves out is cleared or, for
// "enabled", set. Refused updates change nothing and write no log row.
TEST_F(UsersTest, UpdateReplacesEveryFieldAndRefusalsChangeNothing) {
  auto& s = Stack::get();
  // The account starts disabled, with a lab and a class, so each default an update applies is
  // visible: a body with only name and role must clear the lab and class and turn enabled to true.
  const std::string kBefore = fmt::format("旧名|student|{}|三班|false", s.lab1());
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;     // empty for a success
    std::string stored;    // the fields afterwards; empty for kBefore
    bool missing = false;  // the request names an id of no account
  };
  const std::string lab2 = std::to_string(s.lab2());
  // An update stores the display name as sent, spaces included, where creation trims it. The empty
  // password in the second case does not hold back the other fields.
  const Case cases[] = {
      {"name and role only", R"({"display_name":"新名","role_code":"teacher"})", 200, "",
       "新名|teacher|-||true"},
      {"everything, stored as sent",
       web::JSON{{"display_name", " 新名 "},
                 {"role_code", "lab_admin"},
                 {"lab_id", s.lab2()},
                 {"class_name", " 二班 "},
                 {"enabled", false},
                 {"password", ""}}
           .dump(),
       200, "", " 新名 |lab_admin|" + lab2 + "| 二班 |false"},
      {"lab null", R"({"display_name":"新名","role_code":"student","lab_id":null,"enabled":true})",
       200, "", "新名|student|-||true"},
      {"no display name", R"({"role_code":"teacher"})", 400, std::string(kFillNameRole), ""},
      {"empty role", R"({"display_name":"x","role_code":""})", 400, std::string(kFillNameRole), ""},
      {"enabled of the wrong type", R"({"display_name":"x","role_code":"teacher","enabled":"no"})",
       400, std::string(kFillNameRole), ""},
      {"not JSON", "x", 400, std::string(kFillNameRole), ""},
      {"unknown role", R"({"display_name":"x","role_code":"janitor"})", 400,
       std::string(kSaveFailed), ""},
      {"unknown lab", R"({"display_name":"x","role_code":"teacher","lab_id":987654321})", 400,
       std::string(kSaveFailed), ""},
      {"73-byte password",
       web::JSON{
           {"display_name", "x"}, {"role_code", "teacher"}, {"password", std::string(73, 'p')}}
           .dump(),
       500, std::string(kSaveFailed), ""},
      {"no such account", R"({"display_name":"x","role_code":"teacher"})", 404, "用户不存在", "",
       true},
  };
  for (const auto& tc : cases) {
    // A new account for each case, so no case starts from what the one before it stored.
    auto id = makeUser(unique("edited"), "pw-edited", "student", s.lab1());
    mustExec(s.pool(),
             "UPDATE sys_user SET display_name = '旧名', class_name = '三班', "
             "enabled = false WHERE id = $1",
             id);
    // The offset gives an id that no account has. The account just made is still compared below,
    // so an update that reached the wrong row would be noticed.
    auto target = id + (tc.missing ? 1'000'000 : 0);
    auto logRows = logged("修改用户");
    auto r = s.call(kAdmin, "PUT", fmt::format("/users/{}", target), tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.error.empty()) {
      EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}})) << tc.name;
      EXPECT_EQ(logged("修改用户"), logRows + 1) << tc.name;
      // The request body is wrapped in a Response so that bodyOf can parse it. The log detail has
      // to equal the display name as sent, for example " 新名 " with its spaces.
      EXPECT_EQ(scalar(s.pool(),
                       "SELECT detail FROM sys_log WHERE action = '修改用户' "
                       "ORDER BY id DESC LIMIT 1"),
                bodyOf(Response{200, {}, tc.body})["display_name"].get<std::string>())
          << tc.name;
    } else {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
      EXPECT_EQ(logged("修改用户"), logRows) << tc.name;
    }
    // Refused cases leave stored empty and are held to kBefore, so a partly applied update fails
    // too.
    EXPECT_EQ(storedFields(id), tc.stored.empty() ? kBefore : tc.stored) << tc.name;
  }
  // An id that is not a number gets 400 with a message of its own, where an unknown number gets
  // 404.
  auto bad = s.call(kAdmin, "PUT", "/users/abc", R"({"display_name":"x","role_code":"teacher"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "编号不正确");
}

TEST_F(UsersTest, PasswordChangesOnlyWhenOneIsGivenAndItsHashIsNeverShown) {
  auto& s = Stack::get();
  auto name = unique("pw");
  auto id = makeUser(name, "first-pw", "teacher", s.lab1());
  auto target = fmt::format("/users/{}", id);
  auto update = [&](const web::JSON& password) {
    web::JSON body{{"display_name", "改密码"}, {"role_code", "teacher"}};
    // A null leaves the field out of the body altogether, which is how the "absent" case is sent.
    if (!password.is_null()) body["password"] = password;
    return s.call(kAdmin, "PUT", target, body.dump());
  };
  auto hashNow = [&] {
    return scalar(s.pool(), "SELECT password_hash FROM sys_user WHERE id = $1", id);
  };
  // Kept for the comparison after the loop, where the hash must have changed.
  auto first = hashNow();

  struct Case {
    const char* name;
    web::JSON password;
    int status;
    std::string works, refused;  // a password that signs in afterwards, and one that does not
  };
  // The cases share one account, so the replacing case comes last: until then "first-pw" has to go
  // on working. The new password has spaces at both ends and signs in with them, so it is stored
  // untrimmed; only an entirely blank one counts as not given.
  const Case cases[] = {
      {"blank keeps the old", " \t\u3000 ", 200, "first-pw", " \t\u3000 "},
      {"absent keeps the old", nullptr, 200, "first-pw", ""},
      {"73 bytes is refused", std::string(73, 'x'), 500, "first-pw", std::string(73, 'x')},
      {"a new one replaces it", " second-pw ", 200, " second-pw ", "first-pw"},
  };
  for (const auto& tc : cases) {
    auto r = update(tc.password);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(r.body.find("$2"), std::string::npos) << tc.name;
    EXPECT_NE(tokenOf(name, tc.works), "") << tc.name;
    // The "absent" case has no password that ought to fail, so it skips this check.
    if (!tc.refused.empty()) {
      EXPECT_EQ(signIn(name, tc.refused).status, 401) << tc.name;
    }
  }
  EXPECT_NE(hashNow(), first);
  // Inside the quoted pattern $2 is plain text and not a query parameter. The search covers every
  // log row, not only those of this account.
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM sys_log WHERE detail LIKE '%$2%'"), 0);
  auto list = s.call(kAdmin, "GET", "/users");
  // Looks for the account's current hash itself, the one stored by the last case.
  EXPECT_EQ(list.body.find(hashNow()), std::string::npos);
}

// Authentication reads the account on every request, so a change reaches a session that was
// signed in before it at once.
TEST_F(UsersTest, ChangesReachAnOpenSessionAtItsNextRequest) {
  auto& s = Stack::get();
  auto name = unique("session");
  auto id = makeUser(name, "session-pw", "teacher", s.lab1());
  // This one token is used to the end of the test: what changes between the requests is the
  // account's row, not the session.
  auto token = tokenOf(name, "session-pw");
  ASSERT_NE(token, "");
  auto target = fmt::format("/users/{}", id);

  auto me = as(token, "GET", "/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(bodyOf(me)["user"]["role_code"], "teacher");

  // Role and lab change together, and /auth/me has to report both new values for the token issued
  // under the old ones.
  auto moved = s.call(
      kAdmin, "PUT", target,
      web::JSON{{"display_name", "换角色"}, {"role_code", "student"}, {"lab_id", s.lab2()}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  me = as(token, "GET", "/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(bodyOf(me)["user"]["role_code"], "student");
  EXPECT_EQ(bodyOf(me)["user"]["lab_id"], s.lab2());

  auto disabled = s.call(kAdmin, "PUT", target,
                         R"({"display_name":"停用","role_code":"student","enabled":false})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  // One route that needs no permission and one that does. Both give the disabled-account answer,
  // so the check comes before any permission is looked at.
  for (const char* path : {"/auth/me", "/specimens"}) {
    auto r = as(token, "GET", path);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(errorOf(r), "账号已停用") << path;
  }
  // A new sign-in with the right password gets 401, while the session already open got 403.
  EXPECT_EQ(signIn(name, "session-pw").status, 401);

  // Leaving out "enabled" turns the account on again. The old token then works without a new
  // sign-in, so disabling does not use it up.
  auto enabled = s.call(kAdmin, "PUT", target, R"({"display_name":"启用","role_code":"student"})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(as(token, "GET", "/specimens").status, 200);
}

// The system always keeps an enabled super administrator: the last one can be edited but not
// disabled or given another role. A disabled one does not count, and does not hold others back.
TEST_F(UsersTest, TheLastEnabledSuperAdminCannotBeDisabledOrDemoted) {
  auto& s = Stack::get();
  // Made before the direct update below, so it saves the enabled flags as they were.
  KeepSuperAdmins keep;
  auto admin = s.userID(kAdmin), rootless = s.userID(kRootless);
  // Leaves admin as the only enabled super administrator, the state the first cases depend on.
  mustExec(s.pool(),
           "UPDATE sys_user SET enabled = false WHERE role_code = 'super_admin' AND id <> $1",
           admin);
  // The lab is part of this text, so the accepted edit below has to send lab_id along: an update
  // without it would clear the lab and fail the comparison.
  auto adminBefore = scalar(s.pool(),
                            "SELECT display_name || '|' || role_code || '|' || enabled || '|' || "
                            "coalesce(lab_id::text, '-') FROM sys_user WHERE id = $1",
                            admin);
  auto adminName = scalar(s.pool(), "SELECT display_name FROM sys_user WHERE id = $1", admin);
  auto lab1 = s.lab1();

  struct Case {
    const char* name;
    std::int64_t id;
    web::JSON body;
    int status;
  };
  // The order matters. The first four cases act while admin is the only enabled one, and the
  // accepted edit resends its current values. Then rootless, already disabled, may lose its role
  // because the count does not fall. It is made a second enabled super administrator by leaving
  // out "enabled", and disabling it again is allowed since admin still counts.
  const Case cases[] = {
      {"disable the last",
       admin,
       {{"display_name", adminName},
        {"role_code", "super_admin"},
        {"lab_id", lab1},
        {"enabled", false}},
       400},
      {"demote the last",
       admin,
       {{"display_name", adminName}, {"role_code", "lab_admin"}, {"lab_id", lab1}},
       400},
      {"disable and demote the last",
       admin,
       {{"display_name", adminName},
        {"role_code", "teacher"},
        {"lab_id", lab1},
        {"enabled", false}},
       400},
      {"edit the last, kept",
       admin,
       {{"display_name", adminName}, {"role_code", "super_admin"}, {"lab_id", lab1}},
       200},
      {"demote a disabled one",
       rootless,
       {{"display_name", "x"}, {"role_code", "teacher"}, {"enabled", false}},
       200},
      {"enable a second", rootless, {{"display_name", "x"}, {"role_code", "super_admin"}}, 200},
      {"then disable that second",
       rootless,
       {{"display_name", "x"}, {"role_code", "super_admin"}, {"enabled", false}},
       200},
  };
  for (const auto& tc : cases) {
    auto logRows = logged("修改用户");
    auto r = s.call(kAdmin, "PUT", fmt::format("/users/{}", tc.id), tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(errorOf(r), kKeepOne) << tc.name;
      EXPECT_EQ(logged("修改用户"), logRows) << tc.name;
    }
    // admin is compared after each case, also those that edit rootless, because it sends every
    // request here and has to stay enabled and in its role.
    EXPECT_EQ(scalar(s.pool(),
                     "SELECT display_name || '|' || role_code || '|' || enabled || '|' || "
                     "coalesce(lab_id::text, '-') FROM sys_user WHERE id = $1",
                     admin),
              adminBefore)
        << tc.name;
  }
}

// Demotions of every enabled super administrator at once: the checks do not all pass on the
// same count, so exactly one account stays.
TEST_F(UsersTest, SimultaneousDemotionsLeaveOneEnabledSuperAdmin) {
  auto& s = Stack::get();
  // Made before the extra accounts, so its snapshot does not include them; the last statement of
  // the test deals with those.
  KeepSuperAdmins keep;
  // The lab administrator edits the accounts, so that none of the requests' own sessions is
  // among those demoted.
  KeepRoleMenus labAdminMenus("lab_admin");
  // Gives the lab administrator the permission for the account routes. ON CONFLICT lets the
  // statement pass when the role already holds it, and labAdminMenus removes an added grant
  // afterwards.
  mustExec(s.pool(),
           "INSERT INTO sys_role_menu (role_id, menu_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
           labAdminMenus.roleID(), menuWithPerm("system.user"));
  std::vector<std::int64_t> extra;
  for (int i = 0; i < 4; ++i) extra.push_back(makeUser(unique("root"), "root-pw", "super_admin"));
  ASSERT_EQ(s.call(kLabAdmin, "GET", "/users").status, 200);  // signed in before the threads

  // Six accounts in all: the four extra ones and the stack's two.
  auto roots = extra;
  roots.push_back(s.userID(kAdmin));
  roots.push_back(s.userID(kRootless));

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The round before left a single enabled super administrator, so each round first promotes and
    // enables all six again.
    mustExec(s.pool(),
             "UPDATE sys_user SET role_code = 'super_admin', enabled = true "
             "WHERE id = ANY($1::bigint[])",
             db::arrayLiteral(roots));
    // The targets are read from the database and not taken from roots, so any other enabled super
    // administrator is included. One left out would let every request succeed.
    auto all = s.pool().query(
        "SELECT id FROM sys_user WHERE role_code = 'super_admin' AND enabled ORDER BY id");
    ASSERT_TRUE(all) << all.error().message;
    std::vector<Response> answers(static_cast<std::size_t>(all->size()));
    // Sized to the number of targets, as the latch opens only when every thread has arrived. With
    // a larger count the threads would wait forever.
    std::latch ready(all->size());
    std::vector<std::thread> threads;
    for (int i = 0; i < all->size(); ++i) {
      // id is read here, while the thread is being created, and i is copied; the rest is shared by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([&, i, id = all->int64(i, 0)] {
        // Even positions lose the role and odd ones are disabled, so both ways of lowering the
        // count compete. Six targets give three of each.
        auto body = i % 2 == 0
                        ? R"({"display_name":"降级","role_code":"teacher"})"
                        : R"({"display_name":"停用","role_code":"super_admin","enabled":false})";
        ready.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] =
            s.call(kLabAdmin, "PUT", fmt::format("/users/{}", id), body);
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0, refused = 0;
    for (const auto& a : answers) {
      if (a.status == 200) ++ok;
      // Only the keep-one refusal is counted, so an answer with another error leaves both counters
      // short and fails the test.
      if (a.status == 400 && errorOf(a) == kKeepOne) ++refused;
    }
    // With six targets five succeed and one is refused. The count in the database is checked as
    // well, as the answers alone would not show a wrong final state.
    EXPECT_EQ(ok, all->size() - 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(number(s.pool(),
                     "SELECT count(*) FROM sys_user WHERE role_code = 'super_admin' AND enabled"),
              1);
  }
  // The extra accounts are unknown to keep. Without this, one that stayed enabled would count as a
  // super administrator in later tests.
  mustExec(s.pool(), "UPDATE sys_user SET role_code = 'teacher' WHERE id = ANY($1::bigint[])",
           db::arrayLiteral(extra));
}

// A read the database cannot do is an outage of the list, answered with its own message.
TEST_F(UsersTest, FailedReadsAnswerWithTheListsMessage) {
  auto& s = Stack::get();
  ASSERT_EQ(s.call(kAdmin, "GET", "/users").status, 200);  // signed in before the damage
  struct Case {
    const char* table;
    const char* column;
    const char* target;
    const char* error;
  };
  // Each column belongs to a different read. Both role cases ask for /roles but expect different
  // messages, so the answer tells whether the grants or the menus could not be read.
  const Case cases[] = {
      {"lab", "name", "/users", "读取用户失败"},
      {"sys_role_menu", "menu_id", "/roles", "读取角色失败"},
      {"sys_menu", "sort", "/roles", "读取菜单失败"},
  };
  for (const auto& tc : cases) {
    // Declared inside the loop, so it is destroyed before the next case hides its own column.
    HiddenColumn hidden(tc.table, tc.column);
    auto r = s.call(kAdmin, "GET", tc.target);
    EXPECT_EQ(r.status, 500) << tc.table << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.table;
  }
}

}  // namespace
}  // namespace invtest
