// The database layer against a real PostgreSQL: errors as values, transactions, parameter and
// array round trips, timestamps, and the pool under concurrency and lost connections.
#include "db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/services.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reports a failure and returns null instead of using a fatal assertion, which needs a void
// function. Callers therefore check the pointer before they use it.
std::unique_ptr<db::Pool> openPool(const std::string& url, int size) {
  auto pool = db::Pool::open(url, size);
  if (!pool) {
    ADD_FAILURE() << "db::Pool::open: " << pool.error().message;
    return nullptr;
  }
  // The unique_ptr sits inside the result and cannot be copied, so it is moved out.
  return std::move(*pool);
}

// The first column of the first row, "<null>" for NULL, "<error: ...>" on failure.
template <typename Runner, typename... Args>
std::string scalar(Runner& r, std::string_view sql, const Args&... args) {
  // Runner can be a pool, a transaction or a hold, since queryRow is the one call needed. A
  // failure comes back as text, so a comparison with the wanted value fails and shows the
  // database's message in the test output.
  auto rows = r.queryRow(sql, args...);
  if (!rows) return "<error: " + rows.error().message + ">";
  return rows->isNull(0, 0) ? "<null>" : rows->text(0, 0);
}

// One database for the suite, with a pool of four connections.
class Database : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests of the suite share this database and its tables, so each test creates tables under
    // names of its own.
    db_ = new testsupport::TestDatabase("db");
    // If the pool cannot be opened this stores null, and SetUp then fails the test before its body
    // can use the pointer.
    pool_ = openPool(db_->url(), 4).release();
  }
  static void TearDownTestSuite() {
    // The pool goes first, so its sessions are closed before the database they are connected to is
    // taken down.
    delete pool_;
    pool_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(pool_, nullptr); }
  // Runs set-up SQL that must succeed.
  static void setup(std::string_view sql) {
    auto r = pool_->exec(sql);
    // A failure here returns from this helper only, and the test that called it carries on. The
    // message names the SQL so that later failures can be traced back to it.
    ASSERT_TRUE(r) << sql << "\n" << r.error().message;
  }

  static testsupport::TestDatabase* db_;
  static db::Pool* pool_;
};

testsupport::TestDatabase* Database::db_ = nullptr;
db::Pool* Database::pool_ = nullptr;

// Separates "no such row" from a failed statement. queryRow turns an empty result into an error
// that notFound recognizes and that carries no SQLSTATE, because the server itself reported
// nothing wrong.
TEST_F(Database, QueryRowOnNoRowsIsNotFound) {
  auto none = pool_->queryRow("SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_TRUE(db::notFound(none.error()));
  EXPECT_EQ(none.error().sqlstate, "");

  // The same statement through query is an empty result, not an error.
  auto rows = pool_->query("SELECT 1 WHERE false");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_TRUE(rows->empty());

  setup("CREATE TABLE nr (id BIGINT)");
  auto updated = pool_->exec("UPDATE nr SET id = 2 WHERE id = 1");
  ASSERT_TRUE(updated) << updated.error().message;
  // exec returns the number of rows affected, so an update that matches nothing is a success with
  // 0. With RETURNING and queryRow, the same update is a not-found error.
  EXPECT_EQ(*updated, 0);
  auto returning = pool_->queryRow("UPDATE nr SET id = 2 WHERE id = 1 RETURNING id");
  ASSERT_FALSE(returning);
  EXPECT_TRUE(db::notFound(returning.error()));
}

TEST_F(Database, StatementErrorsCarryTheSqlstate) {
  setup("CREATE TABLE err_parent (id BIGINT PRIMARY KEY)");
  setup("CREATE TABLE err_child (parent_id BIGINT NOT NULL REFERENCES err_parent(id))");
  setup("INSERT INTO err_parent VALUES (1)");
  struct Case {
    const char* name;
    const char* sql;
    db::Param param;
    const char* sqlstate;
  };
  // Every statement mentions $1, even where its value does not matter, so one call shape fits the
  // table. A nullopt parameter is sent as NULL, which sets off the not-null violation. In the last
  // row the number is the largest 64-bit value, far above the 32-bit limit of 2147483647.
  const Case cases[] = {
      {"unique violation", "INSERT INTO err_parent VALUES ($1)", "1", "23505"},
      {"foreign key violation", "INSERT INTO err_child VALUES ($1)", "2", "23503"},
      {"not null violation", "INSERT INTO err_child VALUES ($1)", std::nullopt, "23502"},
      {"unknown table", "SELECT * FROM no_such_table WHERE $1::int = 1", "1", "42P01"},
      {"unknown column", "SELECT no_such_column FROM err_parent WHERE $1::int = 1", "1", "42703"},
      {"syntax error", "SELEC $1", "1", "42601"},
      {"division by zero", "SELECT 1 / $1::int", "0", "22012"},
      {"parameter not a number", "SELECT $1::bigint", "12a", "22P02"},
      {"number out of range", "SELECT $1::int", "9223372036854775807", "22003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each statement through both entry points. A failed statement changes nothing, so exec
    // meets the same tables and must give the same SQLSTATE.
    auto asRow = pool_->queryRow(c.sql, c.param);
    ASSERT_FALSE(asRow);
    EXPECT_EQ(asRow.error().sqlstate, c.sqlstate) << asRow.error().message;
    // A real database error must not look like a missing row, or a caller would answer "not found"
    // when the statement was refused.
    EXPECT_FALSE(asRow.error().noRows);
    EXPECT_FALSE(db::notFound(asRow.error()));
    EXPECT_NE(asRow.error().message.find(c.sqlstate), std::string::npos) << asRow.error().message;

    auto asExec = pool_->exec(c.sql, c.param);
    ASSERT_FALSE(asExec);
    EXPECT_EQ(asExec.error().sqlstate, c.sqlstate) << asExec.error().message;
    EXPECT_FALSE(asExec.error().noRows);
  }
  // The connections that saw the errors still serve.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(scalar(*pool_, "SELECT 7"), "7");
}

TEST_F(Database, TransactionKeepsItsWorkOnlyWhenCommitted) {
  setup("CREATE TABLE tx_rows (name TEXT NOT NULL UNIQUE)");
  struct Case {
    const char* name;
    bool failInside;  // a statement inside the transaction fails
    bool commit;
    const char* rowsAfter;
  };
  // The case name doubles as the row stored, so each case counts its own row even though the table
  // is not emptied in between.
  const Case cases[] = {
      {"committed", false, true, "1"},
      {"out of scope uncommitted", false, false, "0"},
      {"out of scope after a failed statement", true, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Declared in an inner block so that an uncommitted transaction is destroyed, and thereby
      // rolled back, before the final count below.
      auto tx = pool_->begin();
      ASSERT_TRUE(tx) << tx.error().message;
      auto ins = tx->exec("INSERT INTO tx_rows (name) VALUES ($1)", c.name);
      ASSERT_TRUE(ins) << ins.error().message;
      if (c.failInside) {
        // The repeated name breaks the UNIQUE constraint and aborts the transaction. PostgreSQL
        // then refuses further statements in it, which is why the count inside is skipped for this
        // case.
        auto dup = tx->exec("INSERT INTO tx_rows (name) VALUES ($1)", c.name);
        ASSERT_FALSE(dup);
      }
      // Inside, the transaction sees its own row; another connection does not yet.
      if (!c.failInside) {
        EXPECT_EQ(scalar(*tx, "SELECT count(*) FROM tx_rows WHERE name = $1", c.name), "1");
      }
      // The transaction keeps its connection leased, so the pool has to use another one, which
      // cannot see uncommitted rows.
      EXPECT_EQ(scalar(*pool_, "SELECT count(*) FROM tx_rows WHERE name = $1", c.name), "0");
      if (c.commit) {
        auto done = tx->commit();
        ASSERT_TRUE(done) << done.error().message;
      }
    }
    EXPECT_EQ(scalar(*pool_, "SELECT count(*) FROM tx_rows WHERE name = $1", c.name), c.rowsAfter);
  }
}

TEST_F(Database, ConnectionOfARolledBackTransactionIsReused) {
  // A pool of one connection: every step below needs that connection back, idle.
  auto pool = openPool(db_->url(), 1);
  ASSERT_NE(pool, nullptr);
  // The backend process id identifies the server session. Seeing the same id later means that this
  // very connection came back and was not replaced by a new one.
  auto pid = scalar(*pool, "SELECT pg_backend_pid()");
  for (bool failInside : {false, true}) {
    SCOPED_TRACE(failInside ? "after a failed statement" : "plain");
    {
      auto tx = pool->begin();
      ASSERT_TRUE(tx) << tx.error().message;
      (void)tx->exec("SET LOCAL statement_timeout = 12345");
      if (failInside) {
        // Leaves the transaction aborted, so the connection can be used again only after a real
        // ROLLBACK.
        ASSERT_FALSE(tx->exec("SELECT 1 / 0"));
      }
    }
    EXPECT_EQ(scalar(*pool, "SELECT pg_backend_pid()"), pid);
    // No transaction is left open on it: the SET LOCAL ended with the rollback.
    EXPECT_EQ(scalar(*pool, "SHOW statement_timeout"), "0");
  }
}

// Ending a transaction hands its connection back at once, not when the object goes out of
// scope: with a pool of one, the pool must serve a statement while the ended transaction is
// still alive (as a handler writes its log row right after the commit).
TEST_F(Database, EndingATransactionGivesItsConnectionBack) {
  setup("CREATE TABLE tx_ended (name TEXT NOT NULL UNIQUE)");
  struct Case {
    const char* name;
    bool failInside;  // a statement inside the transaction fails first
    bool commit;      // else rollback()
    bool endsOK;      // what commit() or rollback() returns
    const char* rowsAfter;
  };
  // Two rows look alike but end differently: after a failed statement commit() must report an
  // error, as the work is lost, while rollback() succeeds, as losing the work was what was asked.
  const Case cases[] = {
      {"commit", false, true, true, "1"},
      {"rollback", false, false, true, "0"},
      {"commit after a failed statement", true, true, false, "0"},
      {"rollback after a failed statement", true, false, true, "0"},
  };
  // The wait of two seconds turns a connection that was not handed back into an error below, not
  // into a test that hangs.
  auto pool = db::Pool::open(db_->url(), 1, std::chrono::milliseconds(2000));
  ASSERT_TRUE(pool) << pool.error().message;
  auto pid = scalar(**pool, "SELECT pg_backend_pid()");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = (*pool)->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->exec("INSERT INTO tx_ended (name) VALUES ($1)", c.name));
    if (c.failInside) {
      ASSERT_FALSE(tx->exec("SELECT 1 / 0"));
    }
    auto ended = c.commit ? tx->commit() : tx->rollback();
    // The check can also fail when ended holds a success, for example if a failed transaction
    // claims to be committed. There is no error to read then, hence the condition.
    EXPECT_EQ(ended.has_value(), c.endsOK) << (ended ? "" : ended.error().message);

    // The same connection, idle and outside any transaction, while tx is still in scope.
    EXPECT_EQ(scalar(**pool, "SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(scalar(**pool, "SELECT count(*) FROM tx_ended WHERE name = $1", c.name), c.rowsAfter);
    // The ended transaction runs nothing more, and ending it again changes nothing.
    auto late = tx->exec("INSERT INTO tx_ended (name) VALUES ($1)", std::string(c.name) + "!");
    EXPECT_FALSE(late);
    // Ending twice is not symmetric: a second commit is an error, since it commits nothing, while
    // a second rollback succeeds, so clean-up code may call it without checking.
    EXPECT_FALSE(tx->commit());
    EXPECT_TRUE(tx->rollback());
    // The late insert used the name with "!" added, so a row that slipped through outside the
    // transaction would be counted here.
    EXPECT_EQ(
        scalar(**pool, "SELECT count(*) FROM tx_ended WHERE name = $1", std::string(c.name) + "!"),
        "0");
  }
}

// A caller waits at most the pool's wait for a connection, then gets an error; a connection
// given back within the wait goes to the waiter.
TEST_F(Database, WaitForAConnectionIsBounded) {
  using std::chrono::milliseconds;
  constexpr milliseconds kWait{400};
  auto pool = db::Pool::open(db_->url(), 1, kWait);
  ASSERT_TRUE(pool) << pool.error().message;
  auto& p = **pool;
  struct Case {
    const char* name;
    std::function<std::string()> call;  // "" on success, else the error
  };
  // The three calls need a connection in different ways, but each must go through the same bounded
  // wait. Each reduces its result to a text, so a single loop can check them.
  const Case cases[] = {
      {"acquire",
       [&] {
         auto r = p.acquire();
         return r ? "" : r.error().message;
       }},
      {"begin",
       [&] {
         auto r = p.begin();
         return r ? "" : r.error().message;
       }},
      {"query",
       [&] {
         auto r = p.query("SELECT 1");
         return r ? "" : r.error().message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the pool's only connection, so the call below cannot get one. The lease ends with the
    // loop body, which frees the connection for the next case.
    auto held = p.acquire();
    ASSERT_TRUE(held) << held.error().message;
    auto start = std::chrono::steady_clock::now();
    auto err = c.call();
    auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_NE(err, "") << "the call got a connection that was in use";
    EXPECT_NE(err.find("no free database connection"), std::string::npos) << err;
    // The lower limit shows that the caller really waited the 400 ms and did not give up at once.
    // The upper one adds three seconds for slow machines.
    EXPECT_GE(waited, kWait);
    EXPECT_LT(waited, kWait + milliseconds(3000)) << "the wait was not bounded";
  }
  // Given back while a caller waits: the waiter gets it.
  auto held = p.acquire();
  ASSERT_TRUE(held) << held.error().message;
  // Gives the connection back after 100 ms, a quarter of the wait, so the query below is already
  // waiting in the normal case and still has time to succeed.
  std::thread giver([&] {
    std::this_thread::sleep_for(kWait / 4);
    held->giveBack();
  });
  auto r = p.queryRow("SELECT 1");
  // The thread uses held by reference, so it is joined before anything can leave the scope.
  giver.join();
  EXPECT_TRUE(r) << r.error().message;
}

TEST_F(Database, CommitOfAFailedTransactionIsAnError) {
  setup("CREATE TABLE tx_failed (name TEXT NOT NULL UNIQUE)");
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->exec("INSERT INTO tx_failed (name) VALUES ('kept?')"));
    // The same name again breaks the UNIQUE constraint and aborts the transaction, and the first
    // insert is lost with it.
    ASSERT_FALSE(tx->exec("INSERT INTO tx_failed (name) VALUES ('kept?')"));
    // PostgreSQL answers COMMIT of an aborted transaction with ROLLBACK and no error: the
    // caller must not be told that the work was committed.
    auto done = tx->commit();
    EXPECT_FALSE(done) << "commit reported success for a transaction that was rolled back";
  }
  EXPECT_EQ(scalar(*pool_, "SELECT count(*) FROM tx_failed"), "0");
}

TEST_F(Database, ParametersSurviveARoundTrip) {
  struct Case {
    const char* name;
    db::Param param;
    const char* type;  // the cast applied to $1
    std::optional<std::string> want;
  };
  // want is what the server sends back as text, with nullopt for NULL. A boolean comes back as "t"
  // or "f". An empty string and an empty optional are separate rows, because the first must arrive
  // as "" and the second as NULL.
  const Case cases[] = {
      {"null", db::toParam(std::nullopt), "text", std::nullopt},
      {"empty optional id", db::toParam(std::optional<std::int64_t>{}), "bigint", std::nullopt},
      {"optional id", db::toParam(std::optional<std::int64_t>{42}), "bigint", "42"},
      {"empty text is not null", db::toParam(""), "text", ""},
      {"true", db::toParam(true), "boolean", "t"},
      {"false", db::toParam(false), "boolean", "f"},
      {"int64 max", db::toParam(kMax), "bigint", "9223372036854775807"},
      {"int64 min", db::toParam(kMin), "bigint", "-9223372036854775808"},
      {"negative int", db::toParam(-7), "int", "-7"},
      {"double", db::toParam(1.5), "float8", "1.5"},
      {"quotes", db::toParam("it's \"quoted\""), "text", "it's \"quoted\""},
      {"backslashes", db::toParam(R"(C:\dir\n\\x\)"), "text", R"(C:\dir\n\\x\)"},
      {"Chinese", db::toParam(std::string("鲫 大肠杆菌（γ-变形菌纲）")), "text",
       "鲫 大肠杆菌（γ-变形菌纲）"},
      {"SQL-like text", db::toParam(std::string_view("'); DROP TABLE x; --")), "text",
       "'); DROP TABLE x; --"},
      {"control characters", db::toParam("a\nb\tc\r"), "text", "a\nb\tc\r"},
  };
  setup("CREATE TABLE params (name TEXT PRIMARY KEY, v TEXT)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast makes the server parse the parameter as that type and write it out again, so both
    // directions are tested. A type name cannot be a parameter, so it is joined into the SQL.
    auto rows = pool_->queryRow(std::string("SELECT $1::") + c.type, c.param);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->isNull(0, 0), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(rows->text(0, 0), *c.want);
    }
    if (std::string_view(c.type) != "text") continue;
    // Texts are also stored in a column and read back.
    auto stored = pool_->queryRow("INSERT INTO params (name, v) VALUES ($1, $2) RETURNING v",
                                  c.name, c.param);
    ASSERT_TRUE(stored) << stored.error().message;
    // optText yields JSON, a string or null. The empty text must therefore come back as "" and not
    // as null.
    EXPECT_EQ(stored->optText(0, 0), c.want ? nlohmann::json(*c.want) : nlohmann::json(nullptr));
  }
}

TEST_F(Database, TypedReadsOfExtremesAndNulls) {
  auto rows = pool_->queryRow("SELECT $1::bigint, $2::bigint, $3::bigint, $4::boolean, $5::boolean",
                              kMax, kMin, std::nullopt, true, false);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->int64(0, 0), kMax);
  EXPECT_EQ(rows->int64(0, 1), kMin);
  EXPECT_EQ(rows->optInt64(0, 1), std::optional<std::int64_t>(kMin));
  EXPECT_EQ(rows->optInt64(0, 2), std::nullopt);
  // int64 reads NULL as 0, just like a stored zero. Code that has to tell them apart needs
  // optInt64, which gave nullopt for the same field above.
  EXPECT_EQ(rows->int64(0, 2), 0);
  EXPECT_TRUE(rows->boolean(0, 3));
  EXPECT_FALSE(rows->boolean(0, 4));
}

TEST_F(Database, TextArrayLiteralRoundTripsThroughUnnest) {
  // An empty list and a list holding one empty string must stay different. The third list collects
  // what has a meaning in an array literal: quotes, backslashes, commas, braces, outer spaces and
  // the word NULL.
  const std::vector<std::vector<std::string>> cases{
      {},
      {""},
      {"plain", "it's", "say \"hi\"", R"(back\slash)", R"(\\)", R"(\")", "a,b", "{braces}", "}{",
       "NULL", "null", " spaced ", "", "鲫", "line\nbreak", "tab\there"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    const auto& values = cases[n];
    // WITH ORDINALITY numbers the elements in array order. Sorting by that number allows a
    // comparison by position, since SQL promises no order without ORDER BY.
    auto rows = pool_->query(
        "SELECT u IS NULL, u FROM unnest($1::text[]) WITH ORDINALITY AS t(u, ord) ORDER BY ord",
        db::arrayLiteral(values));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), static_cast<int>(values.size()));
    for (int i = 0; i < rows->size(); ++i) {
      // In an array literal a bare NULL means a null element, so the text "NULL" has to be quoted
      // to remain text.
      EXPECT_FALSE(rows->boolean(i, 0)) << "element " << i << " became NULL";
      EXPECT_EQ(rows->text(i, 1), values[static_cast<std::size_t>(i)]) << "element " << i;
    }
  }
  // An element with a comma is one element for = ANY as well.
  auto any = pool_->queryRow("SELECT 'a,b' = ANY($1::text[]), 'a' = ANY($1::text[])",
                             db::arrayLiteral(std::vector<std::string>{"a,b"}));
  ASSERT_TRUE(any) << any.error().message;
  // If the comma split the element, the array would hold "a" and "b", and both answers would be
  // reversed.
  EXPECT_TRUE(any->boolean(0, 0));
  EXPECT_FALSE(any->boolean(0, 1));
}

TEST_F(Database, IdArrayLiteralsRoundTripThroughUnnest) {
  // The extremes are included because an id that passed through a narrower or floating-point type
  // would come back changed.
  const std::vector<std::int64_t> ids{kMin, -1, 0, 1, kMax};
  auto rows =
      pool_->query("SELECT u FROM unnest($1::bigint[]) WITH ORDINALITY AS t(u, ord) ORDER BY ord",
                   db::arrayLiteral(ids));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), static_cast<int>(ids.size()));
  for (int i = 0; i < rows->size(); ++i)
    EXPECT_EQ(rows->int64(i, 0), ids[static_cast<std::size_t>(i)]);

  auto empty = pool_->query("SELECT u FROM unnest($1::bigint[]) AS u",
                            db::arrayLiteral(std::vector<std::int64_t>{}));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // Null elements must keep their places between the numbers: four go in and four come out, with
  // NULL at the first and third position.
  const std::vector<std::optional<std::int64_t>> optional{std::nullopt, 7, std::nullopt, kMax};
  auto opt =
      pool_->query("SELECT u FROM unnest($1::bigint[]) WITH ORDINALITY AS t(u, ord) ORDER BY ord",
                   db::arrayLiteral(optional));
  ASSERT_TRUE(opt) << opt.error().message;
  ASSERT_EQ(opt->size(), static_cast<int>(optional.size()));
  for (int i = 0; i < opt->size(); ++i) {
    EXPECT_EQ(opt->optInt64(i, 0), optional[static_cast<std::size_t>(i)]) << "element " << i;
  }
}

TEST_F(Database, TimestampsReadAsLocalRFC3339) {
  // The wanted texts below contain the local offset, so the process has to run in this zone.
  // ASSERT_STREQ also copes with an unset TZ, for which getenv returns null.
  ASSERT_STREQ(std::getenv("TZ"), "Asia/Shanghai") << "the suite runs with TZ=Asia/Shanghai";
  struct Case {
    const char* stored;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped: ".1000" becomes ".1" and ".000" disappears. The
  // row at -04:30 is 00:30 UTC on the next day and so 08:30 on New Year's Day locally. In the 1969
  // row the instant lies half a second before the epoch, where rounding toward zero would give
  // 08:00:00 instead of 07:59:59.5.
  const Case cases[] = {
      {"2024-03-05 00:30:00.25Z", "2024-03-05T08:30:00.25+08:00"},
      {"2024-03-05 08:30:00+08", "2024-03-05T08:30:00+08:00"},
      {"2024-03-05 08:30:00.123456+08", "2024-03-05T08:30:00.123456+08:00"},
      {"2024-03-05 08:30:00.1000+08", "2024-03-05T08:30:00.1+08:00"},
      {"2024-03-05 08:30:00.000001+08", "2024-03-05T08:30:00.000001+08:00"},
      {"2024-03-05 08:30:00.000+08", "2024-03-05T08:30:00+08:00"},
      {"2023-12-31 20:00:00-04:30", "2024-01-01T08:30:00+08:00"},
      {"2024-02-28 16:00:00Z", "2024-02-29T00:00:00+08:00"},
      // Daylight saving time was kept in China in the summer of 1988.
      {"1988-06-01 00:00:00+08", "1988-06-01T01:00:00+09:00"},
      {"1969-12-31 23:59:59.5Z", "1970-01-01T07:59:59.5+08:00"},
      {"1960-01-01 00:00:00.75+08", "1960-01-01T00:00:00.75+08:00"},
  };
  // The same instants whatever zone the database session writes them in.
  for (const char* zone : {"Asia/Shanghai", "UTC", "Asia/Kolkata", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    // SET LOCAL lasts until the transaction ends, so the shared connection goes back to the pool
    // with its old zone.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    // SET accepts no parameters, so the zone is joined into the text. It comes from the fixed list
    // above.
    ASSERT_TRUE(tx->exec(std::string("SET LOCAL TIME ZONE '") + zone + "'"));
    for (const auto& c : cases) {
      // The second column is the server's own text for the instant, used in the failure message to
      // show the form that had to be parsed.
      auto rows = tx->queryRow("SELECT $1::timestamptz, $1::timestamptz::text", c.stored);
      ASSERT_TRUE(rows) << rows.error().message;
      EXPECT_EQ(rows->timestamp(0, 0), nlohmann::json(c.want))
          << c.stored << " written by the database as " << rows->text(0, 1);
    }
  }
  auto null = pool_->queryRow("SELECT NULL::timestamptz");
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_TRUE(null->timestamp(0, 0).is_null());
}

TEST_F(Database, TimestampAtOffsetZeroEndsWithZ) {
  // This test alone runs in UTC; the zone is restored before any other test.
  struct ZoneGuard {
    // Member initializers run before the constructor body, so the old zone is stored before TZ is
    // changed.
    std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
    ZoneGuard() {
      ::setenv("TZ", "UTC", 1);
      ::tzset();
    }
    // Runs even when an assertion returns from the test early. tzset makes the C library read TZ
    // again, as it may keep using the zone it read before.
    ~ZoneGuard() {
      ::setenv("TZ", old.c_str(), 1);
      ::tzset();
    }
  } guard;
  auto rows = pool_->queryRow("SELECT '2024-03-05 08:30:00.5+08'::timestamptz");
  ASSERT_TRUE(rows) << rows.error().message;
  // 08:30 at +08 is 00:30 UTC. A zero offset must be written "Z" and not "+00:00".
  EXPECT_EQ(rows->timestamp(0, 0), nlohmann::json("2024-03-05T00:30:00.5Z"));
}

TEST_F(Database, ManyThreadsShareASmallPool) {
  constexpr int kThreads = 32;
  constexpr int kQueries = 20;
  constexpr int kSize = 4;
  // A database of its own, so that counting the sessions connected to it counts this pool's
  // connections and not those of the suite.
  testsupport::TestDatabase own("db");
  auto pool = openPool(own.url(), kSize);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->exec("CREATE TABLE hits (thread INT, n INT)"));

  std::atomic<int> ok{0};
  std::atomic<int> wrong{0};
  std::atomic<long> mostConnections{0};
  // One slot per thread, sized before the threads start, so each thread writes its own element and
  // no lock is needed.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference, which holds because the threads are joined below, before those
    // variables go away.
    threads.emplace_back([&, t] {
      for (int q = 0; q < kQueries; ++q) {
        // True for q = 4, 9, 14 and 19, so each thread makes four inserts and sixteen queries.
        if (q % 5 == 4) {
          // Some work goes through a transaction on one leased connection.
          auto tx = pool->begin();
          if (!tx) {
            // Errors are kept as text and checked after the join. Leaving the loop body destroys
            // any open transaction, so its connection is not lost to the other threads.
            errors[t] = tx.error().message;
            continue;
          }
          auto ins = tx->exec("INSERT INTO hits VALUES ($1, $2)", t, q);
          if (!ins) {
            errors[t] = ins.error().message;
            continue;
          }
          auto done = tx->commit();
          if (!done) {
            errors[t] = done.error().message;
            continue;
          }
          ++ok;
          continue;
        }
        auto r = pool->queryRow(
            "SELECT $1::bigint * 2, (SELECT count(*) FROM pg_stat_activity "
            "WHERE datname = current_database() AND backend_type = 'client backend')",
            t * 1000 + q);
        if (!r) {
          errors[t] = r.error().message;
          continue;
        }
        // The number sent is different for every query, so an answer meant for another thread is
        // noticed. Thread 3 at q = 2 sends 3002 and must read 6004.
        if (r->int64(0, 0) != 2 * (t * 1000 + q)) ++wrong;
        long seen = r->int64(0, 1);
        long prev = mostConnections.load();
        // Raises the shared maximum without a lock. When another thread gets in between, the
        // exchange fails and reloads prev, and the loop ends once the stored value is at least
        // seen.
        while (seen > prev && !mostConnections.compare_exchange_weak(prev, seen)) {
        }
        ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(ok.load(), kThreads * kQueries);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(mostConnections.load(), kSize);
  // 32 threads times 20 steps are 640, and one step in five inserts, which makes 128 rows.
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM hits"), std::to_string(kThreads * kQueries / 5));
}

TEST_F(Database, IdleConnectionsEndedByTheServerAreReplaced) {
  // The sessions are ended by database name, so a separate database keeps the suite's shared pool
  // out of it.
  testsupport::TestDatabase own("db");
  auto pool = openPool(own.url(), 3);
  ASSERT_NE(pool, nullptr);
  // Three idle connections in the pool.
  {
    // Holding three leases at once forces the pool to open three connections. They go back
    // together at the end of the block and then lie idle.
    std::vector<db::Lease> leases;
    leases.reserve(3);
    for (int i = 0; i < 3; ++i) {
      auto l = pool->acquire();
      ASSERT_TRUE(l) << l.error().message;
      ASSERT_TRUE(l->query("SELECT 1"));
      leases.push_back(std::move(*l));
    }
  }
  testsupport::adminExec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + own.name() +
      "'");
  // Wait until the ended sessions are gone from the server.
  auto admin = openPool(testsupport::pgAdminURL(), 1);
  ASSERT_NE(admin, nullptr);
  std::string left;
  // pg_terminate_backend only sends a signal, so the sessions may outlive the call. This looks up
  // to 200 times, 50 ms apart, for about ten seconds.
  for (int i = 0; i < 200; ++i) {
    left = scalar(*admin, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", own.name());
    if (left == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(left, "0") << "the sessions were not ended";
  // Five queries, more than the three ended connections. Each must succeed the first time, so the
  // pool has to deal with a dead connection itself and not pass the error on.
  for (int i = 0; i < 5; ++i) {
    auto r = pool->queryRow("SELECT 1");
    EXPECT_TRUE(r) << "query " << i
                   << " after the server ended the connections: " << r.error().message;
  }
  auto tx = pool->begin();
  EXPECT_TRUE(tx) << (tx ? "" : tx.error().message);
}

// A hold waits for the leased connections to come back, keeps every other caller waiting,
// longer than the pool's own wait, until it ends, and closes the pool's sessions.
TEST_F(Database, HoldKeepsOthersOffUntilItEnds) {
  using std::chrono::milliseconds;
  constexpr milliseconds kWait{300};
  testsupport::TestDatabase own("db");
  auto opened = db::Pool::open(own.url(), 2, kWait);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& pool = **opened;
  // Connects through the administration URL, so its session is not counted among those of the
  // database under test.
  auto admin = openPool(testsupport::pgAdminURL(), 1);
  ASSERT_NE(admin, nullptr);
  auto sessions = [&] {
    return scalar(*admin, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", own.name());
  };

  auto leased = pool.acquire();
  ASSERT_TRUE(leased) << leased.error().message;
  ASSERT_TRUE(leased->query("SELECT 1"));
  std::atomic<bool> held{false};
  // Optional, so that the holder thread can fill it and the test can end the hold with reset() at
  // a moment of its choosing.
  std::optional<db::Result<db::Hold>> hold;
  std::thread holder([&] {
    hold.emplace(pool.hold(milliseconds(10000)));
    // Set only after hold() has returned, so the flag stays false for as long as the hold is
    // waiting for the lease.
    held = true;
  });
  std::this_thread::sleep_for(kWait);
  // Not a fatal check: returning from here would destroy a thread that has not been joined, which
  // ends the whole program.
  EXPECT_FALSE(held) << "the hold began while a connection was leased";
  leased->giveBack();
  holder.join();
  ASSERT_TRUE(*hold) << hold->error().message;
  auto& h = **hold;
  EXPECT_EQ(scalar(h, "SELECT 7"), "7");
  // The pool's sessions end; only the hold's is left.
  std::string left;
  // Closed sessions take a moment to vanish from the server's list, so this asks up to 100 times,
  // 20 ms apart.
  for (int i = 0; i < 100 && (left = sessions()) != "1"; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(left, "1");

  std::atomic<bool> answered{false};
  std::string waiterGot;
  std::thread waiter([&] {
    waiterGot = scalar(pool, "SELECT 'after'");
    answered = true;
  });
  // 900 ms is three times the pool's own wait. A caller bound by that wait would have come back
  // with an error after 300 ms and set answered.
  std::this_thread::sleep_for(kWait * 3);
  EXPECT_FALSE(answered) << "a caller got a connection during the hold: " << waiterGot;
  hold.reset();
  // The join comes before waiterGot is read, so the thread has finished writing it.
  waiter.join();
  EXPECT_EQ(waiterGot, "after");
}

// A lease that is not given back delays the hold by the drain at most; the holder can then
// end its session, and the lease's caller gets an error, not a wrong answer.
TEST_F(Database, HoldDrainIsBounded) {
  using std::chrono::milliseconds;
  testsupport::TestDatabase own("db");
  auto pool = openPool(own.url(), 2);
  ASSERT_NE(pool, nullptr);
  auto leased = pool->acquire();
  ASSERT_TRUE(leased) << leased.error().message;
  ASSERT_TRUE(leased->query("SELECT 1"));
  auto start = std::chrono::steady_clock::now();
  {
    auto hold = pool->hold(milliseconds(300));
    auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    // The hold succeeds even though the lease is still out: when the drain time is over it begins
    // anyway.
    ASSERT_TRUE(hold) << hold.error().message;
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, milliseconds(3300));
    // Excluding its own process id keeps the hold's session alive while it ends the others in this
    // database, the leased one among them.
    EXPECT_TRUE(
        hold->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  }
  EXPECT_FALSE(leased->query("SELECT 1")) << "the ended session still answered";
  leased->giveBack();
  // The dead connection has been given back, but it must not reach a later caller. Three queries
  // are more than the pool's two places.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scalar(*pool, "SELECT 1"), "1") << "query " << i;
}

// Uses no fixture, as nothing here needs the shared database. The error must come from open itself
// and not from the first query, and its message has to say what could not be reached.
TEST(PoolOpen, UnreachableServerOrDatabaseIsAnError) {
  struct Case {
    const char* name;
    std::string url;
    const char* mentions;
  };
  const Case cases[] = {
      {"unknown database", testsupport::urlFor("no_such_database_here"), "does not exist"},
      {"nothing listening", "postgres://postgres@127.0.0.1:1/postgres?sslmode=disable",
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = db::Pool::open(c.url, 2);
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().message.find(c.mentions), std::string::npos) << pool.error().message;
    EXPECT_FALSE(pool.error().noRows);
  }
}

TEST_F(Database, ClosedPoolRefusesWork) {
  // A pool of its own, since closing the shared one would break the tests that run after this.
  auto pool = openPool(db_->url(), 2);
  ASSERT_NE(pool, nullptr);
  pool->close();
  auto r = pool->query("SELECT 1");
  ASSERT_FALSE(r);
  // A closed pool must not look like a missing row, or callers would treat a shutdown as an empty
  // answer.
  EXPECT_FALSE(db::notFound(r.error()));
  EXPECT_FALSE(pool->begin());
}

}  // namespace
