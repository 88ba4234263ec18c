// Opening the store on an empty database and again on a seeded one: what the first start
// creates, what a later start adds back, and how the initial passwords are kept.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "crypto/password.h"
#include "store/store_test_util.h"
#include "support/services.h"

namespace {

using storetest::fixedPasswords;
using storetest::openStore;
using storetest::Row;
using storetest::rowsOf;
using storetest::scalar;

// One database opened once for the checks that only read what the first start made.
class FirstStart : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one seeded database and must
  // not change it. release() hands the pool to a raw static pointer, which makes TearDownTestSuite
  // responsible for deleting it; a failed open leaves nullptr here.
  static void SetUpTestSuite() {
    db_ = new testsupport::TestDatabase("store");
    pool_ = openStore(db_->url(), fixedPasswords()).release();
  }
  // The pool is deleted before the database it connects to, so none of its connections is still
  // open when db_ is destroyed. Both pointers may be null here, which delete accepts.
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so the tests below can dereference
  // pool_ without a check of their own.
  void SetUp() override { ASSERT_NE(pool_, nullptr) << "the first Open failed"; }

  // Static because gtest builds a new fixture object for each test, while the database has to
  // outlive them. SetUpTestSuite and TearDownTestSuite own both objects.
  static testsupport::TestDatabase* db_;
  static db::Pool* pool_;
};

testsupport::TestDatabase* FirstStart::db_ = nullptr;
db::Pool* FirstStart::pool_ = nullptr;

// Compares rows one by one so that a failure names the row.
void expectRows(const std::vector<Row>& got, const std::vector<Row>& want) {
  // The sizes must match before the loop, which indexes got by the length of want. ASSERT leaves
  // only this helper, and the calling test goes on. The first cell is printed because a failed
  // read puts its error text there.
  ASSERT_EQ(got.size(), want.size()) << "first row: " << (got.empty() ? "" : got[0][0]);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "row " << i << " (" << want[i][0] << ")";
  }
}

// Maps a role code to the set of its menu perms. The joins are inner ones, so a role without
// grants has no entry at all. Ids are left out, which lets two results be compared even if a menu
// was created again under another id.
std::map<std::string, std::set<std::string>> grantsByRole(db::Pool& pool) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& row : rowsOf(pool, 2,
                                "SELECT r.code, m.perm FROM sys_role_menu rm "
                                "JOIN sys_role r ON r.id = rm.role_id "
                                "JOIN sys_menu m ON m.id = rm.menu_id")) {
    if (row.size() < 2) {  // the read failed: the error text stands in the result
      // The subscript alone creates an entry with an empty set, so the error text becomes a key
      // and is printed when the caller's comparison fails.
      out[row[0]];
      continue;
    }
    // A set hides a grant that is stored twice; the row count of sys_role_menu in
    // TablesHoldTheFirstRows covers that case.
    out[row[0]].insert(row[1]);
  }
  return out;
}

TEST_F(FirstStart, TablesHoldTheFirstRows) {
  // Counts are compared as text, the form tableCounts returns them in. The 335 taxa are the sum of
  // the ranks in TaxaByRank: 5 + 21 + 37 + 56 + 68 + 74 + 74. A new table or a new seed row needs
  // a change here.
  const std::map<std::string, std::string> want{
      {"lab", "1"},
      {"sys_role", "4"},
      {"sys_user", "4"},
      {"sys_menu", "26"},
      {"sys_role_menu", "62"},  // 25 + 17 + 10 + 10
      {"sys_dict", "19"},
      {"sys_config", "3"},
      {"sys_log", "0"},
      {"storage_location", "1"},
      {"taxon", "335"},
      {"species", "74"},
      {"specimen", "0"},
      {"specimen_item", "0"},
      {"identification", "0"},
      {"file_object", "0"},
      {"stock_movement", "0"},
      {"borrow_order", "0"},
      {"borrow_order_item", "0"},
      {"borrow_approval", "0"},
      {"compensation", "0"},
      {"stocktake", "0"},
      {"stocktake_item", "0"},
      {"alert_record", "0"},
  };
  auto got = storetest::tableCounts(*pool_);
  // Has to come before the loop, since got[table] inserts an empty entry for a missing table and
  // so changes the size. It also reports a table that want does not list.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [table, count] : want) {
    EXPECT_EQ(got[table], count) << "table " << table;
  }
}

TEST_F(FirstStart, SeedsLabRolesAccountsSettingsAndLocation) {
  struct Case {
    const char* what;
    // Must equal the number of columns in the select list of sql and the length of each row in
    // want.
    int columns;
    const char* sql;
    std::vector<Row> want;
  };
  // Values are the text PostgreSQL sends, so a true boolean reads "t" and ids are strings. Queries
  // that return several rows carry an ORDER BY, because without one the row order is not defined.
  const Case cases[] = {
      {"lab", 3, "SELECT id, name, code FROM lab", {{"1", "生物标本室", "BIO-01"}}},
      {"roles in order",
       2,
       "SELECT code, name FROM sys_role ORDER BY id",
       {{"super_admin", "超级管理员"},
        {"lab_admin", "实验室管理员"},
        {"teacher", "教师"},
        {"student", "学生"}}},
      {"accounts in order",
       6,
       "SELECT username, display_name, role_code, lab_id, class_name, enabled FROM sys_user "
       "ORDER BY id",
       {{"admin", "系统管理员", "super_admin", "1", "", "t"},
        {"labadmin", "实验室管理员", "lab_admin", "1", "", "t"},
        {"teacher", "张老师", "teacher", "1", "", "t"},
        {"student", "李同学", "student", "1", "高一(1)班", "t"}}},
      {"settings",
       3,
       "SELECT key, value, remark FROM sys_config ORDER BY key",
       {{"allow_student_borrow", "true", "是否允许学生提交借用"},
        {"default_borrow_days", "7", "默认借用天数"},
        {"overdue_check_minutes", "5", "逾期检查间隔（分钟）"}}},
      {"storage location",
       4,
       "SELECT lab_id, cabinet, layer, cell FROM storage_location",
       {{"1", "A", "1", "01"}}},
  };
  for (const auto& c : cases) {
    // expectRows reports failures at its own lines, so the trace is what tells which case failed.
    SCOPED_TRACE(c.what);
    expectRows(rowsOf(*pool_, c.columns, c.sql), c.want);
  }
}

TEST_F(FirstStart, DictionaryRowsAreNumberedAcrossTypes) {
  // sort runs on from one dict_type to the next instead of restarting: specimen_category ends at 4
  // and item_status begins at 5. Since no number repeats, ORDER BY sort alone fixes the order, and
  // an entry added in the middle shifts the rows after it.
  expectRows(rowsOf(*pool_, 4, "SELECT sort, dict_type, label, value FROM sys_dict ORDER BY sort"),
             {
                 {"0", "specimen_category", "浸制", "immersed"},
                 {"1", "specimen_category", "剥制", "stuffed"},
                 {"2", "specimen_category", "骨骼", "skeleton"},
                 {"3", "specimen_category", "玻片", "slide"},
                 {"4", "specimen_category", "蜡叶", "herbarium"},
                 {"5", "item_status", "在库", "in_stock"},
                 {"6", "item_status", "已预约", "reserved"},
                 {"7", "item_status", "借出", "borrowed"},
                 {"8", "item_status", "损坏", "damaged"},
                 {"9", "item_status", "丢失", "lost"},
                 {"10", "item_status", "报废", "scrapped"},
                 {"11", "approval_result", "通过", "approved"},
                 {"12", "approval_result", "驳回", "rejected"},
                 {"13", "return_result", "完好", "intact"},
                 {"14", "return_result", "损坏", "damaged"},
                 {"15", "return_result", "缺失", "missing"},
                 {"16", "compensation_status", "待处理", "pending"},
                 {"17", "compensation_status", "已赔偿", "paid"},
                 {"18", "compensation_status", "已减免", "waived"},
             });
}

// Ordering by m.id pins the order of insertion, which differs from the display order in sort:
// compensation.view has sort 43 but comes after borrow.approve with 204. The LEFT JOIN keeps menus
// without a parent, shown as "-"; an inner join would drop them.
TEST_F(FirstStart, MenusInInsertionOrderWithTheirParents) {
  expectRows(
      rowsOf(*pool_, 6,
             "SELECT m.perm, coalesce(p.perm, '-'), m.title, m.path, m.icon, m.sort "
             "FROM sys_menu m LEFT JOIN sys_menu p ON p.id = m.parent_id ORDER BY m.id"),
      {
          {"dashboard", "-", "工作台", "/", "Odometer", "10"},
          {"group.specimen", "-", "标本管理", "", "Box", "20"},
          {"specimen.view", "group.specimen", "标本台账", "/specimens", "Box", "21"},
          {"location.manage", "group.specimen", "存放位置", "/locations", "Location", "22"},
          {"movement.view", "group.specimen", "出入库", "/movements", "List", "23"},
          {"stocktake.manage", "group.specimen", "盘点", "/stocktakes", "Finished", "24"},
          {"group.species", "-", "物种管理", "", "Orange", "30"},
          {"species.view", "group.species", "物种资料", "/species", "Orange", "31"},
          {"group.borrow", "-", "借阅管理", "", "Tickets", "40"},
          {"borrow.view", "group.borrow", "借用单", "/borrows", "Tickets", "41"},
          {"compensation.manage", "group.borrow", "赔偿记录", "/compensations", "Warning", "42"},
          {"stats.view", "-", "统计分析", "/stats", "DataAnalysis", "50"},
          {"group.system", "-", "系统管理", "", "Setting", "60"},
          {"system.user", "group.system", "用户", "/system/users", "User", "61"},
          {"system.role", "group.system", "角色权限", "/system/roles", "Lock", "62"},
          {"system.dict", "group.system", "字典", "/system/dicts", "Collection", "63"},
          {"system.log", "group.system", "操作日志", "/system/logs", "Document", "64"},
          {"system.config", "group.system", "参数配置", "/system/configs", "Setting", "65"},
          {"system.backup", "group.system", "数据备份", "/system/backups", "FolderOpened", "66"},
          {"specimen.manage", "group.specimen", "标本维护", "", "", "201"},
          {"species.manage", "group.species", "物种维护", "", "", "202"},
          {"borrow.apply", "group.borrow", "提交借用", "", "", "203"},
          {"borrow.approve", "group.borrow", "审批借还", "", "", "204"},
          {"compensation.view", "group.borrow", "赔偿记录", "/compensations", "Warning", "43"},
          {"alert.view", "group.borrow", "提醒", "/alerts", "Bell", "44"},
          {"system.lab", "group.system", "实验室", "/system/labs", "OfficeBuilding", "67"},
      });
}

TEST_F(FirstStart, GrantsPerRole) {
  // Teacher and student are expected to hold the same ten menus, so one set serves both entries of
  // want.
  const std::set<std::string> userPerms{
      "dashboard",    "group.specimen", "specimen.view", "group.species",     "species.view",
      "group.borrow", "borrow.view",    "borrow.apply",  "compensation.view", "alert.view"};
  const std::map<std::string, std::set<std::string>> want{
      {"super_admin",
       {"dashboard",      "group.specimen",   "specimen.view",       "location.manage",
        "movement.view",  "stocktake.manage", "group.species",       "species.view",
        "group.borrow",   "borrow.view",      "compensation.manage", "stats.view",
        "group.system",   "system.user",      "system.role",         "system.dict",
        "system.log",     "system.config",    "system.backup",       "specimen.manage",
        "species.manage", "borrow.apply",     "borrow.approve",      "alert.view",
        "system.lab"}},
      {"lab_admin",
       {"dashboard", "group.specimen", "specimen.view", "specimen.manage", "location.manage",
        "movement.view", "stocktake.manage", "group.species", "species.view", "species.manage",
        "group.borrow", "borrow.view", "borrow.apply", "borrow.approve", "compensation.manage",
        "stats.view", "alert.view"}},
      {"teacher", userPerms},
      {"student", userPerms},
  };
  auto got = grantsByRole(*pool_);
  // Compared before the loop, because got[role] would add an empty set for a role that has no
  // grants. A fifth role with grants fails here too.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [role, perms] : want) {
    EXPECT_EQ(got[role], perms) << "role " << role;
  }
  // Every menu but one, whatever the menus are.
  EXPECT_EQ(scalar(*pool_,
                   "SELECT string_agg(perm, ',') FROM sys_menu WHERE id NOT IN ("
                   "SELECT menu_id FROM sys_role_menu rm JOIN sys_role r ON r.id = rm.role_id "
                   "WHERE r.code = 'super_admin')"),
            "compensation.view");
}

// With 74 genera, 74 species and each leaf being a species seven ranks deep, a genus has exactly
// one species. A catalog entry that adds a second species to a genus changes these numbers
// unevenly.
TEST_F(FirstStart, TaxaByRank) {
  const std::vector<Row> want{{"kingdom", "5"}, {"phylum", "21"}, {"class", "37"},  {"order", "56"},
                              {"family", "68"}, {"genus", "74"},  {"species", "74"}};
  // The CASE sorts from the root down, whatever order the rank column has by itself; ELSE 7 stands
  // for species.
  expectRows(rowsOf(*pool_, 2,
                    "SELECT rank, count(*) FROM taxon GROUP BY rank ORDER BY CASE rank "
                    "WHEN 'kingdom' THEN 1 WHEN 'phylum' THEN 2 WHEN 'class' THEN 3 "
                    "WHEN 'order' THEN 4 WHEN 'family' THEN 5 WHEN 'genus' THEN 6 ELSE 7 END"),
             want);
}

// The chain from the root down to a taxon, as "Latin 中文" joined by " > ".
constexpr const char* kPathSQL = R"(
WITH RECURSIVE up AS (
  SELECT id, parent_id, rank, name_latin, name_zh, 0 AS depth FROM taxon
   WHERE rank = 'species' AND name_latin = $1
  UNION ALL
  SELECT t.id, t.parent_id, t.rank, t.name_latin, t.name_zh, up.depth + 1
    FROM taxon t JOIN up ON t.id = up.parent_id
)
SELECT string_agg(name_latin || ' ' || name_zh, ' > ' ORDER BY depth DESC) FROM up)";

// kPathSQL starts at the species taxon with depth 0 and climbs parent_id up to the kingdom at
// depth 6, then joins the names by falling depth. A broken link gives a shorter path, and a
// species taxon stored twice mixes both chains into one string, so either one fails the
// comparison.
TEST_F(FirstStart, CatalogPathsFromRootToSpecies) {
  struct Case {
    const char* species;
    const char* path;
  };
  const Case cases[] = {
      {"Carassius auratus",
       "Animalia 动物界 > Chordata 脊索动物门 > Actinopterygii 辐鳍鱼纲 > Cypriniformes 鲤形目 > "
       "Cyprinidae 鲤科 > Carassius 鲫属 > Carassius auratus 鲫"},
      // Shares Animalia, Chordata, Actinopterygii and Cypriniformes with the first catalog.
      {"Ctenopharyngodon idella",
       "Animalia 动物界 > Chordata 脊索动物门 > Actinopterygii 辐鳍鱼纲 > Cypriniformes 鲤形目 > "
       "Xenocyprididae 雅罗鱼科 > Ctenopharyngodon 草鱼属 > Ctenopharyngodon idella 草鱼"},
      // The demonstration chain of the seed.
      {"Papilio xuthus",
       "Animalia 动物界 > Arthropoda 节肢动物门 > Insecta 昆虫纲 > Lepidoptera 鳞翅目 > "
       "Papilionidae 凤蝶科 > Papilio 凤蝶属 > Papilio xuthus 柑橘凤蝶"},
      // Shares Lepidoptera with the demonstration chain.
      {"Bombyx mori",
       "Animalia 动物界 > Arthropoda 节肢动物门 > Insecta 昆虫纲 > Lepidoptera 鳞翅目 > "
       "Bombycidae 蚕蛾科 > Bombyx 蚕蛾属 > Bombyx mori 家蚕"},
      {"Zea mays",
       "Plantae 植物界 > Tracheophyta 维管植物门 > Liliopsida 百合纲 > Poales 禾本目 > "
       "Poaceae 禾本科 > Zea 玉蜀黍属 > Zea mays 玉米"},
      {"Triticum aestivum",
       "Plantae 植物界 > Tracheophyta 维管植物门 > Liliopsida 百合纲 > Poales 禾本目 > "
       "Poaceae 禾本科 > Triticum 小麦属 > Triticum aestivum 小麦"},
      {"Escherichia coli",
       "Bacteria 细菌界 > Pseudomonadota 假单胞菌门 > Gammaproteobacteria γ-变形菌纲 > "
       "Enterobacterales 肠杆菌目 > Enterobacteriaceae 肠杆菌科 > Escherichia 埃希氏菌属 > "
       "Escherichia coli 大肠杆菌"},
      {"Paramecium caudatum",
       "Protista 原生生物界 > Ciliophora 纤毛门 > Oligohymenophorea 寡膜纲 > Peniculida 咽膜目 > "
       "Parameciidae 草履虫科 > Paramecium 草履虫属 > Paramecium caudatum 草履虫"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar(*pool_, kPathSQL, c.species), c.path) << "species " << c.species;
  }
}

// The recursion starts at taxa that are nobody's parent and puts each ancestor's rank in front:
// 'species', then 'genus>species', up to the root, where parent_id is NULL and the string is
// complete. The IS NOT NULL in the subquery matters: one NULL in the list makes NOT IN true for no
// row, so no leaf would be found and the count would be 0 whatever the tree looks like.
TEST_F(FirstStart, EveryLeafSitsSevenRanksBelowAKingdomRoot) {
  // Leaves whose chain up to the root is not exactly the seven ranks in order.
  EXPECT_EQ(scalar(*pool_, R"(
WITH RECURSIVE up AS (
  SELECT id AS leaf, parent_id, rank::text AS ranks FROM taxon
   WHERE id NOT IN (SELECT parent_id FROM taxon WHERE parent_id IS NOT NULL)
  UNION ALL
  SELECT up.leaf, t.parent_id, t.rank || '>' || up.ranks
    FROM taxon t JOIN up ON t.id = up.parent_id
)
SELECT count(*) FROM up WHERE parent_id IS NULL
   AND ranks <> 'kingdom>phylum>class>order>family>genus>species')"),
            "0");
  // Checks the roots directly, without relying on the recursion above.
  EXPECT_EQ(
      scalar(*pool_, "SELECT count(*) FROM taxon WHERE parent_id IS NULL AND rank <> 'kingdom'"),
      "0");
}

// These taxa occur in more than one of the sources merged at the first start. A merge that missed
// an existing node would insert it again with a subtree of its own, and the count would be 2.
TEST_F(FirstStart, NodesSharedByTheSeedAndBothCatalogsAreStoredOnce) {
  struct Case {
    const char* rank;
    const char* latin;
  };
  const Case cases[] = {
      {"kingdom", "Animalia"},  {"kingdom", "Plantae"},        {"phylum", "Chordata"},
      {"phylum", "Arthropoda"}, {"phylum", "Annelida"},        {"class", "Actinopterygii"},
      {"class", "Insecta"},     {"class", "Clitellata"},       {"order", "Cypriniformes"},
      {"order", "Lepidoptera"}, {"order", "Crassiclitellata"}, {"family", "Poaceae"},
      {"family", "Fabaceae"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar(*pool_, "SELECT count(*) FROM taxon WHERE rank = $1 AND name_latin = $2",
                     c.rank, c.latin),
              "1")
        << c.rank << " " << c.latin;
  }
  // Looks at Animalia among the roots without naming a rank, so a second root of that name under
  // another rank is found as well.
  EXPECT_EQ(scalar(*pool_,
                   "SELECT count(*) FROM taxon WHERE name_latin = 'Animalia' "
                   "AND parent_id IS NULL"),
            "1");
}

TEST_F(FirstStart, EverySpeciesIsLinkedToTheSpeciesTaxonOfItsName) {
  // The inner join drops a species whose taxon_id is NULL or points nowhere. Reaching 74, the full
  // number of species rows, therefore means that none is unlinked or linked to a taxon of another
  // name.
  EXPECT_EQ(scalar(*pool_,
                   "SELECT count(*) FROM species s JOIN taxon t ON t.id = s.taxon_id "
                   "WHERE t.rank = 'species' AND t.name_latin = s.name_latin"),
            "74");
  // Rules out two species rows that share one taxon; the next check rules out two rows with the
  // same Latin name.
  EXPECT_EQ(scalar(*pool_, "SELECT count(DISTINCT taxon_id) FROM species"), "74");
  EXPECT_EQ(scalar(*pool_, "SELECT count(DISTINCT name_latin) FROM species"), "74");
}

TEST_F(FirstStart, SpeciesTexts) {
  // One row is compared from each kind of source, with Papilio xuthus coming from the
  // demonstration chain. The three names begin with different letters, so the database's collation
  // does not affect their order.
  expectRows(
      rowsOf(*pool_, 4,
             "SELECT name_latin, name_zh, morphology, distribution FROM species "
             "WHERE name_latin IN ('Carassius auratus', 'Escherichia coli', "
             "'Papilio xuthus') ORDER BY name_latin"),
      {
          {"Carassius auratus", "鲫", "体侧扁，腹部圆，无须，背鳍和臀鳍具硬刺。",
           "东亚淡水广布，池塘、湖泊和河流常见。"},
          {"Escherichia coli", "大肠杆菌", "杆状细菌，革兰氏染色阴性，单个或成对排列，无芽孢。",
           "人和动物肠道中常见，也是微生物学实验的模式菌。"},
          {"Papilio xuthus", "柑橘凤蝶", "中大型凤蝶，翅面黑黄相间，后翅具尾突。",
           "中国大部分地区，常见于柑橘园。"},
      });
  // Every species carries one sentence of each text.
  EXPECT_EQ(scalar(*pool_,
                   "SELECT count(*) FROM species WHERE morphology = '' "
                   "OR distribution = ''"),
            "0");
}

// Bcrypt salts each hash, so the stored text can't be compared with a constant; compareHash has to
// check the password against it. The prefix fixes the variant 2b and cost 10.
TEST_F(FirstStart, AccountsHoldBcryptHashesOfTheGivenPasswords) {
  auto given = fixedPasswords();
  const std::pair<const char*, std::string> accounts[] = {{"admin", given.admin},
                                                          {"labadmin", given.labAdmin},
                                                          {"teacher", given.teacher},
                                                          {"student", given.student}};
  for (const auto& [user, password] : accounts) {
    SCOPED_TRACE(user);
    auto hash = scalar(*pool_, "SELECT password_hash FROM sys_user WHERE username = $1", user);
    EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
    EXPECT_TRUE(crypto::compareHash(hash, password));
    // The counter-check: without it, a compareHash that accepts anything would pass this test.
    EXPECT_FALSE(crypto::compareHash(hash, password + "x"));
  }
}

// A database of its own, opened once; the test then changes it and opens it again.
class Restart : public ::testing::Test {
 protected:
  // Runs before each test, so the tests may delete rows without affecting one another. That costs
  // a full first start each time, which FirstStart avoids by sharing its database.
  void SetUp() override {
    pool_ = openStore(db_.url(), fixedPasswords());
    ASSERT_NE(pool_, nullptr);
  }
  // Closes the current pool and opens the store again, as a new start of the server does.
  void reopen() {
    // Needed before the assignment, which would otherwise open the new pool first and destroy the
    // old one afterwards, leaving both connected during the start.
    pool_.reset();
    pool_ = openStore(db_.url(), fixedPasswords());
    // This leaves only reopen(), so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the
    // test before it dereferences a null pool.
    ASSERT_NE(pool_, nullptr);
  }

  // Declared before pool_ because members are destroyed in reverse order: the pool closes first,
  // then the database goes.
  testsupport::TestDatabase db_{"store"};
  std::unique_ptr<db::Pool> pool_;
};

TEST_F(Restart, SecondOpenAddsNothing) {
  auto before = storetest::tableCounts(*pool_);
  auto grantsBefore = grantsByRole(*pool_);
  // Equal counts alone would miss a row that was deleted and inserted again. Such a row takes a
  // new id above the old maximum, which these three values show.
  auto maxIDs = scalar(*pool_,
                       "SELECT (SELECT max(id) FROM taxon) || ' ' || (SELECT max(id) FROM species) "
                       "|| ' ' || (SELECT max(id) FROM sys_menu)");
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(storetest::tableCounts(*pool_), before);
  EXPECT_EQ(grantsByRole(*pool_), grantsBefore);
  EXPECT_EQ(scalar(*pool_,
                   "SELECT (SELECT max(id) FROM taxon) || ' ' || (SELECT max(id) FROM species) "
                   "|| ' ' || (SELECT max(id) FROM sys_menu)"),
            maxIDs);
}

// Separates two kinds of grants. Those seeded once, such as species.view for teacher, stay removed
// when an administrator takes them away; those of the menus ensured at each start are given again.
// For super_admin even a menu seeded once, such as dashboard, is granted again.
TEST_F(Restart, RemovedGrantsOfEnsuredMenusComeBackOthersStayRemoved) {
  struct Case {
    const char* role;
    const char* perm;
    bool comesBack;
  };
  const Case cases[] = {
      {"super_admin", "system.role", true},  // super_admin is given every menu at each start
      {"super_admin", "dashboard", true},     {"super_admin", "system.lab", true},
      {"teacher", "compensation.view", true}, {"student", "alert.view", true},
      {"lab_admin", "alert.view", true},      {"teacher", "species.view", false},
      {"student", "borrow.apply", false},     {"lab_admin", "stats.view", false},
  };
  const char* kGranted =
      "SELECT count(*) FROM sys_role_menu rm JOIN sys_role r ON r.id = rm.role_id "
      "JOIN sys_menu m ON m.id = rm.menu_id WHERE r.code = $1 AND m.perm = $2";
  // The deletions are finished before the single reopen, so one restart answers for all the cases.
  for (const auto& c : cases) {
    auto removed = pool_->exec(
        "DELETE FROM sys_role_menu WHERE role_id = (SELECT id FROM sys_role WHERE code = $1) "
        "AND menu_id = (SELECT id FROM sys_menu WHERE perm = $2)",
        c.role, c.perm);
    ASSERT_TRUE(removed) << removed.error().message;
    // exec returns the number of rows deleted. Without this check a misspelt role or perm would
    // delete nothing, and a case that expects the grant to stay away could pass for the wrong
    // reason.
    ASSERT_EQ(*removed, 1) << c.role << " " << c.perm << " was not granted";
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  for (const auto& c : cases) {
    EXPECT_EQ(scalar(*pool_, kGranted, c.role, c.perm), c.comesBack ? "1" : "0")
        << c.role << " " << c.perm;
  }
  // The restart grants super_admin its missing menus but still leaves out compensation.view, the
  // same exception that GrantsPerRole checks after the first start.
  EXPECT_EQ(scalar(*pool_, kGranted, "super_admin", "compensation.view"), "0");
}

// The menu comes back under a new id, so the checks find it and its grants by perm. It must hang
// under group.borrow again and be granted to the same four roles, once each, since a doubled grant
// would add a row to the list.
TEST_F(Restart, DeletedEnsuredMenuIsCreatedAgainWithItsGrants) {
  storetest::mustExec(*pool_, "DELETE FROM sys_menu WHERE perm = 'alert.view'");
  ASSERT_EQ(scalar(*pool_, "SELECT count(*) FROM sys_menu WHERE perm = 'alert.view'"), "0");
  ASSERT_NO_FATAL_FAILURE(reopen());
  expectRows(rowsOf(*pool_, 5,
                    "SELECT m.perm, p.perm, m.title, m.path, m.sort FROM sys_menu m "
                    "JOIN sys_menu p ON p.id = m.parent_id WHERE m.perm = 'alert.view'"),
             {{"alert.view", "group.borrow", "提醒", "/alerts", "44"}});
  expectRows(rowsOf(*pool_, 1,
                    "SELECT r.code FROM sys_role_menu rm JOIN sys_role r ON r.id = rm.role_id "
                    "JOIN sys_menu m ON m.id = rm.menu_id WHERE m.perm = 'alert.view' "
                    "ORDER BY r.code"),
             {{"lab_admin"}, {"student"}, {"super_admin"}, {"teacher"}});
}

// Reads "username password" lines, skipping comments.
std::vector<std::pair<std::string, std::string>> readPasswordFile(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  // A file that can't be opened gives an empty list rather than an error, so callers have to check
  // the number of entries.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first space, so later spaces would stay part of the password. A line without a
    // space becomes a user name with an empty password, which the length check in the test then
    // reports.
    auto space = line.find(' ');
    out.emplace_back(line.substr(0, space),
                     space == std::string::npos ? "" : line.substr(space + 1));
  }
  return out;
}

// Spelled out as ASCII ranges because std::isalnum also accepts capitals and depends on the
// locale. An empty string passes, so the length has to be checked separately.
bool lowerAlnum(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

TEST(GeneratedPasswords, EmptyPasswordsAreGeneratedAndWrittenToAnOwnerOnlyFile) {
  struct Case {
    const char* name;
    std::string admin;  // the other three are always generated
    // In the order of the lines in the file, since the test compares them by index. An account
    // whose password was given must not appear.
    std::vector<std::pair<std::string, std::size_t>> written;  // username, length
  };
  const Case cases[] = {
      {"all generated", "", {{"admin", 8}, {"labadmin", 6}, {"teacher", 10}, {"student", 10}}},
      {"admin given", "given-admin-pw", {{"labadmin", 6}, {"teacher", 10}, {"student", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a database of its own, because accounts and their passwords are made at the
    // first start only.
    testsupport::TestDatabase db("store");
    // The process id and the database name keep test runs on the same machine out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() /
               ("specimen-pw-" + std::to_string(::getpid()) + "-" + db.name());
    std::filesystem::remove_all(dir);
    // Neither dir nor "sub" exists at this point, so opening the store also has to create the
    // missing parent directories.
    auto file = (dir / "sub" / "initial-passwords.txt").string();
    store::SeedPasswords passwords{c.admin, "", "", "", file};
    auto pool = openStore(db.url(), passwords);
    ASSERT_NE(pool, nullptr);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits, so
    // those must be clear too. 0600 is read and write for the owner and nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto lines = readPasswordFile(file);
    // Fatal because the loop below indexes c.written by the line number.
    ASSERT_EQ(lines.size(), c.written.size());
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& [user, password] = lines[i];
      SCOPED_TRACE("line " + std::to_string(i) + " " + user);
      EXPECT_EQ(user, c.written[i].first);
      EXPECT_EQ(password.size(), c.written[i].second);
      EXPECT_TRUE(lowerAlnum(password)) << password;
      distinct.insert(password);
      // Ties the file to the database: the password written for a user has to be the one whose
      // hash is stored.
      auto hash = scalar(*pool, "SELECT password_hash FROM sys_user WHERE username = $1", user);
      EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
      EXPECT_TRUE(crypto::compareHash(hash, password));
    }
    // The set keeps equal passwords once, so four lines with one repeated password would give 3
    // here.
    EXPECT_EQ(distinct.size(), lines.size()) << "generated passwords repeat";
    if (!c.admin.empty()) {
      auto hash = scalar(*pool, "SELECT password_hash FROM sys_user WHERE username = 'admin'");
      EXPECT_TRUE(crypto::compareHash(hash, c.admin));
    }

    // The passwords are made once: a later start neither changes the hashes nor writes again.
    auto hashes = rowsOf(*pool, 1, "SELECT password_hash FROM sys_user ORDER BY id");
    // Removed first, so that a file found after the second start can only have been written by
    // that start.
    std::filesystem::remove(file);
    pool.reset();
    // Opens with the same passwords value, whose blank entries would lead to new passwords if the
    // accounts were seeded again.
    pool = openStore(db.url(), passwords);
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Because of the salt, even hashing the same password again would give another text. Equal
    // strings therefore mean that the rows were left alone.
    EXPECT_EQ(rowsOf(*pool, 1, "SELECT password_hash FROM sys_user ORDER BY id"), hashes);
    pool.reset();
    std::filesystem::remove_all(dir);
  }
}

TEST(GeneratedPasswords, GivenPasswordsWriteNoFile) {
  testsupport::TestDatabase db("store");
  auto file = (std::filesystem::temp_directory_path() /
               ("specimen-pw-given-" + std::to_string(::getpid()) + ".txt"))
                  .string();
  // A file left by an earlier run with the same process id would make the last check fail.
  std::filesystem::remove(file);
  // The path is passed along with the four passwords, so the store knows where it could write, and
  // the missing file shows that it had nothing to record.
  auto pool = openStore(db.url(), fixedPasswords(file));
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
