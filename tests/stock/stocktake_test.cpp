/*
 * Exercises the stocktake routes end to end: requests go through the shared Stack, and the answers
 * are compared with what PostgreSQL and Redis hold afterwards. The usual path is create, which
 * snapshots a lab's items, then record, which stores the status found for one row, then a POST to
 * confirm, which writes found statuses back to the items. Small SQL helpers squeeze rows into
 * short strings so that one comparison covers several columns. The database and the standard labs
 * are shared between tests, so tests that need exact contents make their own lab, and before/after
 * counts assume nothing else writes meanwhile. The race tests use latches, or a row lock held in
 * an open transaction, to bring requests into conflict.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <latch>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include "inventory_stack.h"

namespace invtest {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// Stands for both a stocktake and a stocktake row that do not exist, so the tests using it rely on
// neither id sequence having reached this value.
constexpr std::int64_t kNoSuchID = 987654321;

// Today's local date as the server writes it into a default title.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Uses the time zone of the test process, so the result equals the server's default title only
  // when both resolve to the same local day. The formatted date takes ten characters and a
  // terminator, which fits the 16-byte buffer.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A lab of its own, so that a stocktake of it holds exactly the items a test makes there.
std::int64_t makeLab() {
  auto name = unique("盘点实验室");
  auto r = Stack::get().pool().queryRow("INSERT INTO lab (name, code) VALUES ($1, $2) RETURNING id",
                                        name, unique("STK-LAB"));
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do not
  // compile in a function that returns one. A failed insert is therefore reported here and the
  // caller goes on with lab 0.
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->int64(0, 0) : 0;
}

// The request header with which the super administrator works in one lab.
Headers inLab(std::int64_t lab) { return {{"X-Lab-Id", std::to_string(lab)}}; }

// The rest is appended as given and must bring its own slash: path(7, "/items") gives
// "/stocktakes/7/items", and path(7) gives "/stocktakes/7".
std::string path(std::int64_t stocktake, std::string_view rest = "") {
  return fmt::format("/stocktakes/{}{}", stocktake, rest);
}

// Creates a stocktake through the API and gives its id (0 when refused).
std::int64_t create(std::string_view user, const std::string& title, Headers headers = {}) {
  // Without headers the stocktake belongs to the lab of the user's own account; a super
  // administrator passes inLab to choose another.
  auto r = Stack::get().call(user, "POST", "/stocktakes", web::JSON{{"title", title}}.dump(),
                             std::move(headers));
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = bodyOf(r);
  // A refusal may carry no id, so the field is looked up before it is read. Callers that depend on
  // the stocktake check for 0 or fail at their next step.
  return j.is_object() && j.contains("id") ? j["id"].get<std::int64_t>() : 0;
}

// The stocktake's row of an item.
std::int64_t rowOf(std::int64_t stocktake, std::int64_t item) {
  // Expects one row per item in a stocktake, which is what the snapshot test verifies. The row id
  // found here, not the item id, is what the recording route takes.
  return number(Stack::get().pool(),
                "SELECT id FROM stocktake_item WHERE stocktake_id = $1 AND item_id = $2", stocktake,
                item);
}

// An empty status withdraws an earlier count. The response is returned unchecked, so the same
// helper serves refusals and can run inside threads whose answers are judged after the join.
Response record(std::string_view user, std::int64_t stocktake, std::int64_t row,
                const std::string& status, Headers headers = {}) {
  return Stack::get().call(user, "PUT", path(stocktake, "/items"),
                           web::JSON{{"id", row}, {"actual_status", status}}.dump(),
                           std::move(headers));
}

// A row's found status and flag as "actual|t" or "actual|f".
std::string rowState(std::int64_t row) {
  // In SQL, joining text with NULL gives NULL, so an uncounted row shows as "|f" only because its
  // actual_status is an empty string. A row found lost where in_stock was expected shows as
  // "lost|t".
  return scalar(Stack::get().pool(),
                "SELECT actual_status || '|' || CASE WHEN diff THEN 't' ELSE 'f' END "
                "FROM stocktake_item WHERE id = $1",
                row);
}

std::string itemStatus(std::int64_t item) {
  return scalar(Stack::get().pool(), "SELECT status FROM specimen_item WHERE id = $1", item);
}

std::string codeOf(std::int64_t item) {
  return scalar(Stack::get().pool(), "SELECT code FROM specimen_item WHERE id = $1", item);
}

std::string cached(const std::string& code) {
  auto v = Stack::get().redis().get("itemstat:" + code);
  if (!v) return "<error>";
  return *v ? **v : "<none>";
}

// The stocktake's status and whether it has its confirmation time, as "draft|no".
std::string stateOf(std::int64_t stocktake) {
  return scalar(Stack::get().pool(),
                "SELECT status || '|' || CASE WHEN confirmed_at IS NULL THEN 'no' ELSE 'yes' END "
                "FROM stocktake WHERE id = $1",
                stocktake);
}

// The movements a confirmation wrote, oldest first, as "item|from|to|ref_type|ref_id|operator|
// remark" joined by ", ".
std::string stocktakeMovements(std::int64_t stocktake) {
  // string_agg over no rows yields NULL, which coalesce turns into "" so that "no movements" can
  // be compared directly. concat_ws leaves NULL columns out, so a movement without a remark would
  // give a shorter entry and fail the comparison.
  return scalar(Stack::get().pool(),
                "SELECT coalesce(string_agg(concat_ws('|', item_id, from_status, to_status, "
                "ref_type, ref_id, operator_id, remark), ', ' ORDER BY id), '') "
                "FROM stock_movement WHERE move_type = 'stocktake' AND ref_id = $1",
                stocktake);
}

// An item's movements, oldest first, as "type:from>to" joined by ", ".
std::string movementsOf(std::int64_t item) {
  // The inner coalesce keeps a movement without a from_status visible as "type:>to". Without it
  // the joined text would be NULL and string_agg would drop that movement silently.
  return scalar(Stack::get().pool(),
                "SELECT coalesce(string_agg(move_type || ':' || coalesce(from_status, '') || '>' "
                "|| to_status, ', ' ORDER BY id), '') FROM stock_movement WHERE item_id = $1",
                item);
}

// The newest log row of an action as "user|username|target|detail".
std::string lastLog(std::string_view action) {
  // Looks at the whole log, not at one stocktake, so it must be called before another request logs
  // the same action.
  return scalar(Stack::get().pool(),
                "SELECT concat_ws('|', user_id, username, target, detail) FROM sys_log "
                "WHERE action = $1 ORDER BY id DESC LIMIT 1",
                action);
}

// Counts over all labs, so a stocktake created in the wrong lab by a refused request would show
// too.
std::int64_t stocktakeCount() {
  return number(Stack::get().pool(), "SELECT count(*) FROM stocktake");
}

// Waits until n statements of this database wait for a lock, or until done is set (a request
// that is not held back finishes instead).
bool waitForLockWaits(std::int64_t n, const std::atomic<bool>& done) {
  // The deadline uses the steady clock, so changing the system time neither shortens nor extends
  // it. It bounds the test when a request neither blocks nor finishes.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && !done) {
    // Counts the waiting sessions of the whole database without knowing which statement they run.
    // The result is meaningful only while no other work on this database blocks, hence the
    // comparison with at least n rather than with a particular session.
    if (number(Stack::get().pool(),
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock'") >= n) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // False means either that done was set first or that the time ran out; callers report both as
  // "never waited".
  return false;
}

TEST(StocktakeGuardTest, OnlyStocktakeManagersReachTheRoutes) {
  auto& s = Stack::get();
  // The stocktake really exists and is open, so a refusal of the GET or the confirmation cannot
  // come from a missing or closed stocktake.
  auto st = create(kLabAdmin, unique("权限"));
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/stocktakes", ""},
      {"POST", "/stocktakes", R"({"title":"t"})"},
      {"GET", path(st), ""},
      {"PUT", path(st, "/items"), R"({"id":1,"actual_status":"lost"})"},
      {"POST", path(st, "/confirm"), ""},
  };
  // Taken after the setup stocktake was created, so the count changes only if one of the refused
  // POST requests got through.
  auto before = stocktakeCount();
  for (auto user : {kTeacher, kStudent}) {
    for (const auto& tc : cases) {
      auto r = s.call(user, tc.method, tc.target, tc.body);
      EXPECT_EQ(r.status, 403) << user << " " << tc.method << " " << tc.target << ": " << r.body;
      EXPECT_EQ(errorOf(r), "没有权限") << user << " " << tc.method << " " << tc.target;
    }
  }
  EXPECT_EQ(stocktakeCount(), before);
  EXPECT_EQ(stateOf(st), "draft|no");
}

// The default title replaces whatever cannot serve as a title, including an unreadable body, and
// the request still succeeds. Blanks only decide whether a title counts as empty; a title with
// other characters is stored untrimmed.
TEST(StocktakeCreateTest, BlankAbsentOrUnreadableTitleBecomesTodaysDate) {
  auto& s = Stack::get();
  struct Case {
    const char* name;
    std::string body;
    std::string title;  // empty: today's default title
  };
  // In the raw strings the backslash sequences reach the server as JSON escapes and are decoded
  // there. The NUL case matters because a PostgreSQL text value cannot hold that character, so
  // passing it on would make the insert fail.
  const Case cases[] = {
      {"no body", "", ""},
      {"not JSON", "{\"title\":", ""},
      {"not an object", R"(["春季盘点"])", ""},
      {"title of the wrong type", R"({"title":5})", ""},
      {"title holding a NUL", R"({"title":"春季\u0000盘点"})", ""},
      {"null title", R"({"title":null})", ""},
      {"no title field", R"({"name":"春季盘点"})", ""},
      {"empty title", R"({"title":""})", ""},
      {"blank title", R"({"title":" \t\r\n "})", ""},
      {"title kept as sent", R"({"title":"  春季盘点 "})", "  春季盘点 "},
      {"title with inner blanks", R"({"title":"一号柜 复核"})", "一号柜 复核"},
  };
  for (const auto& tc : cases) {
    // The date is read on both sides of the request because midnight may pass in between. Either
    // day is accepted, since the server may have built the title before or after the change.
    auto before = today();
    auto r = s.call(kLabAdmin, "POST", "/stocktakes", tc.body);
    auto after = today();
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.body;
    auto id = bodyOf(r)["id"].get<std::int64_t>();
    auto title = scalar(s.pool(), "SELECT title FROM stocktake WHERE id = $1", id);
    if (tc.title.empty()) {
      EXPECT_TRUE(title == before + " 盘点" || title == after + " 盘点")
          << tc.name << ": " << title;
    } else {
      EXPECT_EQ(title, tc.title) << tc.name;
    }
    // The expected detail uses the title read back from the table, so the log must name the title
    // actually stored, default included, and not the text that was sent.
    EXPECT_EQ(lastLog("新建盘点"),
              fmt::format("{}|{}|stocktake|{}", s.userID(kLabAdmin), kLabAdmin, title))
        << tc.name;
  }
}

TEST(StocktakeCreateTest, SnapshotHoldsEveryItemOfTheLabInTheStatusItHas) {
  auto& s = Stack::get();
  auto lab = makeLab();
  auto insects = makeSpecimen(lab, unique("快照甲"));
  auto plants = makeSpecimen(lab, unique("快照乙"), "植物");
  std::vector<std::pair<std::int64_t, std::string>> items;
  int n = 0;
  for (const char* status : {"in_stock", "reserved", "borrowed", "damaged", "lost", "scrapped"}) {
    // Alternates between the two specimens: n is 1 for in_stock, which goes to insects, 2 for
    // reserved, which goes to plants, and so on. The snapshot must therefore gather items across
    // specimens of the lab, not just from one.
    auto spec = ++n % 2 ? insects : plants;
    items.emplace_back(makeItem(spec, unique("SNAP"), status), status);
  }
  // An item of another lab, which would add a seventh entry to the snapshot string if the lab
  // filter were missing.
  makeItem(makeSpecimen(s.lab2(), unique("别处")), unique("SNAPX"), "in_stock");

  auto title = unique("快照");
  auto id = create(kAdmin, title, inLab(lab));
  ASSERT_NE(id, 0);
  std::string want;
  for (const auto& [item, status] : items) {
    // Builds the text that the query below aggregates: items 7 and 8 would give "7:in_stock:|f,
    // 8:reserved:|f". The query sorts by item_id, so this relies on ids growing in the order the
    // items were made.
    want += fmt::format("{}{}:{}:|f", want.empty() ? "" : ", ", item, status);
  }
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT string_agg(item_id || ':' || expected_status || ':' || actual_status "
                   "|| '|' || CASE WHEN diff THEN 't' ELSE 'f' END, ', ' ORDER BY item_id) "
                   "FROM stocktake_item WHERE stocktake_id = $1",
                   id),
            want);
  // The missing confirmation time is replaced by "open" because concat_ws would otherwise skip it,
  // and a skipped column is easy to overlook in the comparison.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT concat_ws('|', lab_id, title, status, created_by, "
                   "coalesce(confirmed_at::text, 'open')) FROM stocktake WHERE id = $1",
                   id),
            fmt::format("{}|{}|draft|{}|open", lab, title, s.userID(kAdmin)));
  EXPECT_EQ(lastLog("新建盘点"),
            fmt::format("{}|{}|stocktake|{}", s.userID(kAdmin), kAdmin, title));

  // A lab administrator counts the own lab: one row per item of it, nothing of other labs.
  auto own = create(kLabAdmin, unique("本实验室"));
  EXPECT_EQ(number(s.pool(), "SELECT lab_id FROM stocktake WHERE id = $1", own), s.lab1());
  // Yields "rows/items/mismatches", where a mismatch is a row whose item belongs to another lab or
  // whose expected status is not the item's present one. For a lab with nine items the text must
  // be "9/9/0". Lab 1 is shared, so its size is queried rather than assumed, and no item of it may
  // change between the creation and this query.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT (SELECT count(*) FROM stocktake_item WHERE stocktake_id = $1) || '/' "
                   "|| (SELECT count(*) FROM specimen_item i JOIN specimen p "
                   "ON p.id = i.specimen_id WHERE p.lab_id = $2) || '/' "
                   "|| (SELECT count(*) FROM stocktake_item si JOIN specimen_item i "
                   "ON i.id = si.item_id JOIN specimen p ON p.id = i.specimen_id "
                   "WHERE si.stocktake_id = $1 AND (p.lab_id <> $2 OR si.expected_status <> "
                   "i.status))",
                   own, s.lab1()),
            fmt::format("{0}/{0}/0", number(s.pool(),
                                            "SELECT count(*) FROM specimen_item i JOIN specimen "
                                            "p ON p.id = i.specimen_id WHERE p.lab_id = $1",
                                            s.lab1())));

  // Items taken in later are not part of an earlier snapshot; a lab without items has none.
  makeItem(insects, unique("SNAPLATE"), "in_stock");
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM stocktake_item WHERE stocktake_id = $1", id),
            static_cast<std::int64_t>(items.size()));
  auto empty = create(kAdmin, unique("空"), inLab(makeLab()));
  ASSERT_NE(empty, 0);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM stocktake_item WHERE stocktake_id = $1", empty),
            0);
  auto detail = bodyOf(s.call(kAdmin, "GET", path(empty)));
  // The empty lab must give an empty array, not null or a missing field, so that clients can
  // iterate without a special case.
  EXPECT_EQ(detail["items"], web::JSON::array()) << detail.dump();
}

// The lab header counts only for super administrators: a lab administrator without a lab is
// refused even when naming an existing one. For a super administrator, 0 and text that is no
// number are treated like no header at all.
TEST(StocktakeCreateTest, WithoutALabNothingIsCreated) {
  auto& s = Stack::get();
  auto lab = makeLab();
  struct Case {
    const char* name;
    std::string_view user;
    Headers headers;
  };
  const Case cases[] = {
      {"lab administrator without a lab", kLabless, {}},
      {"lab administrator naming a lab", kLabless, inLab(lab)},
      {"super administrator without a lab", kRootless, {}},
      {"super administrator naming lab 0", kRootless, {{"X-Lab-Id", "0"}}},
      {"super administrator naming no number", kRootless, {{"X-Lab-Id", "abc"}}},
  };
  auto before = stocktakeCount();
  for (const auto& tc : cases) {
    auto r = s.call(tc.user, "POST", "/stocktakes", R"({"title":"无处"})", tc.headers);
    EXPECT_EQ(r.status, 400) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), "请先选择实验室") << tc.name;
  }
  EXPECT_EQ(stocktakeCount(), before);

  // A super administrator without a lab of the account's own counts the lab named.
  makeItem(makeSpecimen(lab, unique("指定")), unique("NAMED"), "in_stock");
  auto id = create(kRootless, unique("指定实验室"), inLab(lab));
  ASSERT_NE(id, 0);
  // The LEFT JOIN keeps the stocktake in the result when it has no rows. An empty snapshot would
  // then read "lab|0" and show what went wrong, instead of the query returning nothing.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT t.lab_id || '|' || count(si.id) FROM stocktake t "
                   "LEFT JOIN stocktake_item si ON si.stocktake_id = t.id WHERE t.id = $1 "
                   "GROUP BY t.lab_id",
                   id),
            fmt::format("{}|1", lab));
}

TEST(StocktakeListTest, LabScopedNewestFirstWithDiffCountAndConfirmation) {
  auto& s = Stack::get();
  auto lab = makeLab();
  auto labName = scalar(s.pool(), "SELECT name FROM lab WHERE id = $1", lab);
  auto spec = makeSpecimen(lab, unique("列表"));
  auto a = makeItem(spec, unique("LISTA"), "in_stock");
  auto b = makeItem(spec, unique("LISTB"), "in_stock");
  auto c = makeItem(spec, unique("LISTC"), "damaged");
  auto older = create(kAdmin, "第一次", inLab(lab));
  auto newer = create(kAdmin, "第二次", inLab(lab));
  // Two of these three counts differ from the snapshot: a is lost instead of in_stock, and c is
  // in_stock instead of damaged, while b matches. That makes the older diff count 2. The newer
  // stocktake only gets an empty status, which is no count and so no difference.
  ASSERT_EQ(record(kAdmin, older, rowOf(older, a), "lost", inLab(lab)).status, 200);
  ASSERT_EQ(record(kAdmin, older, rowOf(older, b), "in_stock", inLab(lab)).status, 200);
  ASSERT_EQ(record(kAdmin, older, rowOf(older, c), "in_stock", inLab(lab)).status, 200);
  ASSERT_EQ(record(kAdmin, newer, rowOf(newer, a), "", inLab(lab)).status, 200);

  // Requires the +08:00 offset, so a time sent in UTC or without an offset fails even if it names
  // the same instant. Fractions of a second are optional.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+08:00)");
  auto list = itemsOf(s.call(kAdmin, "GET", "/stocktakes", "", inLab(lab)));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  struct Want {
    std::int64_t id;
    const char* title;
    std::int64_t diffs;
  };
  // Newest first, so the second stocktake leads although the first one was worked on earlier and
  // has the differences.
  const Want wants[] = {{newer, "第二次", 0}, {older, "第一次", 2}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& got = list[i];
    EXPECT_EQ(got["id"], wants[i].id) << i;
    EXPECT_EQ(got["title"], wants[i].title) << i;
    EXPECT_EQ(got["status"], "draft") << i;
    EXPECT_EQ(got["lab_name"], labName) << i;
    EXPECT_EQ(got["diff_count"], wants[i].diffs) << i;
    EXPECT_TRUE(got["confirmed_at"].is_null()) << got.dump();
    EXPECT_TRUE(std::regex_match(got["created_at"].get<std::string>(), rfc3339)) << got.dump();
  }

  ASSERT_EQ(s.call(kAdmin, "POST", path(older, "/confirm"), "", inLab(lab)).status, 200);
  list = itemsOf(s.call(kAdmin, "GET", "/stocktakes", "", inLab(lab)));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[1]["status"], "confirmed");
  // Fatal on purpose: the next line reads the value as a string, which a null would not allow.
  ASSERT_TRUE(list[1]["confirmed_at"].is_string()) << list[1].dump();
  EXPECT_TRUE(std::regex_match(list[1]["confirmed_at"].get<std::string>(), rfc3339));
  EXPECT_EQ(list[1]["diff_count"], 2);  // the flags stay after confirmation
  EXPECT_TRUE(list[0]["confirmed_at"].is_null());

  // Each lab administrator sees the own lab only; the unscoped super administrator all labs.
  auto idsAndLabs = [&](std::string_view user) {
    std::map<std::int64_t, std::string> out;
    for (const auto& it : itemsOf(s.call(user, "GET", "/stocktakes"))) {
      out[it["id"].get<std::int64_t>()] = it["lab_name"].get<std::string>();
    }
    return out;
  };
  auto mine = create(kLabAdmin, unique("一号"));
  auto theirs = create(kOtherAdmin, unique("二号"));
  auto lab1Name = scalar(s.pool(), "SELECT name FROM lab WHERE id = $1", s.lab1());
  auto lab2Name = scalar(s.pool(), "SELECT name FROM lab WHERE id = $1", s.lab2());
  for (const auto& [user, own, ownName] :
       {std::tuple{kLabAdmin, mine, lab1Name}, std::tuple{kOtherAdmin, theirs, lab2Name}}) {
    auto seen = idsAndLabs(user);
    EXPECT_TRUE(seen.contains(own)) << user;
    // Other tests leave stocktakes in these labs, so the list has no fixed length. Checking the
    // lab name of whatever is listed proves the scope without knowing the entries.
    for (const auto& [id, name] : seen) EXPECT_EQ(name, ownName) << user << " sees " << id;
  }
  auto all = idsAndLabs(kAdmin);
  for (auto id : {older, newer, mine, theirs}) EXPECT_TRUE(all.contains(id)) << id;
  // Newest first across labs as well.
  auto raw = itemsOf(s.call(kAdmin, "GET", "/stocktakes"));
  // Starts at 1 to compare neighbours. Requiring a strict decrease also catches a stocktake listed
  // twice, which a join with the detail rows could cause.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    EXPECT_GT(raw[i - 1]["id"].get<std::int64_t>(), raw[i]["id"].get<std::int64_t>());
  }
}

TEST(StocktakeDetailTest, RowsInCodeOrderAndHiddenFromOtherLabs) {
  auto& s = Stack::get();
  auto lab = makeLab();
  // The codes share one prefix and differ only in their last letter, so they sort A, B, C while
  // the items are made in the order B, C, A. Sorting by item or row id instead of code would
  // therefore be noticed.
  auto prefix = unique("DET");
  auto first = makeSpecimen(lab, unique("明细甲"));
  auto second = makeSpecimen(lab, unique("明细乙"));
  // Made in another order than their codes sort.
  auto b = makeItem(first, prefix + "-B", "borrowed");
  auto c = makeItem(second, prefix + "-C", "in_stock");
  auto a = makeItem(second, prefix + "-A", "lost");
  auto title = unique("明细");
  auto id = create(kAdmin, title, inLab(lab));
  ASSERT_EQ(record(kAdmin, id, rowOf(id, c), "damaged", inLab(lab)).status, 200);
  ASSERT_EQ(record(kAdmin, id, rowOf(id, a), "lost", inLab(lab)).status, 200);

  auto name = [&](std::int64_t spec) {
    return scalar(s.pool(), "SELECT name FROM specimen WHERE id = $1", spec);
  };
  // Builds a row as the API should send it. Code and name are read from the tables, because the
  // detail must join them in from the item and its specimen.
  auto row = [&](std::int64_t item, std::int64_t spec, const char* expected, const char* actual,
                 bool diff) {
    return web::JSON{{"id", rowOf(id, item)},       {"code", codeOf(item)},    {"name", name(spec)},
                     {"expected_status", expected}, {"actual_status", actual}, {"diff", diff}};
  };
  // Compared as a whole document, so an additional or missing field fails as well as a wrong
  // value. Row b was never counted and must appear with an empty actual_status and no flag, not be
  // left out.
  web::JSON want{{"id", id},
                 {"lab_id", lab},
                 {"title", title},
                 {"status", "draft"},
                 {"items", web::JSON::array({row(a, second, "lost", "lost", false),
                                             row(b, first, "borrowed", "", false),
                                             row(c, second, "in_stock", "damaged", true)})}};
  auto r = s.call(kAdmin, "GET", path(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), want);
  EXPECT_EQ(bodyOf(s.call(kAdmin, "GET", path(id), "", inLab(lab))), want);

  struct Case {
    const char* name;
    std::string_view user;
    std::string target;
    Headers headers;
  };
  // A stocktake of another lab gets the same status and message as one that does not exist, so the
  // answer does not reveal that the id is in use.
  const Case cases[] = {
      {"first lab's administrator", kLabAdmin, path(id), {}},
      {"second lab's administrator", kOtherAdmin, path(id), {}},
      {"super administrator in another lab", kAdmin, path(id), inLab(s.lab2())},
      {"no such stocktake", kAdmin, path(kNoSuchID), {}},
  };
  for (const auto& tc : cases) {
    auto res = s.call(tc.user, "GET", tc.target, "", tc.headers);
    EXPECT_EQ(res.status, 404) << tc.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), "盘点单不存在") << tc.name;
  }
}

TEST(StocktakeRecordTest, FoundStatusSetsAndClearsTheFlag) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("记录"));
  auto item = makeItem(spec, unique("REC"), "in_stock");
  // Stays uncounted throughout, to show that recording touches only the row named and not other
  // rows of the stocktake.
  auto neighbour = makeItem(spec, unique("RECN"), "in_stock");
  auto id = create(kLabAdmin, unique("记录"));
  auto row = rowOf(id, item);
  // Read after the creation, which writes a log row of its own; from here on the number must not
  // move.
  auto logged = number(s.pool(), "SELECT count(*) FROM sys_log");
  struct Step {
    const char* found;
    const char* state;
  };
  // The flag is worked out anew at each step against the expected "in_stock", so a later count
  // overrides an earlier one in both directions and an empty one clears the flag.
  const Step steps[] = {
      {"lost", "lost|t"},          // differs from the expected "in_stock"
      {"", "|f"},                  // withdrawn
      {"in_stock", "in_stock|f"},  // as expected
      {"damaged", "damaged|t"},    // recorded again
      {"scrapped", "scrapped|t"},
      {"in_stock", "in_stock|f"},
  };
  for (const auto& step : steps) {
    auto r = record(kLabAdmin, id, row, step.found);
    ASSERT_EQ(r.status, 200) << step.found << ": " << r.body;
    EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
    EXPECT_EQ(rowState(row), step.state) << step.found;
    auto detail = itemsOf(s.call(kLabAdmin, "GET", path(id)));
    // The stocktake covers the whole of lab 1, including items left by other tests, so the row is
    // picked out by its id.
    for (const auto& it : detail) {
      if (it["id"] != row) continue;
      EXPECT_EQ(it["actual_status"], step.found);
      EXPECT_EQ(it["diff"], std::string_view(step.state).ends_with("|t")) << step.found;
    }
  }
  EXPECT_EQ(rowState(rowOf(id, neighbour)), "|f");
  // Recording changes no item and writes no log row.
  EXPECT_EQ(itemStatus(item), "in_stock");
  EXPECT_EQ(movementsOf(item), "");
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM sys_log"), logged);
}

// The cases start from a row already counted as lost. Most of them try to store "damaged", so a
// refused request that wrote anyway would change "lost|t" and be noticed.
TEST(StocktakeRecordTest, RefusedRecordingsChangeNothing) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("拒绝"));
  auto item = makeItem(spec, unique("REF"), "in_stock");
  auto id = create(kLabAdmin, unique("拒绝"));
  // Holds its own row for the same item. A row id from here is valid in itself but does not belong
  // to the stocktake in the path.
  auto other = create(kLabAdmin, unique("另一张"));
  auto row = rowOf(id, item);
  auto otherRow = rowOf(other, item);
  ASSERT_EQ(record(kLabAdmin, id, row, "lost").status, 200);

  auto body = [](std::int64_t r, const std::string& status) {
    return web::JSON{{"id", r}, {"actual_status", status}}.dump();
  };
  struct Case {
    const char* name;
    std::string_view user;
    std::int64_t stocktake;
    std::string body;
    std::string error;
  };
  const std::string kBadStatus = "盘点状态不正确", kNoRow = "请选择盘点明细",
                    kClosed = "盘点已确认，不能再改";
  // The expected message shows which rule answers. A body that cannot be read as a whole,
  // including a status of the wrong type beside a valid id, counts as naming no row. Another lab's
  // administrator gets the "closed" message with 400 here, unlike the 404 of the detail and
  // confirm routes. In the fmt strings doubled braces stand for single ones: row 7 gives an id of
  // 7.5 in the fractional case.
  const Case cases[] = {
      {"unknown status", kLabAdmin, id, body(row, "bogus"), kBadStatus},
      {"status in capitals", kLabAdmin, id, body(row, "IN_STOCK"), kBadStatus},
      {"status after a blank", kLabAdmin, id, body(row, " in_stock"), kBadStatus},
      {"status before a blank", kLabAdmin, id, body(row, "in_stock "), kBadStatus},
      {"blank status", kLabAdmin, id, body(row, " "), kBadStatus},
      {"row of another stocktake", kLabAdmin, id, body(otherRow, "damaged"), kNoRow},
      {"row of none", kLabAdmin, id, body(kNoSuchID, "damaged"), kNoRow},
      {"row id 0", kLabAdmin, id, body(0, "damaged"), kNoRow},
      {"negative row id", kLabAdmin, id, body(-row, "damaged"), kNoRow},
      {"no row id", kLabAdmin, id, R"({"actual_status":"damaged"})", kNoRow},
      {"row id as text", kLabAdmin, id,
       fmt::format(R"({{"id":"{}","actual_status":"damaged"}})", row), kNoRow},
      {"fractional row id", kLabAdmin, id,
       fmt::format(R"({{"id":{}.5,"actual_status":"damaged"}})", row), kNoRow},
      {"status of the wrong type", kLabAdmin, id,
       fmt::format(R"({{"id":{},"actual_status":3}})", row), kNoRow},
      {"no body", kLabAdmin, id, "", kNoRow},
      {"not JSON", kLabAdmin, id, "{\"id\":", kNoRow},
      {"not an object", kLabAdmin, id, fmt::format("[{}]", row), kNoRow},
      {"another lab's administrator", kOtherAdmin, id, body(row, "damaged"), kClosed},
      {"no such stocktake", kLabAdmin, kNoSuchID, body(row, "damaged"), kClosed},
  };
  for (const auto& tc : cases) {
    auto r = s.call(tc.user, "PUT", path(tc.stocktake, "/items"), tc.body);
    EXPECT_EQ(r.status, 400) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    EXPECT_EQ(rowState(row), "lost|t") << tc.name;
    EXPECT_EQ(rowState(otherRow), "|f") << tc.name;
  }

  // Once confirmed, nothing more is recorded, not even the status the item now has.
  ASSERT_EQ(s.call(kLabAdmin, "POST", path(id, "/confirm")).status, 200);
  // "lost" would leave the row as it is and "" would withdraw it; both are refused too, so the
  // check is on the stocktake being closed, not on whether anything would change.
  for (const char* found : {"damaged", "lost", ""}) {
    auto r = record(kLabAdmin, id, row, found);
    EXPECT_EQ(r.status, 400) << found << ": " << r.body;
    EXPECT_EQ(errorOf(r), kClosed) << found;
    EXPECT_EQ(rowState(row), "lost|t") << found;
  }
  // The other stocktake of the same item is still open.
  ASSERT_EQ(record(kLabAdmin, other, otherRow, "lost").status, 200);
  EXPECT_EQ(rowState(otherRow), "lost|t");  // flagged against the status at its creation
}

// The five items cover the ways a count can relate to the item's current status: changed since the
// count, already as found, different from the start, matching, and not counted at all.
TEST(StocktakeConfirmTest, WritesFoundStatusesBackWithMovementsAndDropsTheirCache) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("确认"));
  auto lent = makeItem(spec, unique("CONFL"), "in_stock");
  auto lostAlready = makeItem(spec, unique("CONFX"), "in_stock");
  auto damaged = makeItem(spec, unique("CONFD"), "in_stock");
  auto asExpected = makeItem(spec, unique("CONFE"), "reserved");
  auto uncounted = makeItem(spec, unique("CONFU"), "in_stock");
  auto title = unique("确认盘点");
  auto id = create(kLabAdmin, title);
  struct Count {
    std::int64_t item;
    const char* found;
  };
  for (const auto& [item, found] : {Count{lent, "in_stock"}, Count{lostAlready, "lost"},
                                    Count{damaged, "damaged"}, Count{asExpected, "reserved"}}) {
    ASSERT_EQ(record(kLabAdmin, id, rowOf(id, item), found).status, 200) << found;
  }
  // Between the count and the confirmation one item is lent and another reported lost.
  mustExec(s.pool(), "UPDATE specimen_item SET status = 'borrowed' WHERE id = $1", lent);
  mustExec(s.pool(), "UPDATE specimen_item SET status = 'lost' WHERE id = $1", lostAlready);
  // Plants a recognisable value in the cache, with a lifetime far longer than the test, so that a
  // missing key later means it was deleted and not that it expired.
  for (auto item : {lent, lostAlready, damaged, asExpected, uncounted}) {
    ASSERT_TRUE(s.redis().set("itemstat:" + codeOf(item), "stale", std::chrono::seconds(600)));
  }

  auto r = s.call(kLabAdmin, "POST", path(id, "/confirm"));
  ASSERT_EQ(r.status, 200) << r.body;
  // A confirmation compares the found status with the item's current one, not with the snapshot.
  // The lent item was found as expected but is now borrowed, so it is set back to in_stock; the
  // damaged one changes as counted. The item already lost needs nothing, and neither do the
  // matching and the uncounted one, which leaves 2.
  EXPECT_EQ(bodyOf(r), (web::JSON{{"adjusted", 2}}));
  auto op = s.userID(kLabAdmin);
  // The arguments are numbered because the stocktake and operator ids occur in both entries. The
  // lent item's movement starts from borrowed, its status at confirmation, not from the in_stock
  // of the snapshot.
  EXPECT_EQ(stocktakeMovements(id), fmt::format("{0}|borrowed|in_stock|stocktake|{2}|{3}|盘点调整, "
                                                "{1}|in_stock|damaged|stocktake|{2}|{3}|盘点调整",
                                                lent, damaged, id, op));
  struct Want {
    std::int64_t item;
    const char* status;
    const char* cache;
  };
  // Only the two adjusted items lose their cache entry. "stale" must survive for the others, which
  // proves that the deletion is limited to items whose status changed.
  for (const auto& w : {Want{lent, "in_stock", "<none>"}, Want{lostAlready, "lost", "stale"},
                        Want{damaged, "damaged", "<none>"}, Want{asExpected, "reserved", "stale"},
                        Want{uncounted, "in_stock", "stale"}}) {
    EXPECT_EQ(itemStatus(w.item), w.status) << w.item;
    EXPECT_EQ(cached(codeOf(w.item)), w.cache) << w.item;
    (void)s.redis().del("itemstat:" + codeOf(w.item));
  }
  EXPECT_EQ(stateOf(id), "confirmed|yes");
  EXPECT_EQ(lastLog("确认盘点"), fmt::format("{}|{}|stocktake|{} 调整 2 件", op, kLabAdmin, title));

  // A second confirmation must be refused before it adjusts anything, so the movement count stays
  // at 2 and the lent item keeps its status.
  auto again = s.call(kLabAdmin, "POST", path(id, "/confirm"));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(errorOf(again), "盘点已确认");
  EXPECT_EQ(number(s.pool(),
                   "SELECT count(*) FROM stock_movement WHERE ref_id = $1 AND "
                   "ref_type = 'stocktake'",
                   id),
            2);
  EXPECT_EQ(itemStatus(lent), "in_stock");
}

TEST(StocktakeConfirmTest, WithoutCountsItClosesAndOtherLabsFindNothing) {
  auto& s = Stack::get();
  makeItem(makeSpecimen(s.lab1(), unique("空确认")), unique("CONF0"), "in_stock");
  auto title = unique("无计数");
  auto id = create(kLabAdmin, title);
  struct Case {
    const char* name;
    std::string_view user;
    std::int64_t stocktake;
    Headers headers;
  };
  // These run before the real confirmation, while the stocktake is still open, so that a wrongly
  // accepted one would show as a changed state.
  const Case cases[] = {
      {"second lab's administrator", kOtherAdmin, id, {}},
      {"super administrator in another lab", kAdmin, id, inLab(s.lab2())},
      {"no such stocktake", kLabAdmin, kNoSuchID, {}},
  };
  for (const auto& tc : cases) {
    auto r = s.call(tc.user, "POST", path(tc.stocktake, "/confirm"), "", tc.headers);
    EXPECT_EQ(r.status, 404) << tc.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), "盘点单不存在") << tc.name;
    EXPECT_EQ(stateOf(id), "draft|no") << tc.name;
  }

  auto r = s.call(kLabAdmin, "POST", path(id, "/confirm"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Uncounted rows are not taken as lost items: nothing is adjusted, yet the stocktake still
  // closes and the confirmation is logged with 0.
  EXPECT_EQ(bodyOf(r), (web::JSON{{"adjusted", 0}}));
  EXPECT_EQ(stateOf(id), "confirmed|yes");
  EXPECT_EQ(stocktakeMovements(id), "");
  EXPECT_EQ(lastLog("确认盘点"),
            fmt::format("{}|{}|stocktake|{} 调整 0 件", s.userID(kLabAdmin), kLabAdmin, title));
  EXPECT_EQ(bodyOf(s.call(kLabAdmin, "GET", path(id)))["status"], "confirmed");
}

TEST(StocktakeRaceTest, ConcurrentConfirmationsOfOneStocktakeApplyOnce) {
  auto& s = Stack::get();
  auto lab = makeLab();
  auto spec = makeSpecimen(lab, unique("并发确认"));
  s.call(kAdmin, "GET", "/stocktakes");  // signed in before the threads start
  // Repeats with fresh items and a fresh stocktake, since the order in which the threads reach the
  // server varies from round to round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::int64_t> items;
    for (int i = 0; i < 3; ++i) items.push_back(makeItem(spec, unique("CC"), "in_stock"));
    auto title = unique("并发");
    auto id = create(kAdmin, title, inLab(lab));
    for (auto item : items) ASSERT_EQ(record(kAdmin, id, rowOf(id, item), "lost").status, 200);

    constexpr int kCallers = 6;
    // Sized before the threads start, so nothing reallocates while they run. Each thread writes
    // only its own element, and the elements are read after the joins, so no lock is needed.
    std::vector<Response> answers(kCallers);
    // Releases the callers together once the last has arrived, which makes their requests overlap
    // far more than starting the threads one by one would.
    std::latch ready(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = s.call(kAdmin, "POST", path(id, "/confirm"));
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++ok;
        EXPECT_EQ(bodyOf(a), (web::JSON{{"adjusted", 3}}));
      } else {
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(errorOf(a), "盘点已确认");
      }
    }
    // One caller closes the stocktake and the other five find it closed. The checks below then
    // show that the changes and the log row were written once and not per caller.
    EXPECT_EQ(ok, 1);
    for (auto item : items) {
      EXPECT_EQ(movementsOf(item), "stocktake:in_stock>lost") << item;
      EXPECT_EQ(itemStatus(item), "lost");
    }
    EXPECT_EQ(number(s.pool(),
                     "SELECT count(*) FROM sys_log WHERE action = '确认盘点' AND "
                     "detail = $1",
                     title + " 调整 3 件"),
              1);
  }
}

// A confirmation waits for an item row that another transaction holds, and that transaction
// changes the item's status before it lets go: the confirmation must start the item's change
// from the status it finds then, and not count an item that already is as found.
TEST(StocktakeRaceTest, ConfirmationStartsFromTheStatusCommittedWhileItWaited) {
  auto& s = Stack::get();
  // The held item is out on loan and counted "lost"; the other transaction takes it back.
  struct Case {
    const char* name;
    const char* returnedAs;  // the status the return gives the item
    std::int64_t adjusted;
    const char* movements;  // of the held item, oldest first
  };
  // Both items are adjusted in the first case. In the second the held item is already lost when
  // the confirmation gets its lock, so only the free item counts and no stocktake movement is
  // added to the held one.
  const Case cases[] = {
      {"returned intact", "in_stock", 2, "return:borrowed>in_stock, stocktake:in_stock>lost"},
      {"returned as lost", "lost", 1, "return:borrowed>lost"},
  };
  auto spec = makeSpecimen(s.lab1(), unique("竞争"));
  s.call(kLabAdmin, "GET", "/stocktakes");  // signed in before the thread starts
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto held = makeItem(spec, unique("HELD"), "borrowed");
    auto free = makeItem(spec, unique("FREE"), "in_stock");
    auto id = create(kLabAdmin, unique("竞争"));
    ASSERT_EQ(record(kLabAdmin, id, rowOf(id, held), "lost").status, 200);
    ASSERT_EQ(record(kLabAdmin, id, rowOf(id, free), "damaged").status, 200);

    auto tx = s.pool().begin();
    ASSERT_TRUE(tx) << tx.error().message;
    // The row lock lasts until the commit below, and the confirmation has to wait for it before it
    // can change the held item.
    ASSERT_TRUE(tx->queryRow("SELECT status FROM specimen_item WHERE id = $1 FOR UPDATE", held));
    // Atomic because the main thread polls it while the other thread runs. The answer itself is a
    // plain object and may be read only after the join.
    std::atomic<bool> done{false};
    Response answer;
    std::thread confirm([&] {
      answer = s.call(kLabAdmin, "POST", path(id, "/confirm"));
      done = true;
    });
    // From here to the join nothing may return early: a fatal assertion would destroy a joinable
    // std::thread, which ends the program. The results are therefore kept in variables and checked
    // after the join. Waiting first also ensures that the status changes while the confirmation is
    // already blocked.
    bool waited = waitForLockWaits(1, done);
    auto changed =
        tx->exec("UPDATE specimen_item SET status = $2 WHERE id = $1", held, tc.returnedAs);
    auto moved = tx->exec(
        "INSERT INTO stock_movement (item_id, move_type, from_status, to_status) "
        "VALUES ($1, 'return', 'borrowed', $2)",
        held, tc.returnedAs);
    // Must come before the join, since the confirmation cannot finish while this transaction holds
    // the row.
    auto committed = tx->commit();
    confirm.join();
    ASSERT_TRUE(changed && moved && committed);
    EXPECT_TRUE(waited) << "the confirmation never waited for the held item";

    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(bodyOf(answer), (web::JSON{{"adjusted", tc.adjusted}}));
    EXPECT_EQ(itemStatus(held), "lost");
    // The first entry is the return inserted above; a second one appears only if the confirmation
    // changed the item. Had it started from the status before its wait, the first case would show
    // borrowed>lost instead of in_stock>lost.
    EXPECT_EQ(movementsOf(held), tc.movements);
    EXPECT_EQ(itemStatus(free), "damaged");
    EXPECT_EQ(movementsOf(free), "stocktake:in_stock>damaged");
  }
}

// A recording that has found the stocktake open but not yet saved its count holds a
// confirmation back until the count is saved; the confirmation then applies it.
TEST(StocktakeRaceTest, ConfirmationWaitsForARecordingUnderWay) {
  auto& s = Stack::get();
  auto lab = makeLab();
  auto item = makeItem(makeSpecimen(lab, unique("记录中")), unique("UNDERWAY"), "in_stock");
  auto id = create(kAdmin, unique("记录中"), inLab(lab));
  auto row = rowOf(id, item);
  s.call(kAdmin, "GET", "/stocktakes");  // signed in before the threads start

  // Holding the row keeps the recording between its check and its save.
  auto tx = s.pool().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  // Locks the stocktake row that the recording wants to update, not the item, so the recording
  // stops after finding the stocktake open.
  ASSERT_TRUE(tx->queryRow("SELECT id FROM stocktake_item WHERE id = $1 FOR UPDATE", row));
  std::atomic<bool> recorded{false}, confirmed{false};
  Response recording, confirmation;
  std::thread recorder([&] {
    recording = record(kAdmin, id, row, "damaged", inLab(lab));
    recorded = true;
  });
  // The recording must be blocked before the confirmation starts; otherwise the confirmation could
  // close the stocktake first and the recording would be refused.
  bool recorderWaited = waitForLockWaits(1, recorded);
  std::thread confirmer([&] {
    confirmation = s.call(kAdmin, "POST", path(id, "/confirm"), "", inLab(lab));
    confirmed = true;
  });
  // Two waiters are needed now: the recording waits for this transaction, and the confirmation for
  // the recording. A confirmation that ran straight through would set confirmed and make this
  // false.
  bool confirmationWaited = waitForLockWaits(2, confirmed);
  // Releases the recording, whose end in turn releases the confirmation. Both joins depend on this
  // commit, and the fatal assertions wait until after them.
  auto committed = tx->commit();
  recorder.join();
  confirmer.join();
  ASSERT_TRUE(committed);
  EXPECT_TRUE(recorderWaited) << "the recording never waited for the held row";
  EXPECT_TRUE(confirmationWaited) << "the confirmation did not wait for the recording";

  EXPECT_EQ(recording.status, 200) << recording.body;
  ASSERT_EQ(confirmation.status, 200) << confirmation.body;
  // One adjustment proves that the confirmation read the count after it was saved; had it read
  // earlier, the row would have been uncounted and the result 0.
  EXPECT_EQ(bodyOf(confirmation), (web::JSON{{"adjusted", 1}}));
  EXPECT_EQ(rowState(row), "damaged|t");
  EXPECT_EQ(itemStatus(item), "damaged");
  EXPECT_EQ(movementsOf(item), "stocktake:in_stock>damaged");
}

TEST(StocktakeRaceTest, ConcurrentRecordingsAreAllSaved) {
  auto& s = Stack::get();
  auto lab = makeLab();
  auto spec = makeSpecimen(lab, unique("并发记录"));
  constexpr int kThreads = 6, kPerThread = 5;
  const char* const kFound[] = {"in_stock", "reserved", "borrowed", "damaged", "lost", "scrapped"};
  std::vector<std::int64_t> items;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    items.push_back(makeItem(spec, unique("CR"), "in_stock"));
  }
  auto id = create(kAdmin, unique("并发记录"), inLab(lab));
  std::vector<std::int64_t> rows;
  for (auto item : items) rows.push_back(rowOf(id, item));
  // Cycles through the six statuses by index: row 8 gets kFound[2], "borrowed". Neighbouring rows
  // thus get different values, so a count saved to the wrong row is likely to show.
  auto foundFor = [&](std::size_t i) { return std::string(kFound[i % std::size(kFound)]); };

  std::vector<Response> answers(rows.size());
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int k = 0; k < kPerThread; ++k) {
        // Gives each thread its own block of five rows: thread 2 at k = 3 handles row 13. The
        // blocks do not overlap and together cover rows 0 to 29, so no two threads write the same
        // answer or row.
        auto i = static_cast<std::size_t>(t * kPerThread + k);
        answers[i] = record(kAdmin, id, rows[i], foundFor(i), inLab(lab));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << i << ": " << answers[i].body;
    EXPECT_EQ(rowState(rows[i]), foundFor(i) + (foundFor(i) == "in_stock" ? "|f" : "|t")) << i;
  }
  // One status in six is in_stock and matches the snapshot, so 30 - 30 / 6 = 25 rows differ. This
  // is exact because the number of rows is a multiple of six. The lab is new and has this one
  // stocktake, so it is the first in the list.
  EXPECT_EQ(itemsOf(s.call(kAdmin, "GET", "/stocktakes", "", inLab(lab)))[0]["diff_count"],
            rows.size() - rows.size() / std::size(kFound));
}

// Recordings that race a confirmation are either saved before it, and then applied by it, or
// refused; none is saved into a stocktake that is already closed.
TEST(StocktakeRaceTest, RecordingsRacingAConfirmationAreAppliedOrRefused) {
  auto& s = Stack::get();
  auto lab = makeLab();
  auto spec = makeSpecimen(lab, unique("记录确认"));
  constexpr int kRows = 12;
  std::vector<std::int64_t> items;
  for (int i = 0; i < kRows; ++i) items.push_back(makeItem(spec, unique("RC"), "in_stock"));
  auto id = create(kAdmin, unique("记录确认"), inLab(lab));
  std::vector<std::int64_t> rows;
  for (auto item : items) rows.push_back(rowOf(id, item));

  std::vector<Response> answers(rows.size());
  Response confirmed;
  // One place more than there are rows, for the confirming thread, so that it starts together with
  // the recordings.
  std::latch ready(kRows + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = record(kAdmin, id, rows[i], "damaged", inLab(lab));
    });
  }
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    confirmed = s.call(kAdmin, "POST", path(id, "/confirm"), "", inLab(lab));
  });
  for (auto& t : threads) t.join();

  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // How many recordings get in before the confirmation varies from run to run, so the test counts
  // them instead of expecting a number. With 7 saved, the other 5 must be refused and the
  // confirmation must report 7 adjusted.
  std::int64_t saved = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    if (answers[i].status == 200) {
      ++saved;
      EXPECT_EQ(rowState(rows[i]), "damaged|t");
      EXPECT_EQ(itemStatus(items[i]), "damaged");
    } else {
      EXPECT_EQ(answers[i].status, 400) << answers[i].body;
      EXPECT_EQ(errorOf(answers[i]), "盘点已确认，不能再改");
      // A refused recording must leave its row uncounted and its item in_stock. A row saved after
      // closing would show "damaged|t" here beside an item that was never adjusted.
      EXPECT_EQ(rowState(rows[i]), "|f");
      EXPECT_EQ(itemStatus(items[i]), "in_stock");
    }
  }
  EXPECT_EQ(bodyOf(confirmed), (web::JSON{{"adjusted", saved}}));
}

}  // namespace
}  // namespace invtest
