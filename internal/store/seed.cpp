/*
 * Fills an empty database with its first data: a lab, roles, menus and their grants, four
 * accounts, dictionary entries, settings, and a sample species with its taxonomy and a storage
 * location. seed() runs these inserts in one transaction, carrying the ids returned by earlier
 * inserts into later ones. Passwords that were not supplied are generated and written to a file
 * just before the commit. A database that already has a user is left untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/log.h"
#include "base/random.h"
#include "crypto/password.h"
#include "store/seed_data.h"
#include "store/store.h"

namespace store {
namespace {

// One initial account. roleCode is stored as text in the user row, and className is empty for
// accounts outside a class.
struct Account {
  std::string_view username;
  std::string_view displayName;
  std::string_view roleCode;
  std::string_view className;
  std::size_t generatedLength;  // length of a generated initial password
};

// The order matters: seed() pairs these entries by index with the supplied passwords.
constexpr std::array<Account, 4> kUsers{{
    {"admin", "系统管理员", "super_admin", "", 8},
    {"labadmin", "实验室管理员", "lab_admin", "", 6},
    {"teacher", "张老师", "teacher", "", 10},
    {"student", "李同学", "student", "高一(1)班", 10},
}};

// One selectable value of a dictionary. A value is distinct only within its type: "damaged" occurs
// under both item_status and return_result.
struct Dict {
  std::string_view type;
  std::string_view label;
  std::string_view value;
};

// The position in this array becomes the sort number, so moving an entry changes the stored order.
constexpr std::array<Dict, 19> kDicts{{
    {"specimen_category", "浸制", "immersed"},
    {"specimen_category", "剥制", "stuffed"},
    {"specimen_category", "骨骼", "skeleton"},
    {"specimen_category", "玻片", "slide"},
    {"specimen_category", "蜡叶", "herbarium"},
    {"item_status", "在库", "in_stock"},
    {"item_status", "已预约", "reserved"},
    {"item_status", "借出", "borrowed"},
    {"item_status", "损坏", "damaged"},
    {"item_status", "丢失", "lost"},
    {"item_status", "报废", "scrapped"},
    {"approval_result", "通过", "approved"},
    {"approval_result", "驳回", "rejected"},
    {"return_result", "完好", "intact"},
    {"return_result", "损坏", "damaged"},
    {"return_result", "缺失", "missing"},
    {"compensation_status", "待处理", "pending"},
    {"compensation_status", "已赔偿", "paid"},
    {"compensation_status", "已减免", "waived"},
}};

struct Setting {
  std::string_view key;
  std::string_view value;
  std::string_view remark;
};

constexpr std::array<Setting, 3> kConfigs{{
    {"allow_student_borrow", "true", "是否允许学生提交借用"},
    {"default_borrow_days", "7", "默认借用天数"},
    {"overdue_check_minutes", "5", "逾期检查间隔（分钟）"},
}};

struct DemoTaxon {
  std::string_view rank;
  std::string_view latin;
  std::string_view zh;
};

// Ordered from the root down, because each entry is inserted as the child of the one before it.
constexpr std::array<DemoTaxon, 7> kDemoChain{{
    {"kingdom", "Animalia", "动物界"},
    {"phylum", "Arthropoda", "节肢动物门"},
    {"class", "Insecta", "昆虫纲"},
    {"order", "Lepidoptera", "鳞翅目"},
    {"family", "Papilionidae", "凤蝶科"},
    {"genus", "Papilio", "凤蝶属"},
    {"species", "Papilio xuthus", "柑橘凤蝶"},
}};

std::string dbError(const db::Error& e) { return e.message; }

// Writes the generated passwords to a file that only its owner can read.
std::expected<void, std::string> writePasswordFile(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& generated) {
  // The error code overload keeps a failure here from throwing; if the directory is missing, the
  // open below reports it. A bare file name has no parent directory to create.
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  // The mode given to open applies only when the file is created, so fchmod also restricts one
  // that already existed. O_TRUNC discards earlier contents.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0600);
  std::string text =
      "# Initial passwords generated on the first start. Sign in and change them.\n";
  for (const auto& [user, pw] : generated) text += user + " " + pw + "\n";
  // A short write counts as a failure, as a partial file could lack an account's password.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that the descriptor is released even when the write failed; its own
  // error also fails the call.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return std::unexpected(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> seed(db::Pool& pool, const SeedPasswords& passwords) {
  auto count = pool.queryRow("SELECT count(*) FROM sys_user");
  if (!count) return std::unexpected(dbError(count.error()));
  // Users are the sole sign of an earlier seed. The other tables are not checked.
  if (count->int64(0, 0) > 0) return {};

  // Every insert below goes through this transaction, and each failure returns before the commit.
  auto tx = pool.begin();
  if (!tx) return std::unexpected(dbError(tx.error()));

  auto lab = tx->queryRow("INSERT INTO lab (name, code) VALUES ($1, $2) RETURNING id",
                          "生物标本室", "BIO-01");
  if (!lab) return std::unexpected(dbError(lab.error()));
  auto labID = lab->int64(0, 0);

  // Ids by role code, needed for the grants further down.
  std::map<std::string, std::int64_t, std::less<>> roleIDs;
  for (const auto& role : kRoles) {
    auto r = tx->queryRow("INSERT INTO sys_role (code, name) VALUES ($1, $2) RETURNING id",
                          role.code, role.name);
    if (!r) return std::unexpected(dbError(r.error()));
    roleIDs.emplace(std::string(role.code), r->int64(0, 0));
  }

  std::map<std::string, std::int64_t, std::less<>> menuIDs;
  for (const auto& m : kMenus) {
    std::optional<std::int64_t> parent;
    // A parent must come earlier in kMenus, because at() throws for a code not yet inserted. A
    // menu without a parent gets a null parent_id.
    if (!m.parent.empty()) parent = menuIDs.at(std::string(m.parent));
    auto r = tx->queryRow(
        "INSERT INTO sys_menu (parent_id, title, path, perm, icon, sort) "
        "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
        parent, m.title, m.path, m.perm, m.icon, m.sort);
    if (!r) return std::unexpected(dbError(r.error()));
    menuIDs.emplace(std::string(m.perm), r->int64(0, 0));
  }

  for (const auto& grant : kGrants) {
    // Both at() lookups require that each grant names a role from kRoles and a permission from
    // kMenus.
    for (auto perm : grant.perms) {
      auto r = tx->exec("INSERT INTO sys_role_menu (role_id, menu_id) VALUES ($1, $2)",
                        roleIDs.at(std::string(grant.role)), menuIDs.at(std::string(perm)));
      if (!r) return std::unexpected(dbError(r.error()));
    }
  }

  // Same order as kUsers: admin, labadmin, teacher, student. Adding an account means extending
  // both arrays.
  const std::array<const std::string*, 4> given{&passwords.admin, &passwords.labAdmin,
                                                &passwords.teacher, &passwords.student};
  std::vector<std::pair<std::string, std::string>> generated;
  for (std::size_t i = 0; i < kUsers.size(); ++i) {
    const auto& u = kUsers[i];
    std::string pw = *given[i];
    // An empty password asks for a generated one; for "teacher" that is randomPassword(10). Only
    // generated passwords are collected for the file, never supplied ones.
    if (pw.empty()) {
      pw = base::randomPassword(u.generatedLength);
      generated.emplace_back(std::string(u.username), pw);
    }
    auto hash = crypto::hashPassword(pw);
    if (!hash) return std::unexpected(fmt::format("hash password of {}: {}", u.username, hash.error()));
    auto r = tx->exec(
        "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id, "
        "class_name) VALUES ($1, $2, $3, $4, $5, $6)",
        u.username, *hash, u.displayName, u.roleCode, labID, u.className);
    if (!r) return std::unexpected(dbError(r.error()));
  }

  // The sort number runs on across types: "immersed" gets 0, "in_stock" 5 and "approved" 11.
  // Within one type the values still ascend in listed order.
  for (std::size_t i = 0; i < kDicts.size(); ++i) {
    const auto& d = kDicts[i];
    auto r = tx->exec("INSERT INTO sys_dict (dict_type, label, value, sort) VALUES ($1, $2, $3, $4)",
                      d.type, d.label, d.value, static_cast<int>(i));
    if (!r) return std::unexpected(dbError(r.error()));
  }

  for (const auto& c : kConfigs) {
    auto r = tx->exec("INSERT INTO sys_config (key, value, remark) VALUES ($1, $2, $3)", c.key,
                      c.value, c.remark);
    if (!r) return std::unexpected(dbError(r.error()));
  }

  // Starts empty, so the kingdom becomes a root. Each insert then replaces it with the new id, and
  // after the loop it holds the id of the species node.
  std::optional<std::int64_t> parent;
  for (const auto& t : kDemoChain) {
    auto r = tx->queryRow(
        "INSERT INTO taxon (parent_id, rank, name_latin, name_zh) VALUES ($1, $2, $3, $4) "
        "RETURNING id",
        parent, t.rank, t.latin, t.zh);
    if (!r) return std::unexpected(dbError(r.error()));
    parent = r->int64(0, 0);
  }
  // Links the species row to the last taxon of the chain, so the Latin name here must match that
  // entry.
  auto sp = tx->exec(
      "INSERT INTO species (taxon_id, name_latin, name_zh, morphology, distribution) "
      "VALUES ($1, $2, $3, $4, $5)",
      parent, "Papilio xuthus", "柑橘凤蝶", "中大型凤蝶，翅面黑黄相间，后翅具尾突。",
      "中国大部分地区，常见于柑橘园。");
  if (!sp) return std::unexpected(dbError(sp.error()));
  auto loc = tx->exec(
      "INSERT INTO storage_location (lab_id, cabinet, layer, cell) VALUES ($1, $2, $3, $4)",
      labID, "A", "1", "01");
  if (!loc) return std::unexpected(dbError(loc.error()));

  // The generated passwords are kept before the commit: a seed whose passwords were lost
  // would leave accounts nobody can sign in to.
  if (!generated.empty()) {
    if (auto w = writePasswordFile(passwords.passwordFile, generated); !w) return w;
  }
  // Until this succeeds the accounts do not exist. If it fails, the password file stays behind,
  // and a later run that generates passwords overwrites it.
  if (auto c = tx->commit(); !c) return std::unexpected(dbError(c.error()));
  if (!generated.empty()) base::logf("initial passwords written to {}", passwords.passwordFile);
  return {};
}

}  // namespace store
