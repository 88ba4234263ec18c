/*
 * Constant tables for the store's first roles, menu rows and grants, plus a few menu rows kept
 * apart with their own roles. The tables refer to each other by plain text: a menu's parent is
 * another row's perm, the permission lists repeat perms from kMenus, and a grant's role is a code
 * from kRoles. No compile-time check ties these strings together, so a renamed code or perm must
 * be changed in every table that uses it.
 */
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace store {

struct RoleSeed {
  std::string_view code;
  std::string_view name;
};

inline constexpr std::array<RoleSeed, 4> kRoles{{
    {"super_admin", "超级管理员"},
    {"lab_admin", "实验室管理员"},
    {"teacher", "教师"},
    {"student", "学生"},
}};

// One menu row; parent names the parent row's perm, empty for a top-level row.
struct MenuSeed {
  std::string_view perm;
  std::string_view parent;
  std::string_view title;
  // Empty for a group heading as well as for a permission-only row; the latter has no icon either.
  std::string_view path;
  std::string_view icon;
  // Pages are numbered within their group's ten: group.specimen has 20 and its pages 21 to 24,
  // ahead of group.species at 30. Permission-only rows start at 201.
  int sort;
};

// The console menus followed by the permission-only rows, in insertion order.
inline constexpr std::array<MenuSeed, 23> kMenus{{
    {"dashboard", "", "工作台", "/", "Odometer", 10},
    {"group.specimen", "", "标本管理", "", "Box", 20},
    {"specimen.view", "group.specimen", "标本台账", "/specimens", "Box", 21},
    {"location.manage", "group.specimen", "存放位置", "/locations", "Location", 22},
    {"movement.view", "group.specimen", "出入库", "/movements", "List", 23},
    {"stocktake.manage", "group.specimen", "盘点", "/stocktakes", "Finished", 24},
    {"group.species", "", "物种管理", "", "Orange", 30},
    {"species.view", "group.species", "物种资料", "/species", "Orange", 31},
    {"group.borrow", "", "借阅管理", "", "Tickets", 40},
    {"borrow.view", "group.borrow", "借用单", "/borrows", "Tickets", 41},
    {"compensation.manage", "group.borrow", "赔偿记录", "/compensations", "Warning", 42},
    {"stats.view", "", "统计分析", "/stats", "DataAnalysis", 50},
    {"group.system", "", "系统管理", "", "Setting", 60},
    {"system.user", "group.system", "用户", "/system/users", "User", 61},
    {"system.role", "group.system", "角色权限", "/system/roles", "Lock", 62},
    {"system.dict", "group.system", "字典", "/system/dicts", "Collection", 63},
    {"system.log", "group.system", "操作日志", "/system/logs", "Document", 64},
    {"system.config", "group.system", "参数配置", "/system/configs", "Setting", 65},
    {"system.backup", "group.system", "数据备份", "/system/backups", "FolderOpened", 66},
    {"specimen.manage", "group.specimen", "标本维护", "", "", 201},
    {"species.manage", "group.species", "物种维护", "", "", 202},
    {"borrow.apply", "group.borrow", "提交借用", "", "", 203},
    {"borrow.approve", "group.borrow", "审批借还", "", "", 204},
}};

// Repeats the perms of kMenus in the same order. A new entry needs a larger size to compile, while
// a size set too large leaves empty strings at the end.
inline constexpr std::array<std::string_view, 23> kAllPerms{
    "dashboard",       "group.specimen",   "specimen.view",  "location.manage",
    "movement.view",   "stocktake.manage", "group.species",  "species.view",
    "group.borrow",    "borrow.view",      "compensation.manage", "stats.view",
    "group.system",    "system.user",      "system.role",    "system.dict",
    "system.log",      "system.config",    "system.backup",  "specimen.manage",
    "species.manage",  "borrow.apply",     "borrow.approve"};

// Everything in kAllPerms except group.system and its six pages: 23 - 7 = 16. Group headings are
// listed beside their pages because nothing here derives a parent from a child.
inline constexpr std::array<std::string_view, 16> kLabPerms{
    "dashboard",     "group.specimen", "specimen.view", "specimen.manage",
    "location.manage", "movement.view", "stocktake.manage", "group.species",
    "species.view",  "species.manage", "group.borrow",  "borrow.view",
    "borrow.apply",  "borrow.approve", "compensation.manage", "stats.view"};

// Shared by teacher and student in kGrants, so a change here reaches both roles.
inline constexpr std::array<std::string_view, 8> kUserPerms{
    "dashboard",    "group.specimen", "specimen.view", "group.species",
    "species.view", "group.borrow",   "borrow.view",   "borrow.apply"};

struct GrantSeed {
  std::string_view role;
  // A view, not a copy: the array behind it must have static storage, as the lists above do.
  std::span<const std::string_view> perms;
};

inline constexpr std::array<GrantSeed, 4> kGrants{{
    {"super_admin", kAllPerms},
    {"lab_admin", kLabPerms},
    {"teacher", kUserPerms},
    {"student", kUserPerms},
}};

// Menus that every start makes sure of, with the roles each is granted to.
struct EnsuredMenu {
  MenuSeed menu;
  std::span<const std::string_view> roles;
};

// The two roles whose list lacks compensation.manage; the others already hold that row, which has
// the same path.
inline constexpr std::array<std::string_view, 2> kCompensationViewRoles{"teacher", "student"};
inline constexpr std::array<std::string_view, 4> kAlertViewRoles{"lab_admin", "teacher", "student",
                                                                 "super_admin"};
inline constexpr std::array<std::string_view, 1> kSystemLabRoles{"super_admin"};

// None of these perms is in kMenus or kAllPerms, so their roles come from this table alone. Sort
// values continue each group's run: 43 and 44 follow 42, and 67 follows 66.
inline constexpr std::array<EnsuredMenu, 3> kEnsuredMenus{{
    {{"compensation.view", "group.borrow", "赔偿记录", "/compensations", "Warning", 43},
     kCompensationViewRoles},
    {{"alert.view", "group.borrow", "提醒", "/alerts", "Bell", 44}, kAlertViewRoles},
    {{"system.lab", "group.system", "实验室", "/system/labs", "OfficeBuilding", 67},
     kSystemLabRoles},
}};

}  // namespace store
