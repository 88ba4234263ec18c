/*
 * Tests the role endpoints: what GET /roles lists, which bodies PUT /roles/{id}/menus refuses or
 * stores, and how stored grants decide a teacher's requests. Changes are sent through the API as
 * the super administrator, then roleMenus reads the grants from the database, so an answer is
 * checked against the rows and not against itself. Each test makes a KeepRoleMenus guard for every
 * role it changes before the first request, and the guard's destructor restores the grants even
 * when an ASSERT leaves the test early.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "accounts.h"

namespace invtest {
namespace {

// Puts the listed ids in the ascending order of roleMenus, so the comparison does not depend on
// the order in which the API lists them.
std::vector<std::int64_t> sorted(const web::JSON& ids) {
  std::vector<std::int64_t> out;
  for (const auto& id : ids) out.push_back(id.get<std::int64_t>());
  std::ranges::sort(out);
  return out;
}

web::JSON menuBody(const std::vector<std::int64_t>& ids) { return web::JSON{{"menu_ids", ids}}; }

class RolesTest : public AccountTest {};

TEST_F(RolesTest, ListsEveryRoleWithItsMenusAndEveryMenuInOrder) {
  auto& s = Stack::get();
  KeepRoleMenus student("student");
  // A role left without menus is listed with null, not an empty list.
  auto cleared =
      s.call(kAdmin, "PUT", fmt::format("/roles/{}/menus", student.roleID()), R"({"menu_ids":[]})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;

  auto r = s.call(kAdmin, "GET", "/roles");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = bodyOf(r);
  // Four roles are expected here, and their order is checked after the loop, so adding a seeded
  // role means changing both.
  ASSERT_EQ(j["roles"].size(), 4u) << r.body;
  std::vector<std::string> codes;
  for (const auto& role : j["roles"]) {
    auto code = role["code"].get<std::string>();
    codes.push_back(code);
    EXPECT_EQ(role["id"], number(s.pool(), "SELECT id FROM sys_role WHERE code = $1", code));
    EXPECT_EQ(role["name"], scalar(s.pool(), "SELECT name FROM sys_role WHERE code = $1", code));
    if (code == "student") {
      EXPECT_EQ(role["menu_ids"], nullptr);
    } else {
      ASSERT_TRUE(role["menu_ids"].is_array()) << code;
      EXPECT_EQ(sorted(role["menu_ids"]), roleMenus(code)) << code;
    }
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"super_admin", "lab_admin", "teacher", "student"}));

  auto menus = j["menus"];
  EXPECT_EQ(static_cast<std::int64_t>(menus.size()),
            number(s.pool(), "SELECT count(*) FROM sys_menu"));
  // The loop leaves a comma after each id and string_agg puts commas only between them. For ids 3
  // and 1 both sides become "3,1,<end>", so the texts match only when ids and order do.
  std::string order;
  for (const auto& m : menus) order += fmt::format("{},", m["id"].get<std::int64_t>());
  EXPECT_EQ(order + "<end>",
            scalar(s.pool(), "SELECT string_agg(id::text, ',' ORDER BY sort, id) FROM sys_menu") +
                ",<end>");
  // One group entry and one entry below it stand for the tree: the group has a null parent, and
  // the view names the group's id as its parent.
  auto group = menuWithPerm("group.specimen");
  auto view = menuWithPerm("specimen.view");
  for (const auto& m : menus) {
    if (m["id"] == group) {
      EXPECT_EQ(m["parent_id"], nullptr);
      EXPECT_EQ(m["perm"], "group.specimen");
      // The exact count makes a field added to or dropped from the menu entries fail here.
      EXPECT_EQ(m.size(), 5u) << m.dump();
    }
    if (m["id"] == view) {
      EXPECT_EQ(m["parent_id"], group);
      EXPECT_EQ(m["perm"], "specimen.view");
      EXPECT_NE(m["path"], "");
    }
  }
}

TEST_F(RolesTest, RefusedChangesLeaveEveryGrantInPlace) {
  auto& s = Stack::get();
  KeepRoleMenus teacher("teacher"), super("super_admin");
  auto teacherPath = fmt::format("/roles/{}/menus", teacher.roleID());
  auto superPath = fmt::format("/roles/{}/menus", super.roleID());
  // The lowest menu id the teacher holds; front() needs the role to have at least one grant.
  auto known = teacher.menus().front();
  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string error;
  };
  // The unknown-menu case for the teacher pairs a valid id with an unknown one, so a change that
  // stored the valid half or only cleared the old grants would show up in the comparison below.
  const Case cases[] = {
      {"not JSON", teacherPath, "menu_ids", 400, "参数不正确"},
      {"ids not a list", teacherPath, R"({"menu_ids":"1,2"})", 400, "参数不正确"},
      {"an id not a whole number", teacherPath, R"({"menu_ids":[1.5]})", 400, "参数不正确"},
      {"no such role", "/roles/987654321/menus", R"({"menu_ids":[]})", 404, "角色不存在"},
      {"bad role id", "/roles/x/menus", R"({"menu_ids":[]})", 400, "编号不正确"},
      {"super admin left empty", superPath, R"({"menu_ids":[]})", 400,
       "超级管理员至少保留一项权限"},
      {"super admin without the field", superPath, "{}", 400, "超级管理员至少保留一项权限"},
      {"an unknown menu", teacherPath, menuBody({known, 987654321}).dump(), 400, "保存权限失败"},
      {"a null id", teacherPath, R"({"menu_ids":[null]})", 400, "保存权限失败"},
      {"an unknown menu for the super admin", superPath, menuBody({987654321}).dump(), 400,
       "保存权限失败"},
  };
  // One count covers the whole table of cases: a log row written by any of them makes the final
  // comparison fail.
  auto before = logged("调整角色权限");
  for (const auto& tc : cases) {
    auto r = s.call(kAdmin, "PUT", tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    // Both roles are compared after each case, whichever one the request named, so a change that
    // landed on the wrong role is caught as well.
    EXPECT_EQ(roleMenus("teacher"), teacher.menus()) << tc.name;
    EXPECT_EQ(roleMenus("super_admin"), super.menus()) << tc.name;
  }
  EXPECT_EQ(logged("调整角色权限"), before);
  // The body is one the super administrator could store for this role, so the 403 comes from who
  // is asking.
  auto lab = s.call(kLabAdmin, "PUT", teacherPath, R"({"menu_ids":[]})");
  EXPECT_EQ(lab.status, 403);
}

TEST_F(RolesTest, ChangeStoresEachMenuOnceAndLogsTheRole) {
  auto& s = Stack::get();
  KeepRoleMenus teacher("teacher"), super("super_admin");
  auto path = fmt::format("/roles/{}/menus", teacher.roleID());
  auto a = menuWithPerm("specimen.view"), b = menuWithPerm("group.specimen");
  struct Case {
    const char* name;
    std::string target, body;
    std::vector<std::int64_t> stored;
    std::string role;
  };
  // The order matters: "restored" gives the teacher menus again after "empty", so that "without
  // the field" has something to clear. In "duplicates" four ids are sent and two are stored,
  // written as min then max because roleMenus answers in ascending order.
  const Case cases[] = {
      {"duplicates",
       path,
       menuBody({a, b, a, a}).dump(),
       {std::min(a, b), std::max(a, b)},
       "teacher"},
      {"empty", path, R"({"menu_ids":[]})", {}, "teacher"},
      {"restored", path, menuBody(teacher.menus()).dump(), teacher.menus(), "teacher"},
      {"without the field", path, "{}", {}, "teacher"},
      {"super admin down to one",
       fmt::format("/roles/{}/menus", super.roleID()),
       menuBody({a}).dump(),
       {a},
       "super_admin"},
  };
  for (const auto& tc : cases) {
    // Counted anew for each case, so every accepted change has to add exactly one log row.
    auto logRows = logged("调整角色权限");
    auto r = s.call(kAdmin, "PUT", tc.target, tc.body);
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.body;
    EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
    EXPECT_EQ(roleMenus(tc.role), tc.stored) << tc.name;
    EXPECT_EQ(logged("调整角色权限"), logRows + 1) << tc.name;
    // The newest row with this action belongs to the request just made, as the cases run one after
    // another. For the teacher it reads "sys_role|teacher": the log holds the role's code, not its
    // id.
    EXPECT_EQ(scalar(s.pool(),
                     "SELECT target || '|' || detail FROM sys_log "
                     "WHERE action = '调整角色权限' ORDER BY id DESC LIMIT 1"),
              "sys_role|" + tc.role)
        << tc.name;
  }
  // The super administrator passes every guard whatever its menus.
  EXPECT_EQ(s.call(kAdmin, "GET", "/roles").status, 200);
  // The last case left the super administrator with specimen.view alone, so these two answers
  // cannot come from its stored menus.
  EXPECT_EQ(s.call(kAdmin, "GET", "/borrows").status, 200);
}

// The guard reads a role's grants on every request: a change applies to sessions that are
// already signed in, from their next request.
TEST_F(RolesTest, TheGuardFollowsTheRolesMenusAtOnce) {
  auto& s = Stack::get();
  KeepRoleMenus teacher("teacher");
  auto path = fmt::format("/roles/{}/menus", teacher.roleID());
  auto view = menuWithPerm("specimen.view");
  std::vector<std::int64_t> without;
  std::ranges::copy_if(teacher.menus(), std::back_inserter(without),
                       [&](std::int64_t id) { return id != view; });
  // The teacher must hold specimen.view to begin with; otherwise the second step would change
  // nothing and its 403 would mean nothing.
  ASSERT_EQ(without.size() + 1, teacher.menus().size());

  struct Step {
    const char* name;
    std::vector<std::int64_t> menus;
    int specimens, borrows;  // the teacher's answers to GET /specimens and GET /borrows
  };
  // Each removal is followed by a step that gives the grants back, so both directions are seen.
  // Taking away the specimen view leaves /borrows at 200, which shows that only the matching route
  // closes.
  const Step steps[] = {
      {"seeded", teacher.menus(), 200, 200},
      {"specimen view taken away", without, 403, 200},
      {"given back", teacher.menus(), 200, 200},
      {"no menus at all", {}, 403, 403},
      {"given back again", teacher.menus(), 200, 200},
  };
  for (const auto& step : steps) {
    auto r = s.call(kAdmin, "PUT", path, menuBody(step.menus).dump());
    ASSERT_EQ(r.status, 200) << step.name << ": " << r.body;
    auto specimens = s.call(kTeacher, "GET", "/specimens");
    EXPECT_EQ(specimens.status, step.specimens) << step.name << ": " << specimens.body;
    if (step.specimens == 403) {
      EXPECT_EQ(errorOf(specimens), "没有权限") << step.name;
    }
    EXPECT_EQ(s.call(kTeacher, "GET", "/borrows").status, step.borrows) << step.name;
    // A route that needs no permission still answers, with the menus the role now holds.
    auto me = s.call(kTeacher, "GET", "/auth/me");
    EXPECT_EQ(me.status, 200) << step.name << ": " << me.body;
    // With no grants the session's menus are an empty array here, while GET /roles lists such a
    // role with null.
    if (step.menus.empty()) {
      EXPECT_EQ(bodyOf(me)["menus"], web::JSON::array()) << step.name;
    }
  }
}

// Simultaneous changes of one role queue: the role ends with the whole set of one of them, not
// a mixture, and none fails on another's pairs.
TEST_F(RolesTest, SimultaneousChangesOfOneRoleLeaveOneRequestsSet) {
  auto& s = Stack::get();
  KeepRoleMenus student("student");
  auto path = fmt::format("/roles/{}/menus", student.roleID());
  auto all = s.pool().query("SELECT id FROM sys_menu ORDER BY id");
  ASSERT_TRUE(all) << all.error().message;
  constexpr int kRequests = 8;
  // One shared menu and two for each of eight requests make 17. Request 0 takes rows 0, 1 and 2,
  // and request 7 takes rows 0, 15 and 16.
  ASSERT_GE(all->size(), 1 + 2 * kRequests);
  // Request i asks for two menus of its own and one that every request shares.
  std::vector<std::vector<std::int64_t>> sets;
  for (int i = 0; i < kRequests; ++i) {
    sets.push_back({all->int64(0, 0), all->int64(1 + 2 * i, 0), all->int64(2 + 2 * i, 0)});
  }
  ASSERT_EQ(s.call(kAdmin, "GET", "/roles").status, 200);  // signed in before the threads
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Response> answers(kRequests);
    // A latch cannot be reset, so each round makes its own. It holds every thread until all eight
    // have arrived, which makes the requests overlap.
    std::latch ready(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        // The vector already has its full size and each thread writes only its own element, so no
        // lock is needed.
        answers[static_cast<std::size_t>(i)] =
            s.call(kAdmin, "PUT", path, menuBody(sets[static_cast<std::size_t>(i)]).dump());
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.body;
    auto stored = roleMenus("student");
    // The sets were built from ids in ascending order, as roleMenus returns them, so whole vectors
    // can be compared. A mixture of two requests would hold more than one pair of private ids, or
    // half a pair, and equal none of the sets.
    EXPECT_NE(std::ranges::find(sets, stored), sets.end())
        << "a mixture: " << web::JSON(stored).dump();
  }
}

}  // namespace
}  // namespace invtest
