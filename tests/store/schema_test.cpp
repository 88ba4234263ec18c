// The schema text and the first-run seed on databases that are not empty: re-applying the
// schema, a statement that fails, a seed that conflicts, and the schema's own constraints.
#include <unistd.h>

#include <filesystem>

#include "store/store_test_util.h"
#include "support/services.h"

namespace {

using storetest::fixedPasswords;
using storetest::mustExec;
using storetest::openStore;
using storetest::plainPool;
using storetest::Row;
using storetest::rowsOf;
using storetest::scalar;

// The statement of the schema text that starts with prefix, trimmed as the migration runs it.
std::string schemaStatement(std::string_view prefix) {
  std::string_view rest = store::schemaSQL;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto b = piece.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) continue;
    piece = piece.substr(b, piece.find_last_not_of(" \t\r\n") - b + 1);
    if (piece.starts_with(prefix)) return std::string(piece);
  }
  return "<no statement starts with " + std::string(prefix) + ">";
}

TEST(Schema, ApplyingTwiceKeepsOneCopyOfEveryObject) {
  testsupport::TestDatabase db("store");
  auto pool = plainPool(db.url());
  ASSERT_NE(pool, nullptr);
  for (int pass = 1; pass <= 2; ++pass) {
    auto r = store::migrate(*pool);
    ASSERT_TRUE(r) << "pass " << pass << ": " << r.error();
  }
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "23");
  EXPECT_EQ(rowsOf(*pool, 1,
                   "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname "
                   "IN ('taxon_root_uniq', 'taxon_child_uniq', 'idx_item_status', "
                   "'idx_borrow_status', 'idx_log_created') ORDER BY indexname"),
            (std::vector<Row>{{"idx_borrow_status"},
                              {"idx_item_status"},
                              {"idx_log_created"},
                              {"taxon_child_uniq"},
                              {"taxon_root_uniq"}}));
  // The item-code sequence starts at 1.
  EXPECT_EQ(scalar(*pool, "SELECT nextval('specimen_code_seq')"), "1");
  // A database migrated beforehand opens and seeds normally.
  pool.reset();
  auto opened = openStore(db.url(), fixedPasswords());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(scalar(*opened, "SELECT count(*) FROM sys_user"), "4");
}

// A login role of the test cluster, dropped when the guard goes (after the databases that hold
// its objects, when declared before them).
class TestRole {
 public:
  explicit TestRole(std::string name) : name_(std::move(name)) {
    testsupport::adminExec("CREATE ROLE " + name_ + " LOGIN");
  }
  ~TestRole() {
    try {
      testsupport::adminExec("DROP ROLE IF EXISTS " + name_);
    } catch (...) {
    }
  }
  TestRole(const TestRole&) = delete;
  TestRole& operator=(const TestRole&) = delete;
  const std::string& name() const { return name_; }

  // url with this role as its user (the test cluster trusts local connections).
  std::string url(const std::string& url) const {
    auto user = url.find("://") + 3;
    auto at = url.find('@', user);
    return url.substr(0, user) + name_ + url.substr(at);
  }

 private:
  std::string name_;
};

TEST(Schema, OpensWithoutTheTrigramIndexesWhereTheExtensionCannotBeCreated) {
  TestRole role("r_" + std::to_string(::getpid()) + "_no_extension");
  testsupport::TestDatabase db("store");
  auto admin = plainPool(db.url());
  ASSERT_NE(admin, nullptr);
  // The role may create tables but is not the database's owner and may not create in it, so
  // the trusted extension is refused to it.
  mustExec(*admin, "GRANT CREATE ON SCHEMA public TO " + role.name());
  constexpr std::string_view kTrigramIndexes =
      "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE '%trgm'";

  {
    auto opened = store::Open(role.url(db.url()), fixedPasswords());
    ASSERT_TRUE(opened) << opened.error();
    auto& pool = **opened;
    EXPECT_EQ(scalar(pool, "SELECT count(*) FROM pg_extension WHERE extname = 'pg_trgm'"), "0");
    EXPECT_EQ(scalar(pool, kTrigramIndexes), "0");
    // The statements after the extension's still ran, and the seed with them.
    EXPECT_EQ(scalar(pool, "SELECT to_regclass('idx_stocktake_item_diff') IS NOT NULL"), "t");
    EXPECT_EQ(scalar(pool, "SELECT count(*) FROM sys_user"), "4");
    (*opened)->close();
  }

  // Once someone allowed creates the extension, the next start adds the trigram indexes.
  mustExec(*admin, "CREATE EXTENSION pg_trgm");
  auto reopened = store::Open(role.url(db.url()), fixedPasswords());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(scalar(**reopened, kTrigramIndexes), "3");
  (*reopened)->close();
}

TEST(Schema, FailingStatementStopsTheMigrationWithTheDatabaseErrorAndTheStatement) {
  struct Case {
    const char* name;
    const char* before;         // run on the empty database first
    const char* failing;        // how the first failing statement of the schema starts
    const char* sqlstate;       // what the database answers to it
    const char* appliedBefore;  // a table the schema creates before the failing statement
    const char* notApplied;     // an object the schema creates after it
  };
  const Case cases[] = {
      {"a view named lab", "CREATE VIEW lab AS SELECT 1::bigint AS id, ''::text AS code",
       "CREATE TABLE IF NOT EXISTS sys_user", "42809", "sys_role", "sys_menu"},
      {"a taxon table without parent_id",
       "CREATE TABLE taxon (id BIGSERIAL PRIMARY KEY, rank TEXT, name_latin TEXT)",
       "CREATE UNIQUE INDEX IF NOT EXISTS taxon_root_uniq", "42703", "storage_location", "species"},
      {"a specimen_item table without status", "CREATE TABLE specimen_item (id BIGINT PRIMARY KEY)",
       "CREATE INDEX IF NOT EXISTS idx_item_status", "42703", "alert_record", "idx_borrow_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase db("store");
    auto pool = plainPool(db.url());
    ASSERT_NE(pool, nullptr);
    mustExec(*pool, c.before);

    auto opened = store::Open(db.url(), fixedPasswords());
    ASSERT_FALSE(opened) << "Open should have failed";

    // The same statement run by hand gives the database's error text.
    auto statement = schemaStatement(c.failing);
    auto direct = pool->exec(statement);
    ASSERT_FALSE(direct) << statement;
    EXPECT_EQ(direct.error().sqlstate, c.sqlstate) << direct.error().message;
    EXPECT_EQ(opened.error(), "migrate: " + direct.error().message + "\nSQL: " + statement);
    EXPECT_TRUE(opened.error().ends_with("\nSQL: " + statement)) << opened.error();

    EXPECT_NE(scalar(*pool, "SELECT to_regclass($1)", c.appliedBefore), "<null>");
    EXPECT_EQ(scalar(*pool, "SELECT to_regclass($1)", c.notApplied), "<null>");
  }
}

TEST(Seed, ConflictingFirstRowsRollTheWholeSeedBack) {
  struct Case {
    const char* name;
    const char* before;  // a row that the seed will also insert
    std::map<std::string, std::string> counts;
  };
  const std::map<std::string, std::string> none{
      {"lab", "0"},      {"sys_role", "0"}, {"sys_menu", "0"},   {"sys_role_menu", "0"},
      {"sys_user", "0"}, {"sys_dict", "0"}, {"sys_config", "0"}, {"storage_location", "0"},
      {"taxon", "0"},    {"species", "0"},  {"sys_log", "0"}};
  auto with = [&](const char* table) {
    auto m = none;
    m[table] = "1";
    return m;
  };
  const Case cases[] = {
      {"the first lab's code", "INSERT INTO lab (name, code) VALUES ('已有实验室', 'BIO-01')",
       with("lab")},
      {"a role code", "INSERT INTO sys_role (code, name) VALUES ('teacher', '已有角色')",
       with("sys_role")},
      {"a menu code", "INSERT INTO sys_menu (title, perm) VALUES ('已有菜单', 'stats.view')",
       with("sys_menu")},
      // The demonstration chain comes after the accounts, dictionaries and settings.
      {"a root taxon", "INSERT INTO taxon (rank, name_latin) VALUES ('kingdom', 'Animalia')",
       with("taxon")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase db("store");
    auto pool = plainPool(db.url());
    ASSERT_NE(pool, nullptr);
    auto migrated = store::migrate(*pool);
    ASSERT_TRUE(migrated) << migrated.error();
    mustExec(*pool, c.before);

    // Generated passwords: none may be written for a seed that did not happen.
    auto file = (std::filesystem::temp_directory_path() /
                 ("specimen-seed-" + std::to_string(::getpid()) + "-" + db.name() + ".txt"))
                    .string();
    auto opened = store::Open(db.url(), store::SeedPasswords{"", "", "", "", file});
    ASSERT_FALSE(opened) << "the seed should have failed";
    EXPECT_NE(opened.error().find("SQLSTATE 23505"), std::string::npos) << opened.error();
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove(file);

    for (const auto& [table, count] : c.counts) {
      EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM " + table), count) << "table " << table;
    }
  }
}

// Inserts a taxon; gives "" on success, else the SQLSTATE and the message.
std::pair<std::string, std::string> insertTaxon(db::Pool& pool, const db::Param& parent,
                                                const std::string& rank, const std::string& latin) {
  auto r = pool.exec("INSERT INTO taxon (parent_id, rank, name_latin) VALUES ($1, $2, $3)", parent,
                     rank, latin);
  if (r) return {"", ""};
  return {r.error().sqlstate, r.error().message};
}

TEST(Schema, TaxonIsUniqueByParentRankAndLatinName) {
  struct Case {
    const char* name;
    int firstParent;  // 0: a root, 1 or 2: under one of two parent taxa
    const char* firstRank;
    int secondParent;
    const char* secondRank;
    const char* sqlstate;  // of the second insert; "" when it is allowed
    const char* index;     // the index that refuses it
  };
  const Case cases[] = {
      {"two roots, same rank and name", 0, "kingdom", 0, "kingdom", "23505", "taxon_root_uniq"},
      {"two roots, other rank", 0, "kingdom", 0, "phylum", "", ""},
      {"same name under two parents", 1, "genus", 2, "genus", "", ""},
      {"twice under one parent", 1, "genus", 1, "genus", "23505", "taxon_child_uniq"},
      {"under one parent, other rank", 1, "genus", 1, "species", "", ""},
      {"a root and a child", 0, "genus", 1, "genus", "", ""},
  };
  testsupport::TestDatabase db("store");
  auto pool = plainPool(db.url());
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(store::migrate(*pool));
  db::Param parents[3];
  for (int i = 1; i <= 2; ++i) {
    auto p =
        pool->queryRow("INSERT INTO taxon (rank, name_latin) VALUES ('family', $1) RETURNING id",
                       "Parentidae" + std::to_string(i));
    ASSERT_TRUE(p) << p.error().message;
    parents[i] = p->text(0, 0);
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto latin = "Duplicatus " + std::to_string(n++);
    auto first = insertTaxon(*pool, parents[c.firstParent], c.firstRank, latin);
    ASSERT_EQ(first.first, "") << first.second;
    auto second = insertTaxon(*pool, parents[c.secondParent], c.secondRank, latin);
    EXPECT_EQ(second.first, c.sqlstate) << second.second;
    EXPECT_NE(second.second.find(c.index), std::string::npos) << second.second;
  }
}

TEST(Schema, DeletesCascadeOrAreRefusedByReferences) {
  struct Case {
    const char* name;
    const char* del;
    const char* sqlstate;  // "" when the delete succeeds
    const char* check;     // a count after the delete
    const char* count;
  };
  const Case cases[] = {
      {"a role's grants go with it", "DELETE FROM sys_role WHERE code = 'extra_role'", "",
       "SELECT count(*) FROM sys_role_menu WHERE role_id NOT IN (SELECT id FROM sys_role)", "0"},
      {"a role still held by accounts", "DELETE FROM sys_role WHERE code = 'student'", "23503",
       "SELECT count(*) FROM sys_role_menu rm JOIN sys_role r ON r.id = rm.role_id "
       "WHERE r.code = 'student'",
       "10"},
      {"a menu's grants go with it", "DELETE FROM sys_menu WHERE perm = 'stats.view'", "",
       "SELECT count(*) FROM sys_role_menu WHERE menu_id NOT IN (SELECT id FROM sys_menu)", "0"},
      {"a stocktake's lines go with it", "DELETE FROM stocktake", "",
       "SELECT count(*) FROM stocktake_item", "0"},
      {"a lab still in use", "DELETE FROM lab WHERE id = 1", "23503", "SELECT count(*) FROM lab",
       "1"},
      {"a taxon with children", "DELETE FROM taxon WHERE name_latin = 'Animalia'", "23503",
       "SELECT count(*) FROM taxon WHERE name_latin = 'Animalia'", "1"},
  };
  testsupport::TestDatabase db("store");
  auto pool = openStore(db.url(), fixedPasswords());
  ASSERT_NE(pool, nullptr);
  mustExec(*pool, "INSERT INTO sys_role (code, name) VALUES ('extra_role', '临时')");
  mustExec(*pool,
           "INSERT INTO sys_role_menu (role_id, menu_id) SELECT r.id, m.id FROM sys_role r, "
           "sys_menu m WHERE r.code = 'extra_role' AND m.perm IN ('dashboard', 'stats.view', "
           "'group.borrow')");
  mustExec(*pool, "INSERT INTO specimen (lab_id, name, category) VALUES (1, '标本', 'immersed')");
  mustExec(*pool, "INSERT INTO specimen_item (specimen_id, code) SELECT id, 'SP1' FROM specimen");
  mustExec(*pool, "INSERT INTO stocktake (lab_id, title) VALUES (1, '盘点')");
  mustExec(*pool,
           "INSERT INTO stocktake_item (stocktake_id, item_id, expected_status) "
           "SELECT s.id, i.id, 'in_stock' FROM stocktake s, specimen_item i");
  ASSERT_EQ(scalar(*pool, "SELECT count(*) FROM stocktake_item"), "1");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pool->exec(c.del);
    EXPECT_EQ(r ? std::string() : r.error().sqlstate, c.sqlstate)
        << (r ? "deleted" : r.error().message);
    if (r) {
      EXPECT_GT(*r, 0) << "nothing was deleted";
    }
    EXPECT_EQ(scalar(*pool, c.check), c.count);
  }
}

}  // namespace
