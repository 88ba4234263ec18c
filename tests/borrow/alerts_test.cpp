/*
 * Tests of the compensation and alert endpoints and of the pass that marks late borrow orders
 * overdue, run against one shared Stack with its database, Redis and HTTP calls. The helpers
 * insert orders, compensations and alerts straight into the tables; the tests then send requests
 * or trigger a pass, and check both the answers and the rows. Since the tables are shared, checks
 * look up ids the test created itself. The list tests depend on insertion order, because the
 * expected lists run from the newest id to the oldest. The sweep tests use servers of their own
 * and pass in the time, so intervals are covered without waiting.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "config/config.h"
#include "inventory_stack.h"

namespace invtest {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

// An order made directly in the database, with its items' codes.
struct Placed {
  // Stays 0 when the order could not be inserted; items and codes are then empty too.
  std::int64_t id = 0;
  std::string no;
  // Parallel to codes: items[i] is the row id of the item whose code is codes[i]. The handed-out
  // lines come first, then the reserved ones.
  std::vector<std::int64_t> items;
  std::vector<std::string> codes;
};

// An order in status, expected back at now() + due (an SQL interval, "-1 day" for late), with
// out lines handed out (their items "borrowed") and reserved lines not yet (items "reserved").
Placed place(const std::string& status, const std::string& due, int out, int reserved = 0,
             std::string_view applicant = kTeacher, std::int64_t lab = 0) {
  auto& s = Stack::get();
  // A lab of 0 means the first lab, so only orders of the other lab have to name one.
  if (lab == 0) lab = s.lab1();
  Placed p;
  p.no = unique("BA");
  // The loan begins 30 days back so that a due time such as "-1 day" still lies after it. The due
  // text reaches the database as a parameter and is cast to an interval there.
  auto order = s.pool().queryRow(
      "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time, "
      "expect_return_time, status) VALUES ($1, $2, $3, '观察', now() - interval '30 days', "
      "now() + $4::interval, $5) RETURNING id",
      p.no, s.userID(applicant), lab, due, status);
  // EXPECT and a plain return, because the ASSERT macros do not compile in a function that returns
  // a value. The test goes on with id 0 and fails at its later checks.
  EXPECT_TRUE(order) << (order ? "" : order.error().message);
  if (!order) return p;
  p.id = order->int64(0, 0);
  auto spec = makeSpecimen(lab, unique("逾期"));
  for (int i = 0; i < out + reserved; ++i) {
    // With out = 1 and reserved = 1, item 0 is "borrowed" and has a lend_confirmed_at, while item
    // 1 is "reserved" and its lend_confirmed_at stays NULL.
    bool handedOut = i < out;
    p.codes.push_back(unique("ALR"));
    p.items.push_back(makeItem(spec, p.codes.back(), handedOut ? "borrowed" : "reserved"));
    mustExec(s.pool(),
             "INSERT INTO borrow_order_item (order_id, item_id, lend_confirmed_at) "
             "VALUES ($1, $2, CASE WHEN $3 THEN now() END)",
             p.id, p.items.back(), handedOut);
  }
  return p;
}

std::string orderStatus(std::int64_t order) {
  return scalar(Stack::get().pool(), "SELECT status FROM borrow_order WHERE id = $1", order);
}

// The order's overdue alerts, oldest first, their messages separated by ";".
std::string alertsOf(std::int64_t order) {
  // string_agg over no rows gives NULL, so COALESCE turns "no alerts" into an empty string that
  // tests can compare with. A second alert would appear after a ";", so equality with one message
  // also proves there is just one.
  return scalar(Stack::get().pool(),
                "SELECT COALESCE(string_agg(message, ';' ORDER BY id), '') FROM alert_record "
                "WHERE alert_type = 'overdue' AND ref_type = 'borrow_order' AND ref_id = $1",
                order);
}

// Files an alert directly, without a pass. A ref of nullopt leaves ref_id NULL, for an alert tied
// to no row. Returns 0 if the insert fails.
std::int64_t makeAlert(const std::string& type, const std::string& refType,
                       std::optional<std::int64_t> ref, const std::string& message) {
  auto r = Stack::get().pool().queryRow(
      "INSERT INTO alert_record (alert_type, ref_type, ref_id, message) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      type, refType, ref, message);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : 0;
}

// The compensation is tied to the order's first item, so the order must have been placed with at
// least one line. The owner is given apart from the order's applicant, which lets a test charge
// someone for another person's order.
std::int64_t makeCompensation(const Placed& order, std::string_view owner,
                              const std::string& amount, const std::string& status,
                              const std::string& remark) {
  auto& s = Stack::get();
  auto r = s.pool().queryRow(
      "INSERT INTO compensation (order_id, item_id, user_id, amount, reason, status, remark) "
      "VALUES ($1, $2, $3, $4, 'damaged', $5, $6) RETURNING id",
      order.id, order.items[0], s.userID(owner), amount, status, remark);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : 0;
}

// The ids of a list answer that are among mine, in the answer's order.
std::vector<std::int64_t> idsAmong(const Response& r, const std::set<std::int64_t>& mine) {
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::int64_t> out;
  // Filtering keeps the answer's own order, so comparing the result with a list checks sorting as
  // well as visibility. Rows left by other tests are dropped here.
  for (const auto& it : itemsOf(r)) {
    auto id = it["id"].get<std::int64_t>();
    if (mine.contains(id)) out.push_back(id);
  }
  return out;
}

// A timestamp as answers write it: RFC 3339 in the test zone's local time.
bool isAnswerTime(const web::JSON& v) {
  // Static, so the pattern is compiled once. regex_match has to cover the whole string:
  // "2024-01-02T03:04:05.6+08:00" passes, while the same time ending in "Z" does not. The fraction
  // may be missing.
  static const std::regex kLocal(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+08:00)");
  return v.is_string() && std::regex_match(v.get<std::string>(), kLocal);
}

// A setting changed for one test and put back after it.
class Setting {
 public:
  Setting(std::string key, const std::string& value) : key_(std::move(key)) {
    auto& pool = Stack::get().pool();
    // Read before the new value is written; otherwise the destructor would put back the test's own
    // value.
    old_ = scalar(pool, "SELECT value FROM sys_config WHERE key = $1", key_);
    set(value);
  }
  ~Setting() {
    // scalar answers "<null>" when there is no stored value. The row is then deleted, so the key
    // ends up absent again and not set to that text.
    if (old_ == "<null>") {
      EXPECT_TRUE(Stack::get().pool().exec("DELETE FROM sys_config WHERE key = $1", key_));
    } else {
      set(old_);
    }
  }
  void set(const std::string& value) {
    // An upsert, since the key may or may not have a row yet; the constructor and the destructor
    // both rely on this.
    EXPECT_TRUE(
        Stack::get().pool().exec("INSERT INTO sys_config (key, value) VALUES ($1, $2) "
                                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                 key_, value));
  }

 private:
  std::string key_, old_;
};

// A server of its own, so that no earlier pass of another test decides when the next is due.
std::unique_ptr<httpserver::Server> freshServer() {
  auto& s = Stack::get();
  // Shares the Stack's pool and Redis, so it works on the same rows that the helpers insert.
  return httpserver::New(config::Config{}, s.pool(), s.redis());
}

TEST(CompensationListTest, ReadersSeeTheirLabAndOwnersOnlyTheirOwn) {
  auto& s = Stack::get();
  auto mine = place("returned", "-1 day", 1, 0, kStudent);
  auto classmate = place("returned", "-1 day", 1, 0, kOtherStudent);
  auto teachers = place("returned", "-1 day", 1, 0, kTeacher);
  auto far = place("returned", "-1 day", 1, 0, kOtherTeacher, s.lab2());
  auto c1 = makeCompensation(mine, kStudent, "12.50", "pending", "摔坏了触角");
  auto c2 = makeCompensation(classmate, kOtherStudent, "3", "paid", "");
  auto c3 = makeCompensation(teachers, kTeacher, "0", "waived", "");
  auto c4 = makeCompensation(far, kOtherTeacher, "7.25", "pending", "");
  // Owed by the student on an order of the other lab: outside the student's lab.
  auto c5 = makeCompensation(far, kStudent, "1", "pending", "");
  // Ids rise in creation order, so newest first means c5 down to c1.
  std::set<std::int64_t> all{c1, c2, c3, c4, c5};

  struct Case {
    const char* name;
    std::string_view user;
    std::string query;
    std::int64_t lab;  // X-Lab-Id, 0 for none
    std::vector<std::int64_t> want;
  };
  // The lab is that of the order, not of the person who owes: c5 is the student's debt, yet it
  // shows up for the other lab's administrator and not for the student. The super administrator
  // sees both labs until the header narrows the list to one. Spaces around the status filter are
  // ignored.
  const Case cases[] = {
      {"lab administrator", kLabAdmin, "", 0, {c3, c2, c1}},
      {"lab administrator, paid", kLabAdmin, "?status=%20paid%20", 0, {c2}},
      {"lab administrator, pending", kLabAdmin, "?status=pending", 0, {c1}},
      {"other lab's administrator", kOtherAdmin, "", 0, {c5, c4}},
      {"student", kStudent, "", 0, {c1}},
      {"student, paid", kStudent, "?status=paid", 0, {}},
      {"other student", kOtherStudent, "", 0, {c2}},
      {"teacher", kTeacher, "", 0, {c3}},
      {"teacher owing nothing", kTeacher2, "", 0, {}},
      {"teacher of the other lab", kOtherTeacher, "", 0, {c4}},
      {"super administrator", kAdmin, "", 0, {c5, c4, c3, c2, c1}},
      {"super administrator naming a lab", kAdmin, "", s.lab2(), {c5, c4}},
      {"lab administrator without a lab", kLabless, "", 0, {}},
  };
  for (const auto& tc : cases) {
    std::map<std::string, std::string> headers;
    if (tc.lab != 0) headers["X-Lab-Id"] = std::to_string(tc.lab);
    auto r = s.call(tc.user, "GET", "/compensations" + tc.query, "", headers);
    EXPECT_EQ(idsAmong(r, all), tc.want) << tc.name;
  }

  auto r = s.call(kStudent, "GET", "/compensations");
  ASSERT_EQ(r.status, 200) << r.body;
  // The first row is c1 because c5, though newer and owed by the same student, is left out of the
  // student's list. The ASSERT below stops the test if another row comes first.
  auto row = itemsOf(r)[0];
  ASSERT_EQ(row["id"], c1);
  EXPECT_TRUE(isAnswerTime(row["created_at"])) << row;
  // The time of creation is not known to the test, so only its form is checked; the field is then
  // removed to allow comparing the rest as a whole.
  row.erase("created_at");
  // The amount must be a JSON number, not text such as "12.50". 12.5 is exact in binary, so plain
  // equality is enough.
  ASSERT_TRUE(row["amount"].is_number()) << row;
  EXPECT_EQ(row["amount"].get<double>(), 12.5);
  row.erase("amount");
  // Comparing whole objects also fails on a field that is extra or missing, not just on a wrong
  // value.
  EXPECT_EQ(
      row, (web::JSON{{"id", c1},
                      {"order_id", mine.id},
                      {"order_no", mine.no},
                      {"code", mine.codes[0]},
                      {"specimen_name", scalar(s.pool(),
                                               "SELECT s.name FROM specimen s JOIN "
                                               "specimen_item i ON i.specimen_id = s.id "
                                               "WHERE i.id = $1",
                                               mine.items[0])},
                      {"person", scalar(s.pool(), "SELECT display_name FROM sys_user WHERE id = $1",
                                        s.userID(kStudent))},
                      {"reason", "damaged"},
                      {"status", "pending"},
                      {"remark", "摔坏了触角"}}));
}

TEST(CompensationResolveTest, SetsStatusAmountAndRemarkWithinTheLab) {
  auto& s = Stack::get();
  auto order = place("returned", "-1 day", 1);
  auto c = makeCompensation(order, kTeacher, "30", "pending", "原备注");
  // Reads the row as "status|amount|remark". concat_ws skips NULLs but keeps empty strings, so an
  // empty remark still leaves its trailing "|".
  auto state = [&] {
    return scalar(s.pool(),
                  "SELECT concat_ws('|', status, amount, remark) FROM compensation WHERE id = $1",
                  c);
  };
  auto path = [](std::int64_t id) { return fmt::format("/compensations/{}/resolve", id); };
  struct Case {
    const char* name;
    std::string_view user;
    std::int64_t id;
    std::string body;
    int status;
    std::string error;
  };
  // Each of these requests must be refused and leave the row as it was. A missing or unknown
  // status and an amount of the wrong type share one message, while a number out of range has its
  // own. An unknown id and a row of another lab get the same answer, so the reply does not tell
  // them apart. Roles that may not resolve at all get 403.
  const Case cases[] = {
      {"no body", kLabAdmin, c, "", 400, "请选择处理结果"},
      {"no status", kLabAdmin, c, R"({"amount":1})", 400, "请选择处理结果"},
      {"unknown status", kLabAdmin, c, R"({"status":"done"})", 400, "请选择处理结果"},
      {"status in another case", kLabAdmin, c, R"({"status":"PAID"})", 400, "请选择处理结果"},
      {"status with spaces", kLabAdmin, c, R"({"status":" paid"})", 400, "请选择处理结果"},
      {"amount as text", kLabAdmin, c, R"({"status":"paid","amount":"5"})", 400, "请选择处理结果"},
      {"negative amount", kLabAdmin, c, R"({"status":"paid","amount":-1})", 400, "赔偿金额不正确"},
      {"amount too large", kLabAdmin, c, R"({"status":"paid","amount":1e10})", 400,
       "赔偿金额不正确"},
      {"amount far too large", kLabAdmin, c, R"({"status":"paid","amount":1e300})", 400,
       "赔偿金额不正确"},
      {"unknown id", kLabAdmin, 987654321, R"({"status":"paid"})", 400, "保存赔偿结果失败"},
      {"other lab's administrator", kOtherAdmin, c, R"({"status":"paid"})", 400,
       "保存赔偿结果失败"},
      {"lab administrator without a lab", kLabless, c, R"({"status":"paid"})", 400,
       "保存赔偿结果失败"},
      {"super administrator naming another lab", kAdmin, c, R"({"status":"paid"})", 400,
       "保存赔偿结果失败"},
      {"teacher", kTeacher, c, R"({"status":"paid"})", 403, "没有权限"},
      {"student", kStudent, c, R"({"status":"paid"})", 403, "没有权限"},
  };
  for (const auto& tc : cases) {
    std::map<std::string, std::string> headers;
    // Without this header the super administrator is not bound to a lab and would succeed, as the
    // last step further down shows.
    if (tc.user == kAdmin) headers["X-Lab-Id"] = std::to_string(s.lab2());
    auto r = s.call(tc.user, "POST", path(tc.id), tc.body, headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
  }
  EXPECT_EQ(state(), "pending|30.00|原备注");
  // The space before the "%" ends the id, so that looking for 12 does not also count entries of
  // 123. Refused requests must leave no log entry.
  EXPECT_EQ(
      number(s.pool(), "SELECT count(*) FROM sys_log WHERE action = '处理赔偿' AND detail LIKE $1",
             fmt::format("{} %", c)),
      0);

  struct Step {
    std::string_view user;
    std::string body;
    std::string state;
  };
  // The steps run in order on the same row, each starting from what the last one left. They show
  // that a settled compensation can be changed again, even back to pending, and that 3.456 is
  // stored rounded to 3.46.
  const Step steps[] = {
      {kLabAdmin, R"({"status":"waived","amount":12.5,"remark":"已协商"})", "waived|12.50|已协商"},
      // Left out, the amount is 0 and the remark empty.
      {kLabAdmin, R"({"status":"paid"})", "paid|0.00|"},
      {kAdmin, R"({"status":"pending","amount":3.456,"remark":"重新核对"})",
       "pending|3.46|重新核对"},
  };
  for (const auto& step : steps) {
    auto r = s.call(step.user, "POST", path(c), step.body);
    // ASSERT, because the log check after the loop expects an entry from each step.
    ASSERT_EQ(r.status, 200) << step.body << ": " << r.body;
    EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
    EXPECT_EQ(state(), step.state) << step.body;
  }
  // One entry per accepted request, in order, with the id and the new status as detail. The
  // refused attempts above add nothing to it.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT string_agg(concat_ws('|', username, target, detail), ';' ORDER BY id) "
                   "FROM sys_log WHERE action = '处理赔偿' AND detail LIKE $1",
                   fmt::format("{} %", c)),
            fmt::format("labadmin|compensation|{0} waived;labadmin|compensation|{0} paid;"
                        "admin|compensation|{0} pending",
                        c));
}

TEST(AlertListTest, LabReadersSeeTheirLabAndUnlinkedAlertsOwnersTheirOrders) {
  auto& s = Stack::get();
  auto teachers = place("overdue", "-1 day", 1);
  auto colleagues = place("overdue", "-1 day", 1, 0, kTeacher2);
  auto far = place("overdue", "-1 day", 1, 0, kOtherTeacher, s.lab2());
  // Created first, so it has the lowest id and comes last in the expected lists.
  auto loose = makeAlert("notice", "", std::nullopt, "盘点提醒");
  auto a1 = makeAlert("overdue", "borrow_order", teachers.id, "借用单 " + teachers.no + " 已逾期");
  auto a2 = makeAlert("overdue", "borrow_order", colleagues.id, "二");
  auto a3 = makeAlert("overdue", "borrow_order", far.id, "三");
  // Of another kind: its ref_id happens to be an order's id but names no order.
  auto other = makeAlert("notice", "specimen", far.id, "四");
  std::set<std::int64_t> all{loose, a1, a2, a3, other};

  struct Case {
    const char* name;
    std::string_view user;
    std::int64_t lab;  // X-Lab-Id, 0 for none
    std::vector<std::int64_t> want;
  };
  // Administrators see the alerts of their lab's orders plus those tied to no order; teachers and
  // students see only alerts of orders they applied for. An administrator without a lab therefore
  // still gets the two unlinked ones, unlike in the compensation list, which is empty for that
  // user.
  const Case cases[] = {
      {"lab administrator", kLabAdmin, 0, {other, a2, a1, loose}},
      {"other lab's administrator", kOtherAdmin, 0, {other, a3, loose}},
      {"teacher", kTeacher, 0, {a1}},
      {"second teacher", kTeacher2, 0, {a2}},
      {"teacher of the other lab", kOtherTeacher, 0, {a3}},
      {"student", kStudent, 0, {}},
      {"teacher without a lab", kLablessTeacher, 0, {}},
      {"lab administrator without a lab", kLabless, 0, {other, loose}},
      {"super administrator", kAdmin, 0, {other, a3, a2, a1, loose}},
      {"super administrator naming a lab", kAdmin, s.lab2(), {other, a3, loose}},
  };
  for (const auto& tc : cases) {
    std::map<std::string, std::string> headers;
    if (tc.lab != 0) headers["X-Lab-Id"] = std::to_string(tc.lab);
    auto r = s.call(tc.user, "GET", "/alerts", "", headers);
    EXPECT_EQ(idsAmong(r, all), tc.want) << tc.name;
  }

  // Keyed by id, because the list may also hold alerts filed by other tests. An id that is absent
  // yields a null value from the map, which then fails the comparison.
  std::map<std::int64_t, web::JSON> rows;
  for (auto row : itemsOf(s.call(kLabAdmin, "GET", "/alerts"))) {
    EXPECT_TRUE(isAnswerTime(row["created_at"])) << row;
    row.erase("created_at");
    rows[row["id"].get<std::int64_t>()] = row;
  }
  EXPECT_EQ(rows[a1], (web::JSON{{"id", a1},
                                 {"alert_type", "overdue"},
                                 {"ref_type", "borrow_order"},
                                 {"ref_id", teachers.id},
                                 {"message", "借用单 " + teachers.no + " 已逾期"}}));
  // An alert without a reference answers ref_id as null, but ref_type as an empty string.
  EXPECT_EQ(rows[loose], (web::JSON{{"id", loose},
                                    {"alert_type", "notice"},
                                    {"ref_type", ""},
                                    {"ref_id", nullptr},
                                    {"message", "盘点提醒"}}));
}

// A pass runs only when the set number of minutes has passed since the last one began; a
// value that is not a whole number from 1 up counts as 5.
TEST(OverdueSweepTest, PassesAreSpacedByTheSetting) {
  struct Case {
    std::string value;
    int minutes;
  };
  // The first five values are unusable and fall back to 5 minutes; "2", "1" and "9" are taken as
  // they are.
  const Case cases[] = {{"0", 5},   {"-1", 5}, {"x", 5}, {"", 5},
                        {"2.5", 5}, {"2", 2},  {"1", 1}, {"9", 9}};
  for (const auto& tc : cases) {
    // Built anew for each case and declared before the server, so the value is in place before the
    // first pass and is restored only after the server is gone.
    Setting setting("overdue_check_minutes", tc.value);
    auto server = freshServer();
    // Passes take the current time as an argument, so the test moves the clock by adding to t0
    // instead of sleeping.
    auto t0 = steady_clock::now();
    auto first = place("lent", "-1 hour", 1);
    // A new server has no earlier pass, so its first call runs whatever the interval is.
    server->markOverdue(t0);
    EXPECT_EQ(orderStatus(first.id), "overdue") << tc.value;

    auto second = place("lent", "-1 hour", 1);
    // With the value "2", the call at 119 seconds is skipped and the one at 120 seconds runs: the
    // interval counts as over at exactly its full length. The order is placed after the first
    // pass, so its status shows whether this call did any work.
    server->markOverdue(t0 + minutes(tc.minutes) - seconds(1));
    EXPECT_EQ(orderStatus(second.id), "lent") << tc.value;
    server->markOverdue(t0 + minutes(tc.minutes));
    EXPECT_EQ(orderStatus(second.id), "overdue") << tc.value;

    // The interval runs from the pass that ran, not from one that was skipped.
    auto third = place("lent", "-1 hour", 1);
    // Still with "2", the last pass ran at 120 seconds, so 239 is too early and 240 is due. Had
    // the interval been counted from t0, the call at 239 would have marked the order.
    server->markOverdue(t0 + 2 * minutes(tc.minutes) - seconds(1));
    EXPECT_EQ(orderStatus(third.id), "lent") << tc.value;
    server->markOverdue(t0 + 2 * minutes(tc.minutes));
    EXPECT_EQ(orderStatus(third.id), "overdue") << tc.value;
  }
}

TEST(OverdueSweepTest, MarksLateOrdersOutOnceAndFilesOneAlertEach) {
  auto& s = Stack::get();
  Setting setting("overdue_check_minutes", "5");
  auto server = freshServer();
  auto t0 = steady_clock::now();
  // Successive calls use t0, then 10, 20 and 30 minutes later. That is beyond the 5-minute
  // setting, so no call is skipped and each result reflects a real pass. The lambda is mutable
  // because it advances its own counter.
  auto pass = [&, n = 0]() mutable { server->markOverdue(t0 + minutes(10) * n++); };

  // Two items, so that the order can first be returned in part and then in full.
  auto late = place("lent", "-1 day", 2);
  auto partial = place("partial_return", "-1 minute", 1);
  auto partOut = place("approved", "-1 day", 1, 1);  // handed out in part, never "lent"
  auto pending = place("pending", "-1 day", 0, 1);
  auto early = place("lent", "1 day", 1);
  auto back = place("returned", "-1 day", 0);
  // Of these orders only the late "lent" and "partial_return" ones change. Being past due is not
  // enough: the approved, pending and returned orders are late as well but keep their status.
  pass();
  EXPECT_EQ(orderStatus(late.id), "overdue");
  EXPECT_EQ(orderStatus(partial.id), "overdue");
  EXPECT_EQ(orderStatus(partOut.id), "approved");
  EXPECT_EQ(orderStatus(pending.id), "pending");
  EXPECT_EQ(orderStatus(early.id), "lent");
  EXPECT_EQ(orderStatus(back.id), "returned");
  EXPECT_EQ(alertsOf(late.id), "借用单 " + late.no + " 已逾期");
  EXPECT_EQ(alertsOf(partial.id), "借用单 " + partial.no + " 已逾期");
  for (const auto* quiet : {&partOut, &pending, &early, &back}) EXPECT_EQ(alertsOf(quiet->id), "");

  // The order is already "overdue" when this pass runs, and must not get another alert.
  pass();
  EXPECT_EQ(alertsOf(late.id), "借用单 " + late.no + " 已逾期");

  // A partial return takes the order out of "overdue"; the next due pass puts it back,
  // without a second alert.
  auto r = s.call(kLabAdmin, "POST", fmt::format("/borrows/{}/return", late.id),
                  web::JSON{{"code", late.codes[0]}, {"result", "intact"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(orderStatus(late.id), "partial_return");
  pass();
  EXPECT_EQ(orderStatus(late.id), "overdue");
  EXPECT_EQ(alertsOf(late.id), "借用单 " + late.no + " 已逾期");

  // Fully returned, the order keeps its alert and is left alone.
  r = s.call(kLabAdmin, "POST", fmt::format("/borrows/{}/return", late.id),
             web::JSON{{"code", late.codes[1]}, {"result", "intact"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(orderStatus(late.id), "returned");
  pass();
  EXPECT_EQ(orderStatus(late.id), "returned");
  EXPECT_EQ(alertsOf(late.id), "借用单 " + late.no + " 已逾期");

  // The applicant reads the alert of the order.
  auto alerts = itemsOf(s.call(kTeacher, "GET", "/alerts"));
  auto found = std::find_if(alerts.begin(), alerts.end(),
                            [&](const web::JSON& a) { return a["ref_id"] == late.id; });
  // ASSERT, since the iterator is dereferenced next and must not be the end.
  ASSERT_NE(found, alerts.end());
  EXPECT_EQ((*found)["message"], "借用单 " + late.no + " 已逾期");
}

TEST(OverdueLoopTest, RunsAPassAtOnceAndStopsWhenAsked) {
  Setting setting("overdue_check_minutes", "5");
  auto server = freshServer();
  // Placed before the thread starts: an order added after the first pass would wait 5 minutes for
  // the next one, longer than the test does.
  auto late = place("lent", "-1 day", 1);
  // Declared after the server, so it is destroyed first. A jthread asks its thread to stop and
  // joins it on destruction, so the server outlives the loop even if the test leaves early.
  std::jthread loop([&](std::stop_token stop) { server->RunOverdueLoop(stop); });
  // The first pass runs as the loop starts; wait for its mark.
  for (int i = 0; i < 3000 && orderStatus(late.id) != "overdue"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait gives up after 3000 rounds of 10 ms, about 30 seconds plus the time of the queries.
  // If the mark never came, this check fails instead of the test hanging.
  EXPECT_EQ(orderStatus(late.id), "overdue");
  EXPECT_EQ(alertsOf(late.id), "借用单 " + late.no + " 已逾期");
  // join returns only once the loop has noticed the stop request, so a loop that ignored its token
  // would hang the test here.
  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace invtest
