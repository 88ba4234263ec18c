#include <map>

#include "httpserver/server.h"

namespace httpserver {
namespace {

struct MenuNode {
  std::int64_t id;
  std::optional<std::int64_t> parent;
  std::string title, path, perm, icon;
};

// The node and its subtree. The members are added one by one: a braced list would build each
// member as a two-element array first and copy it into the object.
web::JSON nodeJSON(const MenuNode& n,
                   const std::map<std::int64_t, std::vector<const MenuNode*>>& children) {
  web::JSON j(web::JSON::value_t::object);
  auto& members = j.get_ref<web::JSON::object_t&>();
  members.reserve(6);
  members.emplace_back("id", n.id);
  members.emplace_back("title", n.title);
  members.emplace_back("path", n.path);
  members.emplace_back("perm", n.perm);
  members.emplace_back("icon", n.icon);
  if (auto it = children.find(n.id); it != children.end() && !it->second.empty()) {
    web::JSON list(web::JSON::value_t::array);
    auto& items = list.get_ref<web::JSON::array_t&>();
    items.reserve(it->second.size());
    for (const auto* child : it->second) items.push_back(nodeJSON(*child, children));
    members.emplace_back("children", std::move(list));
  }
  return j;
}

}  // namespace

// The role's menu tree: the granted rows in (sort, id) order, permission-only rows left out,
// children under their parents, and roots kept only when they have a path or children.
std::expected<web::JSON, db::Error> Server::menusFor(const std::string& roleCode) {
  auto rows = db_.query(
      "SELECT m.id, m.parent_id, m.title, m.path, m.perm, m.icon FROM sys_menu m "
      "JOIN sys_role_menu rm ON rm.menu_id = m.id JOIN sys_role r ON r.id = rm.role_id "
      "WHERE r.code = $1 ORDER BY m.sort, m.id",
      roleCode);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MenuNode> nodes;
  for (int i = 0; i < rows->size(); ++i) {
    MenuNode n{rows->int64(i, 0), rows->optInt64(i, 1), rows->text(i, 2),
               rows->text(i, 3),  rows->text(i, 4),     rows->text(i, 5)};
    if (n.path.empty() && !n.perm.starts_with("group.")) continue;
    nodes.push_back(std::move(n));
  }
  std::map<std::int64_t, std::vector<const MenuNode*>> children;
  std::vector<const MenuNode*> roots;
  for (const auto& n : nodes) {
    if (n.parent) {
      children[*n.parent].push_back(&n);
    } else {
      roots.push_back(&n);
    }
  }
  web::JSON tree = web::JSON::array();
  for (const auto* root : roots) {
    auto j = nodeJSON(*root, children);
    if (!root->path.empty() || j.contains("children")) tree.push_back(std::move(j));
  }
  return tree;
}

}  // namespace httpserver
