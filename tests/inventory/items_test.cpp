/*
 * Tests the routes for listing, moving, scrapping and scanning items and for the movement journal.
 * Each test makes its own rows, sends requests as different accounts, and then checks the answer
 * and often the database, the log or the Redis cache directly. The database is shared by the whole
 * program, so list queries filter by a unique name or code and never count on being alone. Several
 * tests run a table of cases in order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <thread>

#include "inventory_stack.h"

namespace invtest {
namespace {

// The make functions return only an id, so a code built inline with unique() is read back here.
std::string codeOf(std::int64_t item) {
  return scalar(Stack::get().pool(), "SELECT code FROM specimen_item WHERE id = $1", item);
}

std::string cached(const std::string& code) {
  auto v = Stack::get().redis().get("itemstat:" + code);
  if (!v) return "<error>";
  return *v ? **v : "<none>";
}

TEST(ItemListTest, ScopedFilteredNewestFirstWithLabels) {
  auto& s = Stack::get();
  auto name = unique("ItemList");
  auto cab = unique("IL");
  auto loc = makeLocation(s.lab1(), cab, "3", "05");
  auto spec = makeSpecimen(s.lab1(), name);
  auto a = makeItem(spec, unique("ILA"), "in_stock", loc);
  auto b = makeItem(spec, unique("ILB"), "borrowed");
  // The name contains the first lab's specimen name, so a search for that name matches this item
  // too and only the lab scope can keep it out.
  auto far = makeItem(makeSpecimen(s.lab2(), name + "-far"), unique("ILC"), "in_stock");

  // Keeps the order of the answer, so the comparisons below check the sorting as well as the
  // selection.
  auto ids = [&](std::string_view user, const std::string& query) {
    auto r = s.call(user, "GET", "/specimen-items?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::int64_t> out;
    for (const auto& it : itemsOf(r)) out.push_back(it["id"].get<std::int64_t>());
    return out;
  };
  std::string lower = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ids(kLabAdmin, "q=" + lower),
            (std::vector<std::int64_t>{b, a}));  // a name matches all its items
  // The super administrator sees both labs when no lab is named, and the item made last comes
  // first.
  EXPECT_EQ(ids(kAdmin, "q=" + name), (std::vector<std::int64_t>{far, b, a}));
  // The encoded blanks around the status must be trimmed, or nothing would match.
  EXPECT_EQ(ids(kLabAdmin, "q=" + name + "&status=%20borrowed%20"), (std::vector<std::int64_t>{b}));
  // Dropping the first letter turns a code such as "ILA3" into "LA3", so the search has to match
  // inside a code and not just at its start.
  EXPECT_EQ(ids(kLabAdmin, "q=" + codeOf(a).substr(1)), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(kOtherAdmin, "q=" + name), (std::vector<std::int64_t>{far}));

  auto r = s.call(kTeacher, "GET", "/specimen-items?q=" + codeOf(a));
  // Compares the whole object, so an added or missing field fails as well. Layer and cell are
  // shown as the stored text, which keeps the zero in "05".
  EXPECT_EQ(bodyOf(r)["items"][0], (web::JSON{{"id", a},
                                              {"code", codeOf(a)},
                                              {"status", "in_stock"},
                                              {"specimen_id", spec},
                                              {"specimen_name", name},
                                              {"location", cab + "柜 3层 05格"}}));
}

TEST(ItemListTest, ItemAndMovementListsStopAt200) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("Many"));
  auto prefix = unique("MANY");
  // Makes 210 items, ten over the limit, with codes ending in -1 to -210. The shared prefix lets
  // one search match them all.
  mustExec(s.pool(),
           "INSERT INTO specimen_item (specimen_id, code) SELECT $1, $2 || '-' || g FROM "
           "generate_series(1, 210) g",
           spec, prefix);
  // Items inserted directly have no journal rows, so each gets one here to take the journal over
  // the limit too.
  mustExec(
      s.pool(),
      "INSERT INTO stock_movement (item_id, move_type, to_status) SELECT id, 'inbound', 'in_stock' "
      "FROM specimen_item WHERE specimen_id = $1",
      spec);
  auto newest = number(s.pool(), "SELECT max(id) FROM specimen_item WHERE specimen_id = $1", spec);
  auto items = bodyOf(s.call(kLabAdmin, "GET", "/specimen-items?q=" + prefix))["items"];
  // Must stop the test on failure, because the next check reads the first element.
  ASSERT_EQ(items.size(), 200u);
  // The newest item leads the shortened list, so the limit does not cut off the newest end.
  EXPECT_EQ(items[0]["id"], newest);
  auto moves = bodyOf(s.call(kLabAdmin, "GET", "/movements?q=" + prefix))["items"];
  ASSERT_EQ(moves.size(), 200u);
  EXPECT_EQ(moves[0]["code"], codeOf(newest));
}

TEST(ItemMoveTest, OnlyInStockItemsMoveAndNullClearsTheLocation) {
  auto& s = Stack::get();
  auto loc = makeLocation(s.lab1(), unique("M"), "1", "1");
  auto spec = makeSpecimen(s.lab1(), unique("移"));
  auto item = makeItem(spec, unique("MOVE"), "in_stock", loc);
  auto lent = makeItem(spec, unique("MOVEB"), "borrowed", loc);
  auto path = [](std::int64_t id) { return "/specimen-items/" + std::to_string(id); };
  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string error;
  };
  // The order matters: the cases that use the in-stock item are refused until the last one, which
  // clears its location. The borrowed item gets the same body as that last case, so only its
  // status can be the reason for the refusal.
  const Case cases[] = {
      {"borrowed item", path(lent), R"({"location_id":null})", 400, "只有在库单件可以调整位置"},
      {"unknown item", path(987654321), R"({"location_id":null})", 404, "单件不存在"},
      {"unknown location", path(item), R"({"location_id":987654321})", 400, "保存位置失败"},
      {"location of wrong type", path(item), R"({"location_id":"1"})", 400, "参数不正确"},
      {"no body", path(item), "", 400, "参数不正确"},
      {"to no location", path(item), R"({"location_id":null})", 200, ""},
  };
  for (const auto& tc : cases) {
    auto r = s.call(kLabAdmin, "PUT", tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    }
  }
  // The borrowed item keeps its location, so these checks pass only if the first entry is the item
  // that was moved.
  auto detail = bodyOf(s.call(kLabAdmin, "GET", "/specimens/" + std::to_string(spec)));
  EXPECT_TRUE(detail["items"][0]["location_id"].is_null());
  EXPECT_EQ(detail["items"][0]["location"], "");
  // scalar() reads the first row, which is the latest log entry for this action.
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '调整存放位置' ORDER BY id DESC"),
      codeOf(item));
  // Changing the location is logged but is not a stock movement, so neither the refusals nor the
  // successful move add a journal row.
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM stock_movement WHERE item_id = $1", item), 0);

  // Doubled braces are literal ones for fmt: location 12 gives {"location_id":12}. This moves the
  // item from no location back to its first one.
  auto back = s.call(kLabAdmin, "PUT", path(item), fmt::format(R"({{"location_id":{}}})", loc));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(number(s.pool(), "SELECT location_id FROM specimen_item WHERE id = $1", item), loc);
}

TEST(ScrapTest, ScrapsInStockAndDamagedItemsOnceAndDropsTheCachedState) {
  auto& s = Stack::get();
  auto loc = makeLocation(s.lab1(), unique("S"), "1", "1");
  auto spec = makeSpecimen(s.lab1(), unique("废"));
  auto damaged = makeItem(spec, unique("SCRAPD"), "damaged", loc);
  auto code = codeOf(damaged);
  // The scan fills the cache. Without it the later check that the key is gone would pass even if
  // scrapping left the cache alone.
  ASSERT_EQ(s.call(kTeacher, "GET", "/scan?code=" + code).status, 200);
  ASSERT_EQ(cached(code), "damaged");

  auto path = [](std::int64_t id) { return "/specimen-items/" + std::to_string(id) + "/scrap"; };
  auto r = s.call(kLabAdmin, "POST", path(damaged));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), (web::JSON{{"ok", true}}));
  EXPECT_EQ(cached(code), "<none>");
  // Seven columns give six parts, because concat_ws leaves out NULL but keeps an empty string. The
  // double bar therefore means that one of ref_type and ref_id is empty and the other is NULL.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT concat_ws('|', move_type, from_status, to_status, ref_type, ref_id, "
                   "operator_id, remark) "
                   "FROM stock_movement WHERE item_id = $1",
                   damaged),
            fmt::format("scrap|damaged|scrapped||{}|报废", s.userID(kLabAdmin)));
  // A scrapped item keeps its location.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT concat_ws('|', status, location_id) FROM specimen_item WHERE id = $1",
                   damaged),
            fmt::format("scrapped|{}", loc));
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '标本报废' ORDER BY id DESC"),
      code);

  struct Case {
    const char* name;
    std::string status;
    int answer;
    std::string error;
  };
  const Case cases[] = {
      {"in stock", "in_stock", 200, ""},
      {"reserved", "reserved", 400, "当前状态不能报废"},
      {"borrowed", "borrowed", 400, "当前状态不能报废"},
      {"lost", "lost", 400, "当前状态不能报废"},
      {"scrapped", "scrapped", 400, "当前状态不能报废"},
  };
  for (const auto& tc : cases) {
    auto item = makeItem(spec, unique("SCRAP"), tc.status);
    auto res = s.call(kLabAdmin, "POST", path(item));
    EXPECT_EQ(res.status, tc.answer) << tc.name << ": " << res.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(res), tc.error) << tc.name;
    }
    // A refused scrap must leave no journal row, and a successful one exactly one.
    EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM stock_movement WHERE item_id = $1", item),
              tc.answer == 200 ? 1 : 0)
        << tc.name;
  }
  // This item was scrapped through the route above, unlike the "scrapped" case, whose item was
  // inserted in that status.
  auto again = s.call(kLabAdmin, "POST", path(damaged));
  EXPECT_EQ(errorOf(again), "当前状态不能报废");
  auto unknown = s.call(kLabAdmin, "POST", path(987654321));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "单件不存在");
  // The item is already scrapped, yet the answer is about permission, so the caller's role is
  // judged before the item's state.
  EXPECT_EQ(errorOf(s.call(kTeacher, "POST", path(damaged))), "没有权限");
}

TEST(ScrapTest, ConcurrentScrapsOfOneItemSucceedOnce) {
  auto& s = Stack::get();
  auto spec = makeSpecimen(s.lab1(), unique("并"));
  s.call(kLabAdmin, "GET", "/labs");  // signed in before the threads start
  // One round could pass by lucky timing, so the race is run five times, each on a fresh item.
  for (int round = 0; round < 5; ++round) {
    auto item = makeItem(spec, unique("RACE"), "in_stock");
    constexpr int kCallers = 6;
    std::vector<Response> answers(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own element of a vector that is already full size, so no lock is needed.
      threads.emplace_back([&, i] {
        answers[static_cast<std::size_t>(i)] =
            s.call(kLabAdmin, "POST", "/specimen-items/" + std::to_string(item) + "/scrap");
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++ok;
      } else {
        // The losers must get the ordinary refusal; a server error or a database conflict showing
        // through would fail here.
        EXPECT_EQ(errorOf(a), "当前状态不能报废") << "round " << round;
      }
    }
    EXPECT_EQ(ok, 1) << "round " << round;
    // Checked apart from the answers, since a second journal row could be written even when only
    // one caller was told of success.
    EXPECT_EQ(
        number(s.pool(),
               "SELECT count(*) FROM stock_movement WHERE item_id = $1 AND move_type = 'scrap'",
               item),
        1)
        << "round " << round;
  }
}

TEST(ScanTest, SuggestsTheDesksNextStepAndItsOrder) {
  auto& s = Stack::get();
  auto name = unique("扫");
  auto spec = makeSpecimen(s.lab1(), name);
  struct Case {
    const char* name;
    std::string status;
    std::string orderStatus;  // empty: no order
    bool lendConfirmed, returned;
    std::string action;
    bool hasOrder;
  };
  // The action follows the item's status alone: reserved gives lend, borrowed gives return, the
  // rest detail. An order is named only when it fits as well: approved with the line not yet
  // handed out for lend; lent, overdue or partly returned with the line not yet back for return.
  const Case cases[] = {
      {"reserved on an approved order", "reserved", "approved", false, false, "lend", true},
      {"reserved, line already handed out", "reserved", "approved", true, false, "lend", false},
      {"reserved on a pending order", "reserved", "pending", false, false, "lend", false},
      {"borrowed on a lent order", "borrowed", "lent", true, false, "return", true},
      {"borrowed on an overdue order", "borrowed", "overdue", true, false, "return", true},
      {"borrowed on a partly returned order", "borrowed", "partial_return", true, false, "return",
       true},
      {"borrowed, line already back", "borrowed", "partial_return", true, true, "return", false},
      {"borrowed without an order", "borrowed", "", false, false, "return", false},
      {"in stock", "in_stock", "approved", false, false, "detail", false},
      {"damaged", "damaged", "", false, false, "detail", false},
  };
  for (const auto& tc : cases) {
    auto item = makeItem(spec, unique("SCAN"), tc.status);
    std::int64_t order = 0;
    if (!tc.orderStatus.empty()) {
      // An older order of the same kind first, so the newest one is the one expected.
      makeOrder(item, tc.orderStatus, tc.lendConfirmed, tc.returned);
      order = makeOrder(item, tc.orderStatus, tc.lendConfirmed, tc.returned);
    }
    auto code = codeOf(item);
    // Blanks around the code are trimmed, and the answer carries the code without them.
    auto r = s.call(kTeacher, "GET", "/scan?code=%20" + code + "%20");
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.body;
    EXPECT_EQ(bodyOf(r),
              (web::JSON{{"code", code},
                         {"item_id", item},
                         {"specimen_id", spec},
                         {"name", name},
                         {"status", tc.status},
                         {"action", tc.action},
                         {"order_id", tc.hasOrder ? web::JSON(order) : web::JSON(nullptr)}}))
        << tc.name;
    // A successful scan leaves the item's status in the cache under its code.
    EXPECT_EQ(cached(code), tc.status) << tc.name;
  }
  // A code of blanks alone is trimmed to nothing and refused as missing input (400), not looked up
  // and reported as unknown (404).
  auto empty = s.call(kTeacher, "GET", "/scan?code=%20%20");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(errorOf(empty), "请输入标本码");
  auto unknown = s.call(kTeacher, "GET", "/scan?code=SP-NO-SUCH");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "没有这个标本码");
}

// A code of another lab is unknown to a caller scoped to one lab, and nothing of the item
// is shown or cached for it.
TEST(ScanTest, AnotherLabsCodeIsUnknownToAScopedCaller) {
  auto& s = Stack::get();
  auto item = makeItem(makeSpecimen(s.lab2(), unique("邻")), unique("FARSCAN"), "in_stock");
  auto code = codeOf(item);
  struct Case {
    const char* name;
    std::string_view user;
    std::map<std::string, std::string> headers;
    int status;
  };
  // The super administrator belongs to the first lab but is limited to it only when the X-Lab-Id
  // header names it. A lab administrator without a lab finds nothing, rather than everything.
  const Case cases[] = {
      {"lab administrator of another lab", kLabAdmin, {}, 404},
      {"teacher of another lab", kTeacher, {}, 404},
      {"super administrator naming another lab",
       kAdmin,
       {{"X-Lab-Id", std::to_string(s.lab1())}},
       404},
      {"lab administrator without a lab", kLabless, {}, 404},
      {"lab administrator of the lab", kOtherAdmin, {}, 200},
      {"super administrator without a named lab", kAdmin, {}, 200},
      {"super administrator naming the lab",
       kRootless,
       {{"X-Lab-Id", std::to_string(s.lab2())}},
       200},
  };
  // The cached state is deleted before each case, so that a key left by an allowed scan cannot
  // affect the check in a later refused one.
  for (const auto& tc : cases) {
    (void)s.redis().del("itemstat:" + code);
    auto r = s.call(tc.user, "GET", "/scan?code=" + code, "", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.status == 404) {
      // The body is the same as for a code that does not exist, so the caller cannot tell that
      // another lab has it.
      EXPECT_EQ(bodyOf(r), (web::JSON{{"error", "没有这个标本码"}})) << tc.name;
      EXPECT_EQ(cached(code), "<none>") << tc.name;
    } else {
      EXPECT_EQ(bodyOf(r)["item_id"], item) << tc.name;
    }
  }
}

TEST(MovementTest, JournalIsScopedFilteredAndNamesTheOperator) {
  auto& s = Stack::get();
  auto name = unique("Journal");
  // Created through the route, not with makeSpecimen(), so that the server itself writes the
  // inbound rows. Quantity 2 gives two items: one stays as it is, the other is scrapped.
  auto r = s.call(kLabAdmin, "POST", "/specimens",
                  web::JSON{{"name", name}, {"category", "昆虫"}, {"quantity", 2}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto codes = bodyOf(r)["codes"].get<std::vector<std::string>>();
  auto second = number(s.pool(), "SELECT id FROM specimen_item WHERE code = $1", codes[1]);
  ASSERT_EQ(
      s.call(kLabAdmin, "POST", "/specimen-items/" + std::to_string(second) + "/scrap").status,
      200);
  auto orphan = makeItem(makeSpecimen(s.lab1(), name + "孤"), unique("ORPH"), "in_stock");
  // The operator id belongs to no account, which tests how the journal shows a row whose operator
  // cannot be found.
  mustExec(s.pool(),
           "INSERT INTO stock_movement (item_id, move_type, operator_id) VALUES ($1, 'stocktake', "
           "987654321)",
           orphan);

  // Reads the list without itemsOf(), which turns a missing list into an empty one. Here a missing
  // list is null and fails the comparison with an empty array further down.
  auto list = [&](std::string_view user, const std::string& query) {
    auto res = s.call(user, "GET", "/movements?" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return bodyOf(res)["items"];
  };
  auto first = list(kLabAdmin, "q=" + codes[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["move_type"], "inbound");
  EXPECT_EQ(first[0]["from_status"], "");
  EXPECT_EQ(first[0]["remark"], "入库");
  EXPECT_EQ(first[0]["specimen_name"], name);
  auto both = list(kLabAdmin, "q=" + codes[1]);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["move_type"], "scrap");  // newest first
  EXPECT_EQ(both[0]["from_status"], "in_stock");
  // The journal gives the operator's display name, not the username.
  EXPECT_EQ(both[0]["operator"], "实验室管理员");
  EXPECT_EQ(both[1]["move_type"], "inbound");
  // The fraction of a second is optional but the offset must be +08:00. regex_match has to cover
  // the whole text, so extra characters fail.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+08:00)");
  EXPECT_TRUE(std::regex_match(both[0]["created_at"].get<std::string>(), rfc3339))
      << both[0]["created_at"];

  // The search alone finds two rows for this code; the trimmed move type narrows them to the
  // scrap.
  auto scraps = list(kLabAdmin, "move_type=%20scrap%20&q=" + codes[1]);
  ASSERT_EQ(scraps.size(), 1u);
  EXPECT_EQ(scraps[0]["to_status"], "scrapped");
  auto orphans = list(kLabAdmin, "q=" + codeOf(orphan));
  ASSERT_EQ(orphans.size(), 1u);
  // The row stays in the list with an empty operator instead of dropping out.
  EXPECT_EQ(orphans[0]["operator"], "");
  // The first lab's code gives another lab's administrator an empty list with status 200, not an
  // error.
  EXPECT_EQ(list(kOtherAdmin, "q=" + codes[0]), web::JSON::array());
  EXPECT_EQ(list(kAdmin, "q=" + codes[0]).size(), 1u);
  EXPECT_EQ(errorOf(s.call(kTeacher, "GET", "/movements")), "没有权限");
}

}  // namespace
}  // namespace invtest
