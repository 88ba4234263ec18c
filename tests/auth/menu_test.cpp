// The menu tree of the profile answer: the exact trees of the roles after a start, the shape
// of a node, and how the tree follows changes of a role's links and of the menu order.
#include <functional>

#include "auth/auth_stack.h"

namespace authtest {
namespace {

using Lines = std::vector<std::string>;

std::string field(const web::JSON& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end()) return "<missing>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// One line per node, "title|perm|path|icon", indented two blanks per level.
void render(const web::JSON& nodes, int depth, Lines& out) {
  if (!nodes.is_array()) {
    out.push_back("<not a list: " + nodes.dump() + ">");
    return;
  }
  for (const auto& n : nodes) {
    out.push_back(std::string(2 * depth, ' ') + field(n, "title") + "|" + field(n, "perm") + "|" +
                  field(n, "path") + "|" + field(n, "icon"));
    if (n.contains("children")) render(n["children"], depth + 1, out);
  }
}

Lines render(const web::JSON& nodes) {
  Lines out;
  render(nodes, 0, out);
  return out;
}

// Compares line by line so that a failure names the first differing line.
void expectLines(const Lines& got, const Lines& want, const std::string& what) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
        << what << ", line " << i;
  }
}

const Lines kUserTree = {
    "工作台|dashboard|/|Odometer",
    "标本管理|group.specimen||Box",
    "  标本台账|specimen.view|/specimens|Box",
    "物种管理|group.species||Orange",
    "  物种资料|species.view|/species|Orange",
    "借阅管理|group.borrow||Tickets",
    "  借用单|borrow.view|/borrows|Tickets",
    "  赔偿记录|compensation.view|/compensations|Warning",
    "  提醒|alert.view|/alerts|Bell",
};

const Lines kLabAdminTree = {
    "工作台|dashboard|/|Odometer",
    "标本管理|group.specimen||Box",
    "  标本台账|specimen.view|/specimens|Box",
    "  存放位置|location.manage|/locations|Location",
    "  出入库|movement.view|/movements|List",
    "  盘点|stocktake.manage|/stocktakes|Finished",
    "物种管理|group.species||Orange",
    "  物种资料|species.view|/species|Orange",
    "借阅管理|group.borrow||Tickets",
    "  借用单|borrow.view|/borrows|Tickets",
    "  赔偿记录|compensation.manage|/compensations|Warning",
    "  提醒|alert.view|/alerts|Bell",
    "统计分析|stats.view|/stats|DataAnalysis",
};

Lines superAdminTree() {
  Lines out = kLabAdminTree;
  for (const char* line : {
           "系统管理|group.system||Setting",
           "  用户|system.user|/system/users|User",
           "  角色权限|system.role|/system/roles|Lock",
           "  字典|system.dict|/system/dicts|Collection",
           "  操作日志|system.log|/system/logs|Document",
           "  参数配置|system.config|/system/configs|Setting",
           "  数据备份|system.backup|/system/backups|FolderOpened",
           "  实验室|system.lab|/system/labs|OfficeBuilding",
       }) {
    out.push_back(line);
  }
  return out;
}

// The lines of want without those whose perm is listed (children of a dropped node included
// by listing them too).
Lines without(const Lines& want, const std::vector<std::string>& perms) {
  Lines out;
  for (const auto& line : want) {
    bool drop = false;
    for (const auto& p : perms) drop = drop || line.find("|" + p + "|") != std::string::npos;
    if (!drop) out.push_back(line);
  }
  return out;
}

class Menus : public StackTest {
 protected:
  // The tree a new account of the role gets from GET /auth/me, and its token.
  web::JSON treeOf(const std::string& role, std::string* token = nullptr) {
    auto session = s->login(s->makeUser(role));
    EXPECT_EQ(session.status, 200) << session.body.dump();
    if (token != nullptr) *token = session.token;
    return profileTree(session.token);
  }
  web::JSON profileTree(const std::string& token) {
    auto r = s->me(token);
    EXPECT_EQ(r.status, 200) << r.body;
    return orderedJSON(r)["menus"];
  }
  void unlink(const std::string& role, const std::string& perm) {
    s->exec(
        "DELETE FROM sys_role_menu WHERE role_id = (SELECT id FROM sys_role WHERE code = $1) "
        "AND menu_id = (SELECT id FROM sys_menu WHERE perm = $2)",
        role, perm);
  }
};

TEST_F(Menus, EachRoleGetsItsTreeAfterAStart) {
  const std::pair<const char*, Lines> cases[] = {
      {"teacher", kUserTree},
      {"student", kUserTree},
      {"lab_admin", kLabAdminTree},
      {"super_admin", superAdminTree()},
  };
  for (const auto& [role, want] : cases) expectLines(render(treeOf(role)), want, role);
}

// Keys in the order id, title, path, perm, icon, children; "children" only when there are
// some; the id is the menu row's.
TEST_F(Menus, NodesCarryTheirRowAndLeavesHaveNoChildren) {
  std::map<std::string, std::int64_t> ids;
  auto rows = s->db().query("SELECT perm, id FROM sys_menu");
  ASSERT_TRUE(rows);
  for (int i = 0; i < rows->size(); ++i) ids[rows->text(i, 0)] = rows->int64(i, 1);

  const std::vector<std::string> leafKeys = {"id", "title", "path", "perm", "icon"};
  const std::vector<std::string> branchKeys = {"id", "title", "path", "perm", "icon", "children"};
  std::function<void(const web::JSON&)> check = [&](const web::JSON& nodes) {
    for (const auto& n : nodes) {
      auto perm = field(n, "perm");
      std::vector<std::string> keys;
      for (const auto& [k, v] : n.items()) keys.push_back(k);
      if (n.contains("children")) {
        EXPECT_EQ(keys, branchKeys) << perm;
        EXPECT_TRUE(n["children"].is_array() && !n["children"].empty()) << perm;
        check(n["children"]);
      } else {
        EXPECT_EQ(keys, leafKeys) << perm;
      }
      EXPECT_TRUE(n["id"].is_number_integer()) << perm;
      EXPECT_EQ(n["id"], ids[perm]) << perm;
    }
  };
  auto tree = treeOf("super_admin");
  ASSERT_TRUE(tree.is_array());
  check(tree);
}

// Without its link to "group.borrow" the role loses the whole branch from its tree, while
// the guards of the branch's codes still pass.
TEST_F(Menus, UnlinkedGroupTakesItsBranchAlong) {
  std::string token;
  treeOf("teacher", &token);
  unlink("teacher", "group.borrow");
  expectLines(
      render(profileTree(token)),
      without(kUserTree, {"group.borrow", "borrow.view", "compensation.view", "alert.view"}),
      "teacher without group.borrow");
  for (const char* code : {"borrow.view", "borrow.apply"}) {
    auto r = s->guarded(std::string("/g/") + code, token);
    EXPECT_EQ(r.status, 200) << code << ": " << r.body;
  }
}

// A root without a path is kept only while it has children.
TEST_F(Menus, RootGroupWithoutChildrenIsDropped) {
  std::string token;
  treeOf("teacher", &token);
  unlink("teacher", "species.view");
  expectLines(render(profileTree(token)), without(kUserTree, {"group.species", "species.view"}),
              "teacher without species.view");
  unlink("teacher", "dashboard");
  expectLines(render(profileTree(token)),
              without(kUserTree, {"group.species", "species.view", "dashboard"}),
              "teacher without species.view and dashboard");
}

TEST_F(Menus, SuperAdminWithoutLinksGetsAnEmptyTree) {
  s->exec(
      "DELETE FROM sys_role_menu WHERE role_id = (SELECT id FROM sys_role WHERE code = "
      "'super_admin')");
  auto session = s->login(s->makeUser("super_admin"));
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.body["menus"], web::JSON::array());
  EXPECT_EQ(profileTree(session.token), web::JSON::array());
  EXPECT_EQ(s->guarded("/g/system.backup", session.token).status, 200);
}

// Nodes follow the menu's sort key, and the row id among equal keys.
TEST_F(Menus, OrderFollowsSortThenId) {
  s->exec("UPDATE sys_menu SET sort = 10 WHERE perm = 'stats.view'");  // dashboard's key
  s->exec("UPDATE sys_menu SET sort = 41 WHERE perm = 'alert.view'");  // borrow.view's key
  s->exec("UPDATE sys_menu SET sort = 5 WHERE perm = 'group.species'");
  const Lines want = {
      "物种管理|group.species||Orange",
      "  物种资料|species.view|/species|Orange",
      "工作台|dashboard|/|Odometer",
      "统计分析|stats.view|/stats|DataAnalysis",
      "标本管理|group.specimen||Box",
      "  标本台账|specimen.view|/specimens|Box",
      "  存放位置|location.manage|/locations|Location",
      "  出入库|movement.view|/movements|List",
      "  盘点|stocktake.manage|/stocktakes|Finished",
      "借阅管理|group.borrow||Tickets",
      "  借用单|borrow.view|/borrows|Tickets",
      "  提醒|alert.view|/alerts|Bell",
      "  赔偿记录|compensation.manage|/compensations|Warning",
  };
  expectLines(render(treeOf("lab_admin")), want, "lab_admin with changed sort keys");
}

}  // namespace
}  // namespace authtest
