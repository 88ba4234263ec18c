/*
 * Sends requests for accounts the tests make, through a listener opened per suite, and restores
 * role grants and super administrator rows after a test. signIn and as use the live server, so
 * they work only between SetUpTestSuite and TearDownTestSuite; makeUser goes through the stack's
 * own administrator session instead. The two guards read their rows in the constructor and write
 * them back in the destructor, so a guard has to be made before the test's first change.
 */
#include "accounts.h"

#include <map>

namespace invtest {
namespace {

// live is built on *router, so router is made first and released last.
std::unique_ptr<web::Router> router;
std::unique_ptr<testsupport::LiveServer> live;

}  // namespace

void AccountTest::SetUpTestSuite() {
  router = Stack::get().server().Router();
  live = std::make_unique<testsupport::LiveServer>(*router);
}

void AccountTest::TearDownTestSuite() {
  live.reset();
  router.reset();
}

Response AccountTest::signIn(std::string_view username, std::string_view password) {
  // The empty token leaves out the Authorization header: a sign-in carries no session.
  return as("", "POST", "/auth/login",
            web::JSON{{"username", username}, {"password", password}}.dump());
}

std::string AccountTest::tokenOf(std::string_view username, std::string_view password) {
  auto r = signIn(username, password);
  auto j = bodyOf(r);
  EXPECT_EQ(r.status, 200) << "sign in " << username << ": " << r.body;
  // The EXPECT above does not stop the function, so this check keeps a refused sign-in from
  // reading a token that is not there.
  if (r.status != 200 || !j.contains("token")) return "";
  return j["token"].get<std::string>();
}

Response AccountTest::as(const std::string& token, const std::string& method,
                         const std::string& target, const std::string& body) {
  std::map<std::string, std::string> headers;
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  if (!body.empty()) headers["Content-Type"] = "application/json";
  // Targets are given without the prefix: "/users" is sent as "/api/v1/users".
  return live->call(method, "/api/v1" + target, headers, body);
}

std::int64_t AccountTest::makeUser(const std::string& username, const std::string& password,
                                   const std::string& role, std::optional<std::int64_t> lab) {
  web::JSON body{{"username", username},
                 {"password", password},
                 {"display_name", username + "的名字"},
                 {"role_code", role},
                 {"lab_id", lab ? web::JSON(*lab) : web::JSON(nullptr)}};
  auto r = Stack::get().call(kAdmin, "POST", "/users", body.dump());
  EXPECT_EQ(r.status, 200) << "make " << username << ": " << r.body;
  auto j = bodyOf(r);
  // A failed creation gives 0 and a failed test, and the caller carries on.
  return r.status == 200 ? j["id"].get<std::int64_t>() : 0;
}

std::int64_t AccountTest::logged(std::string_view action) {
  return number(Stack::get().pool(), "SELECT count(*) FROM sys_log WHERE action = $1", action);
}

KeepRoleMenus::KeepRoleMenus(std::string code) : code_(std::move(code)) {
  id_ = number(Stack::get().pool(), "SELECT id FROM sys_role WHERE code = $1", code_);
  menus_ = roleMenus(code_);
}

KeepRoleMenus::~KeepRoleMenus() {
  auto& pool = Stack::get().pool();
  // The delete comes first so that grants the test added go too. With no menus saved, unnest
  // yields no rows and the role ends empty again.
  mustExec(pool, "DELETE FROM sys_role_menu WHERE role_id = $1", id_);
  mustExec(pool,
           "INSERT INTO sys_role_menu (role_id, menu_id) SELECT $1, m FROM unnest($2::bigint[]) m",
           id_, db::arrayLiteral(menus_));
}

KeepSuperAdmins::KeepSuperAdmins() {
  auto rows = Stack::get().pool().query(
      "SELECT id, display_name, lab_id, class_name, enabled FROM sys_user "
      "WHERE role_code = 'super_admin' ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().message;
  if (!rows) return;
  for (int i = 0; i < rows->size(); ++i) {
    rows_.push_back({rows->int64(i, 0), rows->text(i, 1), rows->optInt64(i, 2), rows->text(i, 3),
                     rows->boolean(i, 4)});
  }
}

KeepSuperAdmins::~KeepSuperAdmins() {
  auto& pool = Stack::get().pool();
  // Rows are matched by id and the role is set outright, so a demoted account is found again.
  // Accounts promoted after the snapshot are not touched.
  for (const auto& row : rows_) {
    mustExec(pool,
             "UPDATE sys_user SET display_name = $2, role_code = 'super_admin', lab_id = $3, "
             "class_name = $4, enabled = $5 WHERE id = $1",
             row.id, row.displayName, row.lab, row.className, row.enabled);
  }
}

std::vector<std::int64_t> roleMenus(std::string_view code) {
  auto rows = Stack::get().pool().query(
      "SELECT rm.menu_id FROM sys_role_menu rm JOIN sys_role r ON r.id = rm.role_id "
      "WHERE r.code = $1 ORDER BY rm.menu_id",
      code);
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<std::int64_t> out;
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->int64(i, 0));
  return out;
}

std::int64_t menuWithPerm(std::string_view perm) {
  return number(Stack::get().pool(), "SELECT id FROM sys_menu WHERE perm = $1", perm);
}

}  // namespace invtest
