// Reading settings with a default and writing operation-log rows, on an opened store.
#include "httpserver/settings.h"
#include "store/store_test_util.h"
#include "support/services.h"

namespace {

using storetest::fixedPasswords;
using storetest::mustExec;
using storetest::openStore;
using storetest::Row;
using storetest::rowsOf;
using storetest::scalar;

// Each test gets its own migrated and seeded database. A fatal assertion in SetUp keeps the test
// body from running, so the tests use pool_ without checking it for null.
class SettingsAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = openStore(db_.url(), fixedPasswords());
    ASSERT_NE(pool_, nullptr);
  }
  // Members are destroyed in reverse order, so db_ must stay declared before pool_: the pool goes
  // first, while its database object still exists.
  testsupport::TestDatabase db_{"store"};
  std::unique_ptr<db::Pool> pool_;
};

TEST_F(SettingsAndLog, ConfigValueFallsBackOnlyWhenMissingOrBlank) {
  struct Case {
    const char* name;
    const char* key;
    // With nullptr the test inserts nothing, so default_borrow_days yields the seeded 7 while
    // no_such_key yields the fallback.
    const char* stored;  // nullptr: no row
    const char* want;
  };
  const Case cases[] = {
      {"seeded value", "default_borrow_days", nullptr, "7"},
      {"missing key", "no_such_key", nullptr, "fallback"},
      {"empty value", "k_empty", "", "fallback"},
      {"spaces only", "k_spaces", "   ", "fallback"},
      {"tabs and line breaks only", "k_ws", "\t\r\n ", "fallback"},
      {"blanks around a value are kept", "k_padded", "  14 ", "  14 "},
      {"inner blanks kept", "k_inner", "a b", "a b"},
      {"zero is a value", "k_zero", "0", "0"},
      {"false is a value", "k_false", "false", "false"},
      {"Chinese text", "k_zh", "七天", "七天"},
  };
  // All rows go in before the first read, so each lookup has to pick its key from among the
  // others.
  for (const auto& c : cases) {
    if (c.stored != nullptr) {
      mustExec(*pool_, "INSERT INTO sys_config (key, value) VALUES ($1, $2)", c.key, c.stored);
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(httpserver::configValue(*pool_, c.key, "fallback"), c.want) << c.name;
  }
}

TEST_F(SettingsAndLog, ConfigValueFallsBackWhenTheReadFails) {
  mustExec(*pool_, "ALTER TABLE sys_config RENAME TO sys_config_gone");
  // The fallback 9 differs from the seeded 7, so getting 9 shows that the stored value was not
  // read.
  EXPECT_EQ(httpserver::configValue(*pool_, "default_borrow_days", "9"), "9");
  // With the table back in place, the closed pool is the only reason left for the next read to
  // fail.
  mustExec(*pool_, "ALTER TABLE sys_config_gone RENAME TO sys_config");
  pool_->close();
  EXPECT_EQ(httpserver::configValue(*pool_, "default_borrow_days", "9"), "9");
}

TEST_F(SettingsAndLog, AuditAppendsOneRowWithTheFields) {
  struct Case {
    std::int64_t userID;
    const char* username;
    const char* action;
    const char* target;
    const char* detail;
  };
  const Case cases[] = {
      {1, "admin", "登录", "user", "admin"},
      {42, "it's \"quoted\"", "标本入库", "specimen",
       "Papilio xuthus [SP202405170012 SP202405170013]"},
      {3, "teacher", "处理赔偿", "compensation", ""},
  };
  for (const auto& c : cases) {
    httpserver::audit(*pool_, c.userID, c.username, c.action, c.target, c.detail);
  }
  // Ordering by id lines the rows up with cases. The database judges the timestamp itself, so the
  // sixth column is simply "t" for a row written within the last minute.
  auto rows = rowsOf(*pool_, 6,
                     "SELECT user_id, username, action, target, detail, "
                     "(created_at BETWEEN now() - interval '1 minute' AND now()) FROM sys_log "
                     "ORDER BY id");
  ASSERT_EQ(rows.size(), std::size(cases)) << rows[0][0];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(rows[i],
              (Row{std::to_string(c.userID), c.username, c.action, c.target, c.detail, "t"}))
        << "row " << i;
  }
}

TEST_F(SettingsAndLog, AuditFailureIsIgnored) {
  // The insert fails on the server (the table is gone) and on a closed pool.
  mustExec(*pool_, "ALTER TABLE sys_log RENAME TO sys_log_gone");
  httpserver::audit(*pool_, 1, "admin", "登录", "user", "admin");
  mustExec(*pool_, "ALTER TABLE sys_log_gone RENAME TO sys_log");
  // Zero also shows that seeding leaves the log empty, which the row count in the previous test
  // relies on.
  EXPECT_EQ(scalar(*pool_, "SELECT count(*) FROM sys_log"), "0");
  // The pool still works after the failed insert.
  httpserver::audit(*pool_, 1, "admin", "登录", "user", "admin");
  EXPECT_EQ(scalar(*pool_, "SELECT count(*) FROM sys_log"), "1");

  pool_->close();
  httpserver::audit(*pool_, 1, "admin", "登录", "user", "admin");
  // pool_ is closed, so counting needs a second pool. plainPool neither migrates nor seeds, so the
  // 1 is the row written before the close.
  auto check = storetest::plainPool(db_.url());
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(scalar(*check, "SELECT count(*) FROM sys_log"), "1");
}

}  // namespace
