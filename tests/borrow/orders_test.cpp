// Borrow orders over real HTTP: submission with its checks and reservations, the scoped lists,
// the detail and the decision, each read back from the database; and the races the row locks
// settle (many applicants for one item, decisions on one order, submissions that name shared
// items in opposite orders).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <latch>
#include <regex>
#include <thread>
#include <tuple>

#include "inventory_stack.h"

namespace invtest {
namespace {

using Ids = std::vector<std::int64_t>;

// freshItems() gives ids alone, while the messages and the cache go by code, so the code is looked
// up when it is needed.
std::string codeOf(std::int64_t item) {
  return scalar(Stack::get().pool(), "SELECT code FROM specimen_item WHERE id = $1", item);
}

std::string statusOf(std::int64_t item) {
  return scalar(Stack::get().pool(), "SELECT status FROM specimen_item WHERE id = $1", item);
}

// Read from the account rather than written into the tests, so the expected applicant and approver
// follow whatever name the stack gave the user.
std::string displayName(std::string_view user) {
  return scalar(Stack::get().pool(), "SELECT display_name FROM sys_user WHERE id = $1",
                Stack::get().userID(user));
}

// The cached scan state of a code, "<none>" when there is none.
std::string cached(const std::string& code) {
  // Both layers of the result matter: a failed Redis call gives "<error>", which no test expects,
  // so it cannot be taken for an entry that was dropped.
  auto v = Stack::get().redis().get("itemstat:" + code);
  if (!v) return "<error>";
  return *v ? **v : "<none>";
}

// The 600 seconds keep the entry from running out during a test, where its absence would look like
// a deliberate drop. A failed ASSERT leaves only this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void cache(const std::string& code, const std::string& status) {
  auto r = Stack::get().redis().set("itemstat:" + code, status, std::chrono::seconds(600));
  ASSERT_TRUE(r) << r.error();
}

// n in-stock items of one new specimen of the lab, in ascending id order.
Ids freshItems(std::int64_t lab, int n, const std::string& name = unique("借")) {
  auto spec = makeSpecimen(lab, name);
  Ids out;
  for (int i = 0; i < n; ++i) out.push_back(makeItem(spec, unique("BRW"), "in_stock"));
  return out;
}

// A submission body for the items; extra fields are added to it or replace its own.
std::string orderBody(const Ids& items, const web::JSON& extra = web::JSON::object()) {
  // Assigning by key both adds and replaces: {"borrow_time": …} joins the two default fields,
  // while {"purpose": …} takes the place of 课堂观察. Tests can therefore name just the field they are
  // about.
  web::JSON body{{"item_ids", items}, {"purpose", "课堂观察"}};
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return body.dump();
}

// Returns the raw answer for tests that expect a refusal; mustSubmit() is the variant for orders
// that a test merely needs to exist.
Response submit(std::string_view user, const Ids& items,
                const web::JSON& extra = web::JSON::object()) {
  return Stack::get().call(user, "POST", "/borrows", orderBody(items, extra));
}

// The new order's id; a refused submission fails the test and gives 0.
std::int64_t mustSubmit(std::string_view user, const Ids& items,
                        const web::JSON& extra = web::JSON::object()) {
  // The function returns a value, so it can only use EXPECT, and the test goes on after a refusal.
  // The shape of the body is checked before the id is read, since converting a missing id would
  // throw.
  auto r = submit(user, items, extra);
  EXPECT_EQ(r.status, 200) << user << ": " << r.body;
  auto j = bodyOf(r);
  return j.is_object() && j.contains("id") ? j["id"].get<std::int64_t>() : 0;
}

std::string orderPath(std::int64_t order) { return "/borrows/" + std::to_string(order); }

// The comment is sent even when it is empty. The headers let a super administrator name a lab for
// the decision.
Response decide(std::string_view user, std::int64_t order, const std::string& result,
                const std::string& comment = "", std::map<std::string, std::string> headers = {}) {
  return Stack::get().call(user, "POST", orderPath(order) + "/approve",
                           web::JSON{{"result", result}, {"comment", comment}}.dump(),
                           std::move(headers));
}

std::string orderNo(std::int64_t order) {
  return scalar(Stack::get().pool(), "SELECT order_no FROM borrow_order WHERE id = $1", order);
}

// What a refused submission must leave as it was: the items' statuses, their order lines, the
// number of orders and the submission log.
std::string footprint(const Ids& items) {
  // Taken before and after a refused request and compared as one string, for example
  // "in_stock,in_stock|0|41|41". The last two numbers count whole tables, so nothing else may
  // submit between the two readings. An id that no item has adds nothing to the status list, which
  // lets cases with unknown items use it too.
  return scalar(Stack::get().pool(),
                "SELECT concat_ws('|', "
                "(SELECT string_agg(status, ',' ORDER BY id) FROM specimen_item "
                "WHERE id = ANY($1::bigint[])), "
                "(SELECT count(*) FROM borrow_order_item WHERE item_id = ANY($1::bigint[])), "
                "(SELECT count(*) FROM borrow_order), "
                "(SELECT count(*) FROM sys_log WHERE action = '提交借用'))",
                db::arrayLiteral(items));
}

// Signs the accounts in before threads share the stack: once every token is known, call()
// only reads the stack's state.
void signIn(std::initializer_list<std::string_view> users) {
  // A light request that makes call() sign the user in. The filter names a status that no order in
  // these tests has, so little comes back.
  for (auto user : users) Stack::get().call(user, "GET", "/borrows?status=none");
}

// Sets a sys_config entry (nullopt removes it) for the life of the object, then puts back what
// was there.
class Setting {
 public:
  // Reads the old entry before writing the new one; the other way round the destructor would put
  // back the test's own value.
  Setting(std::string key, const std::optional<std::string>& value) : key_(std::move(key)) {
    auto old =
        Stack::get().pool().queryRow("SELECT value, remark FROM sys_config WHERE key = $1", key_);
    // With no row, value_ stays empty, and put() in the destructor then deletes the entry again.
    // The setting returns to being absent, which is not the same as being stored with an empty
    // value.
    if (old) {
      value_ = old->text(0, 0);
      remark_ = old->text(0, 1);
    }
    put(value);
  }
  // Runs at the end of the scope, also when a failed ASSERT leaves the test early, so a changed
  // setting does not reach the next test.
  ~Setting() { put(value_); }
  // A copy would restore the entry a second time, perhaps after another Setting had changed it.
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
    if (!value) {
      mustExec(Stack::get().pool(), "DELETE FROM sys_config WHERE key = $1", key_);
      return;
    }
    // When the row exists, only its value is updated and its remark stays. remark_ is needed when
    // the test removed the row: the destructor then has to insert it anew, and without the saved
    // text the remark would be lost.
    mustExec(Stack::get().pool(),
             "INSERT INTO sys_config (key, value, remark) VALUES ($1, $2, $3) "
             "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
             key_, *value, remark_);
  }

  std::string key_;
  std::optional<std::string> value_;
  std::string remark_;
};

// The seconds between the local date and time written in an order number and now.
long orderNumberAge(const std::string& no) {
  // Reads fixed positions: in BR20300102093015123 the year is at 2, the month at 6, the day at 8
  // and the time 09:30:15 from 10 on, and the last three digits are ignored. std::stoi throws when
  // it finds no digits, so the caller matches the pattern first.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2030 becomes 130 and January becomes 0.
  tm.tm_year = std::stoi(no.substr(2, 4)) - 1900;
  tm.tm_mon = std::stoi(no.substr(6, 2)) - 1;
  tm.tm_mday = std::stoi(no.substr(8, 2));
  tm.tm_hour = std::stoi(no.substr(10, 2));
  tm.tm_min = std::stoi(no.substr(12, 2));
  tm.tm_sec = std::stoi(no.substr(14, 2));
  // Lets mktime work out whether daylight saving applies. The conversion uses this process's time
  // zone, so the number must have been written in the same one for the age to come out near zero.
  tm.tm_isdst = -1;
  return static_cast<long>(std::time(nullptr) - std::mktime(&tm));
}

TEST(OrderSubmitTest, ReservesTheItemsInRequestOrderAndLogsTheNumber) {
  auto& s = Stack::get();
  auto items = freshItems(s.lab1(), 3);
  auto [a, b, c] = std::tuple(items[0], items[1], items[2]);
  for (auto id : items) ASSERT_NO_FATAL_FAILURE(cache(codeOf(id), "in_stock"));

  // The request order c, a, b differs from the order of the ids, so lines sorted by row id show
  // whether the request's order was kept. The purpose has spaces at both ends to check that they
  // are trimmed before it is stored.
  auto r = submit(kTeacher, {c, a, b}, {{"purpose", "  课堂观察：昆虫口器  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = bodyOf(r);
  ASSERT_TRUE(j.contains("id") && j.contains("order_no")) << r.body;
  // The answer consists of the id and the number and nothing else; a further field fails here.
  EXPECT_EQ(j.size(), 2u) << r.body;
  auto order = j["id"].get<std::int64_t>();
  auto no = j["order_no"].get<std::string>();
  // BR, fourteen digits of date and time, then a three-digit suffix from 100 to 999. This has to
  // hold before orderNumberAge() cuts the number up.
  ASSERT_TRUE(std::regex_match(no, std::regex(R"(^BR\d{14}[1-9]\d\d$)"))) << no;
  auto age = orderNumberAge(no);
  // Allows up to two minutes for a slow run and two seconds the other way for small differences
  // between clocks.
  EXPECT_TRUE(age >= -2 && age <= 120) << no << " is " << age << " s old";

  EXPECT_EQ(
      scalar(s.pool(),
             "SELECT concat_ws('|', order_no, applicant_id, lab_id, purpose, status, "
             "actual_return_time IS NULL, abs(extract(epoch FROM borrow_time - now())) < 120) "
             "FROM borrow_order WHERE id = $1",
             order),
      fmt::format("{}|{}|{}|课堂观察：昆虫口器|pending|t|t", no, s.userID(kTeacher), s.lab1()));
  // The lines keep the request's order; nothing is handed out or back yet.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT string_agg(concat_ws(':', item_id, lend_confirmed_at IS NULL, "
                   "return_result, returned_at IS NULL), ',' ORDER BY id) "
                   "FROM borrow_order_item WHERE order_id = $1",
                   order),
            fmt::format("{}:t::t,{}:t::t,{}:t::t", c, a, b));
  // The reservation has to show in both places: the row says reserved, and the cached state is
  // gone, so a scan cannot go on reporting in_stock.
  for (auto id : items) {
    EXPECT_EQ(statusOf(id), "reserved") << id;
    EXPECT_EQ(cached(codeOf(id)), "<none>") << id;
  }
  // Reserving is not a stock movement, so the journal stays empty at this point.
  EXPECT_EQ(
      number(s.pool(), "SELECT count(*) FROM stock_movement WHERE item_id = ANY($1::bigint[])",
             db::arrayLiteral(items)),
      0);
  // The detail is the bare order number. string_agg would join a second row with a comma, so the
  // comparison also shows that the submission was logged once.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT string_agg(concat_ws('|', user_id, username, target), ',') FROM sys_log "
                   "WHERE action = '提交借用' AND detail = $1",
                   no),
            fmt::format("{}|teacher|borrow_order", s.userID(kTeacher)));
}

TEST(OrderSubmitTest, RefusesBadBodiesAndTimesWithNothingStored) {
  auto& s = Stack::get();
  auto items = freshItems(s.lab1(), 2);
  auto id = items[0];
  // Serves twice: as the item list inside a body, and alone as a body that is valid JSON but not
  // an object.
  const std::string one = fmt::format("[{}]", id);
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string kChoose = "请选择标本并填写用途";
  const std::string kLater = "预计归还时间要晚于借用时间";
  // In the formatted bodies {{ and }} stand for single braces, so with id 5 the "no purpose" case
  // sends {"item_ids":[5]}. A wrong type in a known field gets the general message, but a null in
  // the item list is answered like an item that does not exist. "2030-02-30" has the right form
  // and is refused because there is no such day.
  const Case cases[] = {
      {"no body", "", kChoose},
      {"not JSON", "{\"item_ids\":", kChoose},
      {"not an object", one, kChoose},
      {"no item list", R"({"purpose":"课堂观察"})", kChoose},
      {"empty item list", R"({"item_ids":[],"purpose":"课堂观察"})", kChoose},
      {"item list not a list", fmt::format(R"({{"item_ids":{},"purpose":"课堂观察"}})", id),
       kChoose},
      {"item id not a number",
       fmt::format(R"({{"item_ids":[{{"id":{}}}],"purpose":"课堂观察"}})", id), kChoose},
      {"no purpose", fmt::format(R"({{"item_ids":{}}})", one), kChoose},
      {"blank purpose", fmt::format(R"({{"item_ids":{},"purpose":" \t "}})", one), kChoose},
      {"purpose not text", fmt::format(R"({{"item_ids":{},"purpose":7}})", one), kChoose},
      {"borrow time not text",
       fmt::format(R"({{"item_ids":{},"purpose":"课堂观察","borrow_time":20300101}})", one),
       kChoose},
      {"same item twice", orderBody({id, items[1], id}), "同一件标本不能重复选择"},
      {"borrow time unreadable", orderBody({id}, {{"borrow_time", "next monday"}}),
       "借用时间不正确"},
      {"borrow time no date", orderBody({id}, {{"borrow_time", "2030-02-30"}}), "借用时间不正确"},
      {"expected return unreadable", orderBody({id}, {{"expect_return_time", "2030/03/01"}}),
       "预计归还时间不正确"},
      {"expected return equal",
       orderBody({id}, {{"borrow_time", "2030-01-01 10:00"},
                        {"expect_return_time", "2030-01-01T10:00:00"}}),
       kLater},
      {"expected return earlier",
       orderBody({id}, {{"borrow_time", "2030-01-02"}, {"expect_return_time", "2030-01-01 23:59"}}),
       kLater},
      {"expected return earlier by a fraction",
       orderBody({id}, {{"borrow_time", "2030-01-01 10:00:00.5"},
                        {"expect_return_time", "2030-01-01 10:00:00"}}),
       kLater},
      // Times are stored to the microsecond: a later nanosecond would be stored as equal.
      {"expected return later by less than a microsecond",
       orderBody({id}, {{"borrow_time", "2030-01-01 10:00:00.000001"},
                        {"expect_return_time", "2030-01-01 10:00:00.0000019"}}),
       kLater},
      {"unknown item", orderBody({id, 987654321987}), "有标本不存在"},
      {"null item id", fmt::format(R"({{"item_ids":[{},null],"purpose":"课堂观察"}})", id),
       "有标本不存在"},
  };
  // One reading serves the whole table, because no case may change anything: a leak in one case
  // would also show in those after it.
  auto before = footprint(items);
  for (const auto& tc : cases) {
    auto r = s.call(kTeacher, "POST", "/borrows", tc.body);
    EXPECT_EQ(r.status, 400) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    EXPECT_EQ(footprint(items), before) << tc.name;
  }
}

TEST(OrderSubmitTest, StudentsApplyOnlyWhileTheSettingIsExactlyTrue) {
  auto& s = Stack::get();
  struct Case {
    const char* name;
    // nullopt removes the entry for the case, which is different from storing an empty text.
    std::optional<std::string> value;
    std::string_view user;
    int status;
  };
  // A missing, empty or blank value lets students apply. Any other text has to equal "true"
  // exactly: "TRUE", "1" and "true " refuse, and spaces around the word are not forgiven. The
  // three staff cases run with "false" to show that the setting binds students and nobody else in
  // the table.
  const Case cases[] = {
      {"false", "false", kStudent, 403},
      {"upper case", "TRUE", kStudent, 403},
      {"leading space", " true", kStudent, 403},
      {"trailing space", "true ", kStudent, 403},
      {"yes", "1", kStudent, 403},
      {"true", "true", kStudent, 200},
      {"missing", std::nullopt, kStudent, 200},
      {"empty", "", kStudent, 200},
      {"blank", "  ", kStudent, 200},
      {"teacher", "false", kTeacher, 200},
      {"lab admin", "false", kLabAdmin, 200},
      {"super admin", "false", kAdmin, 200},
  };
  for (const auto& tc : cases) {
    // Lives for one pass of the loop, so the stored value is put back before the next case reads
    // it as the old one.
    Setting setting("allow_student_borrow", tc.value);
    auto item = freshItems(s.lab1(), 1)[0];
    auto r = submit(tc.user, {item});
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.status == 403) {
      EXPECT_EQ(errorOf(r), "当前不允许学生提交借用") << tc.name;
    }
    // The item and its order lines have to agree with the status: a refused student leaves the
    // item in stock and without a line.
    EXPECT_EQ(statusOf(item), tc.status == 200 ? "reserved" : "in_stock") << tc.name;
    EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM borrow_order_item WHERE item_id = $1", item),
              tc.status == 200 ? 1 : 0)
        << tc.name;
  }
}

TEST(OrderSubmitTest, ExpectedReturnDefaultsToTheSettingsWholeDays) {
  auto& s = Stack::get();
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string borrowTime;  // empty: now
    int days;
  };
  // Whole days are accepted as they are; zero, negative numbers, fractions, mixed text, 36501 and
  // a missing entry fall back to 7. The last case shows that the days are counted from the borrow
  // time and not from now: 2020-05-01 08:00 with 3 days falls due on 2020-05-04 08:00.
  const Case cases[] = {
      {"three", "3", "", 3},
      {"zero", "0", "", 7},
      {"negative", "-3", "", 7},
      {"not a number", "abc", "", 7},
      {"fraction", "2.5", "", 7},
      {"number and text", "3天", "", 7},
      {"too many", "36501", "", 7},
      {"missing", std::nullopt, "", 7},
      {"from a past borrow time", "3", "2020-05-01 08:00", 3},
  };
  for (const auto& tc : cases) {
    Setting setting("default_borrow_days", tc.value);
    web::JSON extra = web::JSON::object();
    // Sent only when the case names a time; without the field the server takes the present moment,
    // which the check below confirms.
    if (!tc.borrowTime.empty()) extra["borrow_time"] = tc.borrowTime;
    auto order = mustSubmit(kTeacher, freshItems(s.lab1(), 1), extra);
    // Compares the gap in seconds: 3 days are 259200 and 7 days 604800. Working with the
    // difference avoids having to know the exact moment the server used as now.
    EXPECT_EQ(number(s.pool(),
                     "SELECT extract(epoch FROM expect_return_time - borrow_time)::bigint "
                     "FROM borrow_order WHERE id = $1",
                     order),
              std::int64_t{tc.days} * 24 * 60 * 60)
        << tc.name;
    if (tc.borrowTime.empty()) {
      EXPECT_EQ(scalar(s.pool(),
                       "SELECT abs(extract(epoch FROM borrow_time - now())) < 120 "
                       "FROM borrow_order WHERE id = $1",
                       order),
                "t")
          << tc.name;
    }
  }
}

TEST(OrderSubmitTest, KeepsTheGivenTimesEvenInThePast) {
  auto& s = Stack::get();
  // Neither time carries a zone, and both are read as +08, whatever the separator. The return time
  // has spaces around it, which are trimmed, and lies a quarter of a second after the borrow time,
  // which is late enough to be accepted.
  auto order = mustSubmit(
      kTeacher, freshItems(s.lab1(), 1),
      {{"borrow_time", "2020-05-01 08:00"}, {"expect_return_time", " 2020-05-01T08:00:00.25 "}});
  EXPECT_EQ(number(s.pool(),
                   "SELECT count(*) FROM borrow_order WHERE id = $1 "
                   "AND borrow_time = '2020-05-01 08:00+08' "
                   "AND expect_return_time = '2020-05-01 08:00:00.25+08'",
                   order),
            1);
}

// One item that may not be lent among several refuses the whole submission, and the message
// names the first such item in the order the request names them.
TEST(OrderSubmitTest, AnUnavailableItemRefusesTheWholeOrder) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("不可借"));
  // Makes an item of the same specimen in the wanted status, so the status is the one thing that
  // sets these items apart.
  auto item = [&](const std::string& status) { return makeItem(spec, unique("NA"), status); };
  auto far = freshItems(s.lab2(), 1)[0];
  // low is created before high and so has the smaller id. The two cases with both failing rely on
  // this to tell request order from id order.
  auto low = item("borrowed");
  auto high = item("damaged");
  struct Case {
    const char* name;
    Ids items;
    std::int64_t named;  // 0: no item is named
  };
  std::vector<Case> cases;
  // The unavailable item stands between two good ones. The footprint then shows whether the item
  // before it was reserved and left that way when the order was refused.
  for (const char* status : {"reserved", "borrowed", "damaged", "lost", "scrapped"}) {
    auto bad = item(status);
    cases.push_back({status, {item("in_stock"), bad, item("in_stock")}, bad});
  }
  auto ok = item("in_stock");
  cases.push_back({"of another lab", {ok, far}, far});
  cases.push_back({"two failing, the larger id first", {item("in_stock"), high, low}, high});
  cases.push_back({"two failing, the smaller id first", {low, high}, low});
  // The pair with an unknown id shows that one rule covers both kinds of failure: {high, unknown}
  // names high, and {unknown, high} reports the missing item.
  cases.push_back({"unavailable before a missing one", {high, 987654321987}, high});
  cases.push_back({"missing before an unavailable one", {987654321987, high}, 0});

  for (const auto& tc : cases) {
    // Read again for each case, since the cases name different items.
    auto before = footprint(tc.items);
    auto r = submit(kTeacher, tc.items);
    EXPECT_EQ(r.status, 400) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.named ? codeOf(tc.named) + " 当前不可借用" : "有标本不存在")
        << tc.name;
    EXPECT_EQ(footprint(tc.items), before) << tc.name;
  }
}

TEST(OrderSubmitTest, AnApplicantWithoutALabTakesTheLabOfTheFirstItem) {
  auto& s = Stack::get();
  auto far = freshItems(s.lab2(), 2);
  // The order takes the lab of far[1], the first item named, as the applicant has none to give.
  // Both items lie in the second lab, so the order is accepted.
  auto order = mustSubmit(kLablessTeacher, {far[1], far[0]});
  EXPECT_EQ(number(s.pool(), "SELECT lab_id FROM borrow_order WHERE id = $1", order), s.lab2());
  EXPECT_EQ(statusOf(far[0]), "reserved");

  // Every item must then lie in that lab.
  auto mixed = Ids{freshItems(s.lab2(), 1)[0], freshItems(s.lab1(), 1)[0]};
  auto before = footprint(mixed);
  auto r = submit(kLablessTeacher, mixed);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(errorOf(r), codeOf(mixed[1]) + " 当前不可借用");
  EXPECT_EQ(footprint(mixed), before);

  // A super administrator without a lab files like any other applicant without one.
  auto rootless = mustSubmit(kRootless, freshItems(s.lab2(), 1));
  EXPECT_EQ(number(s.pool(), "SELECT lab_id FROM borrow_order WHERE id = $1", rootless), s.lab2());
}

// The ids of a list answer, newest first as they come.
Ids listed(std::string_view user, const std::string& query = "",
           std::map<std::string, std::string> headers = {}) {
  // Checks the status itself, so callers can use the ids directly; a refused list fails the test
  // here.
  auto r = Stack::get().call(user, "GET", "/borrows" + query, "", std::move(headers));
  EXPECT_EQ(r.status, 200) << user << " " << query << ": " << r.body;
  Ids out;
  for (const auto& it : itemsOf(r)) out.push_back(it["id"].get<std::int64_t>());
  return out;
}

// The ids of `all` that are in the list, in the list's order.
Ids among(const Ids& list, const Ids& all) {
  // The database also holds orders of other tests, so a list is narrowed to the known ids before
  // it is compared. Keeping the list's order lets the comparison check the sorting too.
  Ids out;
  for (auto id : list) {
    if (std::find(all.begin(), all.end(), id) != all.end()) out.push_back(id);
  }
  return out;
}

TEST(OrderListTest, EachRoleSeesItsOwnScope) {
  auto& s = Stack::get();
  // The orders are filed in this sequence, so their ids ascend, and the expected lists below name
  // them the other way round.
  auto teacher = mustSubmit(kTeacher, freshItems(s.lab1(), 1));
  auto student = mustSubmit(kStudent, freshItems(s.lab1(), 1));
  auto teacher2 = mustSubmit(kTeacher2, freshItems(s.lab1(), 2));
  auto labAdmin = mustSubmit(kLabAdmin, freshItems(s.lab1(), 1));
  auto far = mustSubmit(kOtherTeacher, freshItems(s.lab2(), 1));
  auto labless = mustSubmit(kLablessTeacher, freshItems(s.lab2(), 1));
  const Ids mine = {teacher, student, teacher2, labAdmin, far, labless};
  const Ids lab1 = {labAdmin, teacher2, student, teacher};
  const Ids lab2 = {labless, far};
  const Ids all = {labless, far, labAdmin, teacher2, student, teacher};
  const std::string lab1Header = std::to_string(s.lab1()), lab2Header = std::to_string(s.lab2());

  struct Case {
    const char* name;
    std::string_view user;
    std::map<std::string, std::string> headers;
    Ids expected;  // of this test's orders, newest first
  };
  // Teachers and students see their own orders, lab administrators their lab's, super
  // administrators everything unless the header names a lab. For a lab administrator the header
  // changes nothing. A teacher without a lab sees nothing, not even the order filed above.
  const Case cases[] = {
      {"teacher", kTeacher, {}, {teacher}},
      {"student", kStudent, {}, {student}},
      {"other teacher of the lab", kTeacher2, {}, {teacher2}},
      {"teacher of lab 2", kOtherTeacher, {}, {far}},
      {"lab admin", kLabAdmin, {}, lab1},
      {"lab admin of lab 2", kOtherAdmin, {}, lab2},
      {"super admin", kAdmin, {}, all},
      {"super admin without a lab", kRootless, {}, all},
      {"super admin naming lab 2", kAdmin, {{"X-Lab-Id", lab2Header}}, lab2},
      {"super admin without a lab naming lab 1", kRootless, {{"X-Lab-Id", lab1Header}}, lab1},
      {"lab admin naming another lab", kLabAdmin, {{"X-Lab-Id", lab2Header}}, lab1},
      {"lab admin without a lab", kLabless, {}, {}},
      {"teacher without a lab, own orders too", kLablessTeacher, {}, {}},
  };
  for (const auto& tc : cases) {
    auto list = listed(tc.user, "", tc.headers);
    EXPECT_EQ(among(list, mine), tc.expected) << tc.name;
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), std::greater<>())) << tc.name;
    // among() would hide foreign orders, so where nothing is expected the whole list has to be
    // empty.
    if (tc.expected.empty()) {
      EXPECT_TRUE(list.empty()) << tc.name;
    }
  }
  // Beyond this test's orders too: nothing from outside the caller's scope.
  EXPECT_EQ(number(s.pool(),
                   "SELECT count(*) FROM borrow_order WHERE id = ANY($1::bigint[]) "
                   "AND (applicant_id <> $2 OR lab_id <> $3)",
                   db::arrayLiteral(listed(kTeacher)), s.userID(kTeacher), s.lab1()),
            0);
  // Two ways of being held to one lab: the administrator's own, and the one a super administrator
  // names in the header. The query counts listed orders from other labs and must find none.
  for (auto [user, lab, header] :
       {std::tuple(kLabAdmin, s.lab1(), std::string()), std::tuple(kAdmin, s.lab2(), lab2Header)}) {
    std::map<std::string, std::string> headers;
    if (!header.empty()) headers["X-Lab-Id"] = header;
    EXPECT_EQ(number(s.pool(),
                     "SELECT count(*) FROM borrow_order WHERE id = ANY($1::bigint[]) "
                     "AND lab_id <> $2",
                     db::arrayLiteral(listed(user, "", headers)), lab),
              0)
        << user;
  }
}

TEST(OrderListTest, FiltersOnTheTrimmedStatus) {
  auto& s = Stack::get();
  // Filed before the pending one, so a list with both shows pending first. The decision below
  // changes the status but not the place in the list.
  auto approved = mustSubmit(kTeacher, freshItems(s.lab1(), 1));
  auto pending = mustSubmit(kTeacher, freshItems(s.lab1(), 1));
  ASSERT_EQ(decide(kLabAdmin, approved, "approved").status, 200);
  const Ids mine = {approved, pending};
  struct Case {
    const char* name;
    std::string query;
    Ids expected;
    // Checked against the whole list, including orders of other tests, because among() would drop
    // a stray order with the wrong status unseen.
    std::string every;  // the status of every listed order; empty: any
  };
  // %20 is a space in the address. A filter of spaces alone counts as no filter and lists both
  // orders, while "Approved" is compared as written and matches nothing.
  const Case cases[] = {
      {"approved", "?status=approved", {approved}, "approved"},
      {"approved with spaces", "?status=%20approved%20", {approved}, "approved"},
      {"pending", "?status=pending", {pending}, "pending"},
      {"blank", "?status=%20%20", {pending, approved}, ""},
      {"no such status", "?status=Approved", {}, ""},
  };
  for (const auto& tc : cases) {
    auto list = listed(kLabAdmin, tc.query);
    EXPECT_EQ(among(list, mine), tc.expected) << tc.name;
    if (!tc.every.empty()) {
      EXPECT_EQ(number(s.pool(),
                       "SELECT count(*) FROM borrow_order WHERE id = ANY($1::bigint[]) "
                       "AND status <> $2",
                       db::arrayLiteral(list), tc.every),
                0)
          << tc.name;
    }
    // An unknown status must give an empty list and not an unfiltered one, so the full list is
    // checked and not just this test's orders.
    if (tc.query == "?status=Approved") {
      EXPECT_TRUE(list.empty()) << tc.name;
    }
  }
}

TEST(OrderListTest, EntriesCarryTheApplicantAndTheItemCount) {
  auto& s = Stack::get();
  auto student = s.userID(kOtherStudent);
  // Kept so that the last statement of the test can put the class back; the account is shared with
  // the other tests.
  auto oldClass = scalar(s.pool(), "SELECT class_name FROM sys_user WHERE id = $1", student);
  mustExec(s.pool(), "UPDATE sys_user SET class_name = '高一(3)班' WHERE id = $1", student);
  auto order = mustSubmit(kOtherStudent, freshItems(s.lab1(), 3),
                          {{"purpose", "生物课"},
                           {"borrow_time", "2030-03-01 09:30"},
                           {"expect_return_time", "2030-03-08 17:00"}});
  // A second order, closed with SQL and without going through the counter, to have one entry with
  // an actual return time next to one where it is null.
  auto returned = mustSubmit(kOtherStudent, freshItems(s.lab1(), 1));
  mustExec(s.pool(),
           "UPDATE borrow_order SET status = 'returned', "
           "actual_return_time = '2030-03-05 16:45:30+08' WHERE id = $1",
           returned);

  // Finds one order in the student's own list. A missing order comes back as JSON null, so the
  // comparison fails with a readable difference.
  auto entry = [&](std::int64_t id) {
    for (const auto& it : itemsOf(s.call(kOtherStudent, "GET", "/borrows"))) {
      if (it["id"] == id) return it;
    }
    return web::JSON(nullptr);
  };
  // Compares the entire entry, so a field that is added, renamed or left out fails as well. Times
  // given without a zone come back with seconds and +08:00.
  EXPECT_EQ(entry(order), (web::JSON{{"id", order},
                                     {"order_no", orderNo(order)},
                                     {"purpose", "生物课"},
                                     {"borrow_time", "2030-03-01T09:30:00+08:00"},
                                     {"expect_return_time", "2030-03-08T17:00:00+08:00"},
                                     {"actual_return_time", nullptr},
                                     {"status", "pending"},
                                     {"applicant", displayName(kOtherStudent)},
                                     {"class_name", "高一(3)班"},
                                     {"item_count", 3}}));
  auto back = entry(returned);
  EXPECT_EQ(back["actual_return_time"], "2030-03-05T16:45:30+08:00");
  EXPECT_EQ(back["item_count"], 1);
  mustExec(s.pool(), "UPDATE sys_user SET class_name = $2 WHERE id = $1", student, oldClass);
}

TEST(OrderListTest, StopsAt200NewestFirst) {
  auto& s = Stack::get();
  auto prefix = unique("MANYBR");
  // Writes 205 rows directly, five more than a list may show, which is much quicker than filing
  // them. They are marked returned and have no lines.
  mustExec(s.pool(),
           "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time, "
           "expect_return_time, status) SELECT $1 || '-' || g, $2, $3, '教学', now(), "
           "now() + interval '7 days', 'returned' FROM generate_series(1, 205) g",
           prefix, s.userID(kOtherTeacher), s.lab2());
  // The highest id belongs to the rows just inserted, and all three users may see those: the lab's
  // administrator, the super administrator and the applicant.
  auto newest = number(s.pool(), "SELECT max(id) FROM borrow_order");
  for (auto user : {kOtherAdmin, kAdmin, kOtherTeacher}) {
    auto list = listed(user);
    EXPECT_EQ(list.size(), 200u) << user;
    // A limit applied before the sorting could return 200 older orders; the first entry has to be
    // the newest one. The check for an empty list keeps front() from being called on it.
    EXPECT_EQ(list.empty() ? 0 : list.front(), newest) << user;
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), std::greater<>())) << user;
  }
  // Takes the rows away so that they do not fill the lists of later tests. The "-" before the
  // wildcard keeps the pattern to numbers built from this prefix.
  mustExec(s.pool(), "DELETE FROM borrow_order WHERE order_no LIKE $1 || '-%'", prefix);
}

TEST(OrderDetailTest, ShowsTheLinesInRowOrderAndTheDecisions) {
  auto& s = Stack::get();
  auto name = unique("蝴蝶");
  auto first = freshItems(s.lab1(), 1, name)[0];
  auto second = freshItems(s.lab1(), 1, name + "乙")[0];
  // The item created later is named first, so sorting the lines by item id would give the wrong
  // order; they must come in the order of their own rows.
  auto order = mustSubmit(kTeacher, {second, first},
                          {{"purpose", "展示"},
                           {"borrow_time", "2030-01-01 10:00"},
                           {"expect_return_time", "2030-01-05 10:00:00.5"}});
  // The comment keeps its outer spaces, unlike the purpose of an order, and the detail must show
  // it unchanged.
  ASSERT_EQ(decide(kLabAdmin, order, "approved", "  按时归还  ").status, 200);
  // The first item went out and came back intact.
  mustExec(s.pool(),
           "UPDATE borrow_order_item SET lend_confirmed_at = '2030-01-02 10:00+08', "
           "returned_at = '2030-01-03 11:30+08', return_result = 'intact' "
           "WHERE order_id = $1 AND item_id = $2",
           order, first);
  // item_status shows the item as it is now and not as it was on the order, so this line is
  // expected to read in_stock while the other one still reads reserved.
  mustExec(s.pool(), "UPDATE specimen_item SET status = 'in_stock' WHERE id = $1", first);
  auto line = [&](std::int64_t item) {
    return number(s.pool(), "SELECT id FROM borrow_order_item WHERE order_id = $1 AND item_id = $2",
                  order, item);
  };

  auto r = s.call(kTeacher, "GET", orderPath(order));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = bodyOf(r);
  // ASSERT, because the next line reads the first approval and there must be one to read.
  ASSERT_EQ(j["approvals"].size(), 1u) << r.body;
  // The time of the decision cannot be known beforehand. It is checked for its general shape, then
  // taken from the answer into the expected value so that the rest can be compared whole.
  auto decided = j["approvals"][0]["created_at"];
  EXPECT_TRUE(decided.is_string() && decided.get<std::string>().starts_with("20")) << decided;
  EXPECT_EQ(
      j, (web::JSON{
             {"id", order},
             {"order_no", orderNo(order)},
             {"applicant_id", s.userID(kTeacher)},
             {"applicant", displayName(kTeacher)},
             {"lab_id", s.lab1()},
             {"purpose", "展示"},
             {"borrow_time", "2030-01-01T10:00:00+08:00"},
             {"expect_return_time", "2030-01-05T10:00:00.5+08:00"},
             {"actual_return_time", nullptr},
             {"status", "approved"},
             {"items", web::JSON::array({
                           web::JSON{{"id", line(second)},
                                     {"item_id", second},
                                     {"code", codeOf(second)},
                                     {"item_status", "reserved"},
                                     {"name", name + "乙"},
                                     {"lend_confirmed_at", nullptr},
                                     {"return_result", ""},
                                     {"returned_at", nullptr}},
                           web::JSON{{"id", line(first)},
                                     {"item_id", first},
                                     {"code", codeOf(first)},
                                     {"item_status", "in_stock"},
                                     {"name", name},
                                     {"lend_confirmed_at", "2030-01-02T10:00:00+08:00"},
                                     {"return_result", "intact"},
                                     {"returned_at", "2030-01-03T11:30:00+08:00"}},
                       })},
             {"approvals", web::JSON::array({web::JSON{{"result", "approved"},
                                                       {"comment", "  按时归还  "},
                                                       {"created_at", decided},
                                                       {"approver", displayName(kLabAdmin)}}})}}));
  // Confirms that the order expected above is really the order of the rows, with the first item
  // named in the request stored first.
  EXPECT_TRUE(line(second) < line(first));
}

TEST(OrderDetailTest, OnlyTheApplicantOrTheLabSeesAnOrder) {
  auto& s = Stack::get();
  auto order = mustSubmit(kTeacher, freshItems(s.lab1(), 1));
  const std::string lab1 = std::to_string(s.lab1()), lab2 = std::to_string(s.lab2());
  // The message depends on the caller's role: teachers and students are told that the order is
  // someone else's, administrators that it belongs to another lab.
  const std::string kOthers = "不能查看别人的借用单", kOtherLab = "不能查看其他实验室的借用单";
  struct Case {
    const char* name;
    std::string_view user;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;
  };
  // Belonging to the same lab is not enough for a teacher or student, who must be the applicant. A
  // super administrator may open the order from any position except when the header names a
  // different lab, which narrows the view just as it does for the lists.
  const Case cases[] = {
      {"applicant", kTeacher, orderPath(order), {}, 200, ""},
      {"lab admin", kLabAdmin, orderPath(order), {}, 200, ""},
      {"super admin", kAdmin, orderPath(order), {}, 200, ""},
      {"super admin naming the lab", kRootless, orderPath(order), {{"X-Lab-Id", lab1}}, 200, ""},
      {"super admin without a lab", kRootless, orderPath(order), {}, 200, ""},
      {"other teacher of the lab", kTeacher2, orderPath(order), {}, 403, kOthers},
      {"student of the lab", kStudent, orderPath(order), {}, 403, kOthers},
      {"teacher of lab 2", kOtherTeacher, orderPath(order), {}, 403, kOthers},
      {"teacher without a lab", kLablessTeacher, orderPath(order), {}, 403, kOthers},
      {"lab admin of lab 2", kOtherAdmin, orderPath(order), {}, 403, kOtherLab},
      {"lab admin without a lab", kLabless, orderPath(order), {}, 403, kOtherLab},
      {"super admin naming lab 2", kAdmin, orderPath(order), {{"X-Lab-Id", lab2}}, 403, kOtherLab},
      {"missing order", kAdmin, orderPath(987654321987), {}, 404, "借用单不存在"},
      {"id not a number", kAdmin, "/borrows/abc", {}, 400, "编号不正确"},
  };
  for (const auto& tc : cases) {
    auto r = s.call(tc.user, "GET", tc.target, "", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.status == 200) {
      EXPECT_EQ(bodyOf(r)["id"], order) << tc.name;
    } else {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    }
  }
}

// An order shown without its lines or decisions would pass for another order: a failed read
// of any part is the detail's failure.
TEST(OrderDetailTest, AFailedReadOfAnyPartAnswers500) {
  auto& s = Stack::get();
  auto order = mustSubmit(kTeacher, freshItems(s.lab1(), 2));
  ASSERT_EQ(decide(kLabAdmin, order, "approved").status, 200);
  struct Case {
    const char* table;
    const char* column;
  };
  // Each row breaks a different part of the detail: the order itself, its lines, the name of the
  // specimen and the decisions. The order is approved beforehand so that there is a decision to
  // read.
  const Case cases[] = {
      {"borrow_order", "purpose"},
      {"borrow_order_item", "return_result"},
      {"specimen", "name"},
      {"borrow_approval", "comment"},
  };
  for (const auto& tc : cases) {
    Response r;
    {
      // The inner block limits the hiding to the one request. The final request after the loop
      // expects 200 and so relies on the columns being back.
      HiddenColumn hidden(tc.table, tc.column);
      r = s.call(kTeacher, "GET", orderPath(order));
    }
    EXPECT_EQ(r.status, 500) << tc.table << "." << tc.column << ": " << r.body;
    EXPECT_EQ(errorOf(r), "读取借用单失败") << tc.table << "." << tc.column;
  }
  EXPECT_EQ(s.call(kTeacher, "GET", orderPath(order)).status, 200);
}

TEST(OrderDecisionTest, RefusesBadResultsMissingOrdersAndOtherLabs) {
  auto& s = Stack::get();
  auto items = freshItems(s.lab1(), 2);
  // One order serves the whole table, because no case may decide it; it has to be pending still
  // when the loop is done.
  auto order = mustSubmit(kTeacher, items);
  const std::string lab2 = std::to_string(s.lab2());
  const std::string kChoose = "请选择通过或驳回", kOtherLab = "不能查看其他实验室的借用单";
  const std::string target = orderPath(order) + "/approve";
  struct Case {
    const char* name;
    std::string_view user;
    std::string target, body;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;
  };
  // The result has to match a known word exactly, so "Approved" and "approved " are refused like a
  // missing one. A comment of the wrong type spoils the body even though the result is valid. The
  // teacher is stopped for the role, with a different message from the administrators who come
  // from the wrong lab.
  const Case cases[] = {
      {"no body", kLabAdmin, target, "", {}, 400, kChoose},
      {"not JSON", kLabAdmin, target, "{", {}, 400, kChoose},
      {"no result", kLabAdmin, target, R"({"comment":"好"})", {}, 400, kChoose},
      {"other result", kLabAdmin, target, R"({"result":"ok"})", {}, 400, kChoose},
      {"result in capitals", kLabAdmin, target, R"({"result":"Approved"})", {}, 400, kChoose},
      {"result with a space", kLabAdmin, target, R"({"result":"approved "})", {}, 400, kChoose},
      {"comment not text",
       kLabAdmin,
       target,
       R"({"result":"approved","comment":1})",
       {},
       400,
       kChoose},
      {"missing order",
       kLabAdmin,
       orderPath(987654321987) + "/approve",
       R"({"result":"approved"})",
       {},
       404,
       "借用单不存在"},
      {"lab admin of lab 2", kOtherAdmin, target, R"({"result":"rejected"})", {}, 403, kOtherLab},
      {"lab admin without a lab", kLabless, target, R"({"result":"rejected"})", {}, 403, kOtherLab},
      {"super admin naming lab 2",
       kAdmin,
       target,
       R"({"result":"approved"})",
       {{"X-Lab-Id", lab2}},
       403,
       kOtherLab},
      {"teacher", kTeacher2, target, R"({"result":"approved"})", {}, 403, "没有权限"},
  };
  for (const auto& tc : cases) {
    auto r = s.call(tc.user, "POST", tc.target, tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
  }
  // The checks come after the loop: a case that decided the order in spite of its error would
  // leave a changed status, an approval row or a released item.
  EXPECT_EQ(scalar(s.pool(), "SELECT status FROM borrow_order WHERE id = $1", order), "pending");
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM borrow_approval WHERE order_id = $1", order), 0);
  for (auto id : items) EXPECT_EQ(statusOf(id), "reserved");
}

TEST(OrderDecisionTest, OnlyTheSuperAdminDecidesItsOwnOrder) {
  auto& s = Stack::get();
  // The order lies in the administrator's own lab, so the lab check passes and the refusal can
  // only concern the applicant being the one who decides.
  auto own = mustSubmit(kLabAdmin, freshItems(s.lab1(), 1));
  auto r = decide(kLabAdmin, own, "approved");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(errorOf(r), "不能审批自己的借用单");
  EXPECT_EQ(scalar(s.pool(), "SELECT status FROM borrow_order WHERE id = $1", own), "pending");
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM borrow_approval WHERE order_id = $1", own), 0);

  // The same situation for the super administrator, who is let through and recorded as the
  // approver of their own order.
  auto root = mustSubmit(kAdmin, freshItems(s.lab1(), 1));
  r = decide(kAdmin, root, "approved");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT concat_ws('|', approver_id, result) FROM borrow_approval "
                   "WHERE order_id = $1",
                   root),
            fmt::format("{}|approved", s.userID(kAdmin)));
}

TEST(OrderDecisionTest, AnOrderIsDecidedOnce) {
  auto& s = Stack::get();
  for (std::string result : {"approved", "rejected"}) {
    SCOPED_TRACE(result);
    auto items = freshItems(s.lab1(), 2);
    auto order = mustSubmit(kTeacher, items);
    auto r = decide(kLabAdmin, order, result, "第一次");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
    // Tries the same answer again as well as the opposite one, by a user who may decide orders of
    // any lab. Repeating the first answer is therefore refused too and not taken as harmless.
    for (std::string again : {"approved", "rejected"}) {
      auto second = decide(kAdmin, order, again, "第二次");
      EXPECT_EQ(second.status, 400) << again << ": " << second.body;
      EXPECT_EQ(errorOf(second), "这张单已经审批过") << again;
    }
    // A second row would be joined with a comma, so this shows that the later attempts left
    // neither a decision nor a comment.
    EXPECT_EQ(scalar(s.pool(),
                     "SELECT string_agg(concat_ws('|', approver_id, result, comment), ',') "
                     "FROM borrow_approval WHERE order_id = $1",
                     order),
              fmt::format("{}|{}|第一次", s.userID(kLabAdmin), result));
    // The order's status takes the very word of the result, so the loop variable can be compared
    // with it directly.
    EXPECT_EQ(scalar(s.pool(), "SELECT status FROM borrow_order WHERE id = $1", order), result);
    // Approval leaves the items reserved for the hand-out; rejection puts them back in stock.
    for (auto id : items) EXPECT_EQ(statusOf(id), result == "approved" ? "reserved" : "in_stock");
    EXPECT_EQ(scalar(s.pool(),
                     "SELECT string_agg(concat_ws('|', user_id, target, detail), ',') FROM sys_log "
                     "WHERE action = '审批借用' AND detail LIKE $1 || ' %'",
                     orderNo(order)),
              fmt::format("{}|borrow_order|{} {}", s.userID(kLabAdmin), orderNo(order), result));
    // Neither decision moves stock, so the journal stays empty in both rounds.
    EXPECT_EQ(
        number(s.pool(), "SELECT count(*) FROM stock_movement WHERE item_id = ANY($1::bigint[])",
               db::arrayLiteral(items)),
        0);
  }
}

TEST(OrderDecisionTest, RejectionReleasesOnlyItemsStillReserved) {
  auto& s = Stack::get();
  auto items = freshItems(s.lab1(), 3);
  auto order = mustSubmit(kTeacher, items);
  // The middle item has since been found damaged.
  mustExec(s.pool(), "UPDATE specimen_item SET status = 'damaged' WHERE id = $1", items[1]);
  // The three codes are cached as reserved, the damaged item's included, although its row says
  // otherwise by now.
  for (auto id : items) ASSERT_NO_FATAL_FAILURE(cache(codeOf(id), "reserved"));

  auto r = decide(kLabAdmin, order, "rejected", "标本不足");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(statusOf(items[0]), "in_stock");
  EXPECT_EQ(statusOf(items[1]), "damaged");
  EXPECT_EQ(statusOf(items[2]), "in_stock");
  // The entries of all three are dropped, also that of the item whose status the rejection left
  // alone, so its outdated "reserved" does not survive.
  for (auto id : items) EXPECT_EQ(cached(codeOf(id)), "<none>") << id;

  // The released items may be asked for again at once.
  EXPECT_NE(mustSubmit(kTeacher2, {items[2], items[0]}), 0);
}

// Many applicants for one item at the same moment: the item's row lock lets one through and
// the others find the item reserved.
TEST(OrderRaceTest, ManyApplicantsForOneItemGetItOnce) {
  auto& s = Stack::get();
  const std::string_view users[] = {kTeacher,      kTeacher2, kStudent,
                                    kOtherStudent, kLabAdmin, kAdmin};
  // Must list the same accounts as users above. An account left out would be signed in by several
  // threads at once while they share the stack.
  signIn({kTeacher, kTeacher2, kStudent, kOtherStudent, kLabAdmin, kAdmin});
  auto item = freshItems(s.lab1(), 1)[0];
  auto code = codeOf(item);
  auto ordersBefore = number(s.pool(), "SELECT count(*) FROM borrow_order");

  // 24 callers over six accounts, so each account asks four times: thread i uses account i % 6. An
  // applicant thus also competes with their own requests.
  constexpr int kCallers = 24;
  // Created at full size so that each thread fills its own place and no lock is needed.
  std::vector<Response> answers(kCallers);
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Built before the wait, so that once the latch opens nothing but the request is left to do
      // and the calls overlap as much as possible.
      auto body = orderBody({item});
      start.arrive_and_wait();
      answers[static_cast<std::size_t>(i)] =
          s.call(users[static_cast<std::size_t>(i) % std::size(users)], "POST", "/borrows", body);
    });
  }
  for (auto& t : threads) t.join();

  int ok = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(errorOf(a), code + " 当前不可借用");
    }
  }
  EXPECT_EQ(ok, 1);
  // One success could still hide a second write. The line, the new order and the reservation are
  // counted separately to show that the losers stored nothing.
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM borrow_order_item WHERE item_id = $1", item), 1);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM borrow_order"), ordersBefore + 1);
  EXPECT_EQ(statusOf(item), "reserved");
}

// Decisions on one order at the same moment, approvals and rejections mixed: the order row's
// lock lets one through and the others find it decided.
TEST(OrderRaceTest, ConcurrentDecisionsOnOneOrderSucceedOnce) {
  auto& s = Stack::get();
  signIn({kLabAdmin, kAdmin, kTeacher});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto items = freshItems(s.lab1(), 2);
    auto order = mustSubmit(kTeacher, items);
    constexpr int kCallers = 8;
    std::vector<Response> answers(kCallers);
    std::latch start(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] =
            decide(i % 2 ? kAdmin : kLabAdmin, order, (i + round) % 2 ? "rejected" : "approved");
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(errorOf(a), "这张单已经审批过");
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM borrow_approval WHERE order_id = $1", order),
              1);
    // Which answer wins is left to chance, so it is read from the single decision row. The order's
    // status and the items have to agree with that row and not with some other request.
    auto result = scalar(s.pool(), "SELECT result FROM borrow_approval WHERE order_id = $1", order);
    EXPECT_EQ(scalar(s.pool(), "SELECT status FROM borrow_order WHERE id = $1", order), result);
    for (auto id : items) EXPECT_EQ(statusOf(id), result == "rejected" ? "in_stock" : "reserved");
  }
}

// Two submissions naming shared items in opposite orders, at the same moment, over several
// rounds: the rows are always locked in one order, so one of them gets the items and the other
// is told the first item it names is taken; neither is aborted as a deadlock.
TEST(OrderRaceTest, OppositeOrdersOfSharedItemsNeverDeadlock) {
  auto& s = Stack::get();
  signIn({kTeacher, kTeacher2});
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Items of two specimens, and a third of the first specimen, so that both the specimen
    // rows and the item rows are named out of order.
    auto x = freshItems(s.lab1(), 2);
    auto y = freshItems(s.lab1(), 1)[0];
    // With ids 10 and 11 for x and 12 for y the requests are 10, 12, 11 and 11, 12, 10. Locking in
    // the order named could leave one holding 10 and waiting for 11 while the other holds 11 and
    // waits for 10.
    const Ids requests[] = {{x[0], y, x[1]}, {x[1], y, x[0]}};
    std::array<Response, 2> answers;
    std::latch start(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
      // i is captured by value because the loop goes on while the thread runs; the requests,
      // answers and latch are shared by reference and outlive the threads, which are joined below.
      threads.emplace_back([&, i] {
        auto body = orderBody(requests[i]);
        start.arrive_and_wait();
        answers[i] = s.call(i == 0 ? kTeacher : kTeacher2, "POST", "/borrows", body);
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (answers[i].status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(answers[i].status, 400) << answers[i].body;
        // The loser names its items in its own order, so the expected code differs between the
        // two: x[0] for the first request and x[1] for the second. A request aborted by the
        // database would not carry this message.
        EXPECT_EQ(errorOf(answers[i]), codeOf(requests[i][0]) + " 当前不可借用");
      }
    }
    EXPECT_EQ(ok, 1);
    // Counts the orders that hold any of the three items. One means that the winner got its lines
    // and that the refused order left none behind.
    EXPECT_EQ(number(s.pool(),
                     "SELECT count(DISTINCT order_id) FROM borrow_order_item "
                     "WHERE item_id = ANY($1::bigint[])",
                     db::arrayLiteral(Ids{x[0], x[1], y})),
              1);
  }
}

}  // namespace
}  // namespace invtest
