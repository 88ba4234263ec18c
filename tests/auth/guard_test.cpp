// The permission guards: each role against each permission code, as the grants of a fresh
// start give them, and how guards follow grant changes, failures and authentication.
#include <set>

#include "auth/auth_stack.h"

namespace authtest {
namespace {

const char* const kRoles[] = {"super_admin", "lab_admin", "teacher", "student"};

// Who holds each code after a start; "super_admin" passes every guard anyway.
const std::map<std::string, std::set<std::string>> kHolders = {
    {"dashboard", {"lab_admin", "teacher", "student"}},
    {"specimen.view", {"lab_admin", "teacher", "student"}},
    {"species.view", {"lab_admin", "teacher", "student"}},
    {"borrow.view", {"lab_admin", "teacher", "student"}},
    {"borrow.apply", {"lab_admin", "teacher", "student"}},
    {"group.specimen", {"lab_admin", "teacher", "student"}},
    {"group.species", {"lab_admin", "teacher", "student"}},
    {"group.borrow", {"lab_admin", "teacher", "student"}},
    {"alert.view", {"lab_admin", "teacher", "student"}},
    {"specimen.manage", {"lab_admin"}},
    {"location.manage", {"lab_admin"}},
    {"movement.view", {"lab_admin"}},
    {"stocktake.manage", {"lab_admin"}},
    {"species.manage", {"lab_admin"}},
    {"borrow.approve", {"lab_admin"}},
    {"compensation.manage", {"lab_admin"}},
    {"stats.view", {"lab_admin"}},
    {"compensation.view", {"teacher", "student"}},
    {"group.system", {}},
    {"system.user", {}},
    {"system.role", {}},
    {"system.dict", {}},
    {"system.log", {}},
    {"system.config", {}},
    {"system.backup", {}},
    {"system.lab", {}},
    {"no.such.perm", {}},
};

// Signs in a new account of the role and gives its token.
std::string tokenOf(Stack& s, const std::string& role) {
  auto session = s.login(s.makeUser(role));
  EXPECT_EQ(session.status, 200) << role << ": " << session.body.dump();
  return session.token;
}

// Expects a guard answer: 200 from the handler behind it, or 403 "没有权限".
void expectGuard(const Response& r, bool passes, const std::string& row) {
  if (passes) {
    EXPECT_EQ(r.status, 200) << row << "\n" << r.body;
  } else {
    EXPECT_EQ(r.status, 403) << row << "\n" << r.body;
    EXPECT_EQ(r.json(), nlohmann::json({{"error", "没有权限"}})) << row;
  }
}

class Guard : public StackTest {
 protected:
  void revoke(const std::string& role, const std::string& perm) {
    s->exec(
        "DELETE FROM sys_role_menu WHERE role_id = (SELECT id FROM sys_role WHERE code = $1) "
        "AND menu_id = (SELECT id FROM sys_menu WHERE perm = $2)",
        role, perm);
  }
  void grant(const std::string& role, const std::string& perm) {
    s->exec(
        "INSERT INTO sys_role_menu (role_id, menu_id) SELECT r.id, m.id FROM sys_role r, "
        "sys_menu m WHERE r.code = $1 AND m.perm = $2",
        role, perm);
  }
};

TEST_F(Guard, EachRoleHoldsTheCodesOfItsGrants) {
  ASSERT_EQ(kHolders.size(), kGuardCodes.size());
  for (const char* role : kRoles) {
    auto token = tokenOf(*s, role);
    for (const auto& code : kGuardCodes) {
      bool passes = std::string(role) == "super_admin" || kHolders.at(code).contains(role);
      expectGuard(s->guarded("/g/" + code, token), passes, std::string(role) + " × " + code);
    }
  }
}

// The guard of two codes passes on either; the single code passes only its holders.
TEST_F(Guard, AnyOfTwoCodesPassesOnEither) {
  struct Case {
    const char* role;
    bool any;     // requireAny({"compensation.manage", "compensation.view"})
    bool manage;  // require("compensation.manage")
  };
  const Case cases[] = {
      {"super_admin", true, true},
      {"lab_admin", true, true},
      {"teacher", true, false},
      {"student", true, false},
  };
  for (const auto& tc : cases) {
    auto token = tokenOf(*s, tc.role);
    expectGuard(s->guarded("/any", token), tc.any, std::string(tc.role) + " any of two");
    expectGuard(s->guarded("/g/compensation.manage", token), tc.manage,
                std::string(tc.role) + " compensation.manage");
  }
  // Without either code the guard of two refuses.
  revoke("teacher", "compensation.view");
  expectGuard(s->guarded("/any", tokenOf(*s, "teacher")), false, "teacher without either code");
  // The second code alone is enough.
  revoke("lab_admin", "compensation.manage");
  grant("lab_admin", "compensation.view");
  expectGuard(s->guarded("/any", tokenOf(*s, "lab_admin")), true, "lab_admin through the view");
}

TEST_F(Guard, SuperAdminWithoutAnyGrantPassesEveryGuard) {
  s->exec(
      "DELETE FROM sys_role_menu WHERE role_id = (SELECT id FROM sys_role WHERE code = "
      "'super_admin')");
  ASSERT_EQ(s->scalar("SELECT count(*) FROM sys_role_menu rm JOIN sys_role r ON r.id = "
                      "rm.role_id WHERE r.code = 'super_admin'"),
            "0");
  auto token = tokenOf(*s, "super_admin");
  for (const auto& code : kGuardCodes) expectGuard(s->guarded("/g/" + code, token), true, code);
  expectGuard(s->guarded("/any", token), true, "any of two");
}

// Nothing is cached: a grant removed or given back counts at the next request of the same
// session.
TEST_F(Guard, GrantChangesApplyAtTheNextRequest) {
  auto token = tokenOf(*s, "teacher");
  expectGuard(s->guarded("/g/specimen.view", token), true, "before the revocation");
  revoke("teacher", "specimen.view");
  expectGuard(s->guarded("/g/specimen.view", token), false, "after the revocation");
  expectGuard(s->guarded("/g/species.view", token), true, "another grant of the role");
  expectGuard(s->guarded("/g/specimen.view", tokenOf(*s, "student")), true,
              "the same code of another role");
  grant("teacher", "specimen.view");
  expectGuard(s->guarded("/g/specimen.view", token), true, "after the grant is back");
  grant("teacher", "system.user");
  expectGuard(s->guarded("/g/system.user", token), true, "a new grant");
}

// Authentication answers before any guard is asked.
TEST_F(Guard, AuthenticationComesFirst) {
  auto disabled = s->makeUser("teacher");
  auto disabledSession = s->login(disabled);
  s->exec("UPDATE sys_user SET enabled = false WHERE id = $1", disabled.id);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no token", {}, 401, "请先登录"},
      {"bad token", {{"Authorization", "Bearer x.y.z"}}, 401, "登录已失效"},
      {"disabled account",
       {{"Authorization", "Bearer " + disabledSession.token}},
       403,
       "账号已停用"},
  };
  for (const auto& tc : cases) {
    for (const char* route : {"/g/system.user", "/g/dashboard"}) {
      auto r = s->guards().call("GET", route, tc.headers);
      EXPECT_EQ(r.status, tc.status) << tc.name << " " << route;
      EXPECT_EQ(errorOf(r), tc.message) << tc.name << " " << route;
    }
  }
}

// A failing permission query is an outage, not a missing grant: 500, where a missing grant
// stays 403. The super_admin needs no query.
TEST_F(Guard, DatabaseFailureIsAnOutage) {
  auto teacher = tokenOf(*s, "teacher");
  auto admin = tokenOf(*s, "super_admin");
  s->exec("ALTER TABLE sys_role_menu RENAME TO sys_role_menu_away");
  auto failed = s->guarded("/g/dashboard", teacher);
  auto any = s->guarded("/any", teacher);
  auto passed = s->guarded("/g/dashboard", admin);
  s->exec("ALTER TABLE sys_role_menu_away RENAME TO sys_role_menu");
  auto refused = s->guarded("/g/system.user", teacher);
  for (const auto* r : {&failed, &any}) {
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(r->json(), nlohmann::json({{"error", "读取权限失败"}}));
  }
  expectGuard(passed, true, "super_admin, table missing");
  expectGuard(refused, false, "teacher without the grant, table back");
}

}  // namespace
}  // namespace authtest
