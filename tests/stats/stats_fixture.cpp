/*
 * Fills the test database with labs, accounts, orders, compensations and stocktakes by plain SQL,
 * and builds the CSV text, query strings and dates that the suites compare with the server's
 * answers. A global test environment first moves the database to UTC, before a test makes rows.
 * Every insert goes through the pool of the shared stack. The ids returned by the lab and
 * applicant makers feed the order and stocktake makers, so those rows must be made first.
 */
#include "stats_fixture.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <stdexcept>

#include "support/services.h"

namespace statstest {

using invtest::mustExec;
using invtest::number;
using invtest::unique;

void databaseInUTC() {
  // The flag is set only after the last check, so a call that threw starts over the next time.
  static bool done = false;
  if (done) return;
  auto& s = Stack::get();
  auto name = invtest::scalar(s.pool(), "SELECT current_database()");
  // A session of its own changes the default and ends every other one; the stack's pool
  // replaces its dead connections with new ones that start in UTC.
  auto side = db::Pool::open(testsupport::urlFor(name), 1);
  if (!side) throw std::runtime_error("side pool: " + side.error().message);
  auto alter = (*side)->exec(
      "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET timezone = ''UTC''', "
      "current_database()); END $$");
  if (!alter) throw std::runtime_error("ALTER DATABASE: " + alter.error().message);
  // Leaving out pg_backend_pid() keeps this statement from ending its own session. The second
  // argument makes each call wait up to 10,000 ms for the backend to be gone.
  auto ended = (*side)->exec(
      "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  if (!ended) throw std::runtime_error("terminate: " + ended.error().message);
  // A session of the stack now starts in UTC (its zone before the server sets its own).
  auto zone =
      invtest::scalar(s.pool(), "SELECT reset_val FROM pg_settings WHERE name = 'TimeZone'");
  if (zone != "UTC") throw std::runtime_error("the database's zone: " + zone);
  done = true;
}

namespace {

class UTCDatabase : public testing::Environment {
 public:
  void SetUp() override { databaseInUTC(); }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// the environment and deletes it.
[[maybe_unused]] testing::Environment* const kUTC =
    testing::AddGlobalTestEnvironment(new UTCDatabase);

}  // namespace

std::int64_t newLab() {
  return number(Stack::get().pool(), "INSERT INTO lab (name, code) VALUES ($1, $2) RETURNING id",
                unique("统计室"), unique("ST-"));
}

std::int64_t makeApplicant(const std::string& displayName, const std::string& className,
                           std::int64_t lab) {
  return number(Stack::get().pool(),
                "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id, "
                "class_name) VALUES ($1, 'x', $2, 'student', $3, $4) RETURNING id",
                unique("applicant"), displayName, lab, className);
}

std::int64_t makeOrder(const Order& o) {
  auto& pool = Stack::get().pool();
  // The casts read a literal with an offset as the same instant in any session zone: "2024-05-07
  // 10:00+08" is 02:00 UTC. Without an offset the session's zone would decide.
  auto id = number(pool,
                   "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, "
                   "borrow_time, expect_return_time, status) VALUES ($1, $2, $3, $4, "
                   "$5::timestamptz, $6::timestamptz, $7) RETURNING id",
                   o.orderNo.empty() ? unique("SO") : o.orderNo, o.applicant, o.lab, o.purpose,
                   o.borrowTime, o.expectReturn, o.status);
  if (!o.items.empty()) {
    mustExec(pool,
             "INSERT INTO borrow_order_item (order_id, item_id) SELECT $1, unnest($2::bigint[])",
             id, db::arrayLiteral(o.items));
  }
  return id;
}

void makeCompensation(std::int64_t order, std::int64_t item, std::int64_t user,
                      const std::string& status) {
  mustExec(Stack::get().pool(),
           "INSERT INTO compensation (order_id, item_id, user_id, amount, reason, status) "
           "VALUES ($1, $2, $3, 10, '损坏', $4)",
           order, item, user, status);
}

void makeStocktake(std::int64_t lab, const std::string& createdAt,
                   const std::vector<std::pair<std::int64_t, bool>>& rows) {
  auto& pool = Stack::get().pool();
  auto id = number(pool,
                   "INSERT INTO stocktake (lab_id, title, created_at) VALUES ($1, '盘点', "
                   "$2::timestamptz) RETURNING id",
                   lab, createdAt);
  // One flag sets both the diff column and the actual status, so the two agree: true gives 'lost'
  // against the expected 'in_stock', false gives 'in_stock' on both sides.
  for (auto [item, diff] : rows) {
    mustExec(pool,
             "INSERT INTO stocktake_item (stocktake_id, item_id, expected_status, actual_status, "
             "diff) VALUES ($1, $2, 'in_stock', CASE WHEN $3 THEN 'lost' ELSE 'in_stock' END, $3)",
             id, item, diff);
  }
}

Response asAdminOf(std::int64_t lab, const std::string& target) {
  return Stack::get().call(invtest::kAdmin, "GET", target, {}, {{"X-Lab-Id", std::to_string(lab)}});
}

std::string csvField(std::string_view field) {
  // Only leading blanks force quotes, the ideographic space U+3000 among them; a trailing blank
  // does not. The text \. is quoted only when it is the whole field, and an empty field stays
  // empty.
  bool leadingSpace = !field.empty() && (field.front() == ' ' || field.front() == '\t' ||
                                         field.starts_with("\u3000"));
  if (!leadingSpace && field != "\\." && field.find_first_of(",\"\r\n") == std::string::npos) {
    return std::string(field);
  }
  std::string out = "\"";
  for (char ch : field) {
    out += ch;
    // A quote inside the field is doubled, so a field of one quote becomes four.
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

std::string csvFile(const std::vector<std::vector<std::string>>& records) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& record : records) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out += ',';
      out += csvField(record[i]);
    }
    out += '\n';
  }
  return out;
}

std::string enc(std::string_view text) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values. 昆 becomes
  // %E6%98%86, and a space %20 rather than a plus sign.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) != 0) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string localDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Uses the zone of the test process. A caller that compares with a server's answer has to allow
  // for midnight passing between the two.
  localtime_r(&now, &tm);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace statstest
