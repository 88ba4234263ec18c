/*
 * Drives the lab and storage location routes through the shared test stack and checks both the
 * answers and the rows left in the database. Tables of calls go through runCases, which sends them
 * one after another, so a later call can build on what an earlier one wrote. Rows made by one test
 * can still be there in the next, so the tests use fresh names from unique() and look for their
 * own rows in lists. The last test runs a delete and several intakes in threads and accepts either
 * order of events, provided that answers and rows agree.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "httpserver/answers.h"
#include "inventory_stack.h"

namespace invtest {
namespace {

// One call and its expected answer, filled by position. What a call wrote is not part of it; the
// tests query that after the table has run.
struct Case {
  const char* name;
  std::string_view user;
  std::string method, target, body;
  int status;
  std::string error;  // empty for a success
};

// Runs a table of calls that each expect a status and, on failure, a message.
void runCases(const std::vector<Case>& cases) {
  auto& s = Stack::get();
  for (const auto& tc : cases) {
    auto r = s.call(tc.user, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    // With an empty error just the status is compared, so the body of a success is not looked at
    // here.
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    }
  }
}

// Calls the function directly, without the stack. The parts are texts, so "07" keeps its leading
// zero, and an empty cabinet empties the label even when layer and cell are given.
TEST(LabelTest, JoinsTheThreeTextsAndIsEmptyWithoutCabinet) {
  EXPECT_EQ(httpserver::fmtLabLabel("B", "2", "07"), "B柜 2层 07格");
  EXPECT_EQ(httpserver::fmtLabLabel("", "2", "07"), "");
}

TEST(LabsTest, CreateUpdateAndListWithTrimmedTextsAndLogRows) {
  auto& s = Stack::get();
  // Has to be new, since a code already in use is refused, as the BIO-01 case below shows.
  auto code = unique("ZOO-");
  auto r =
      s.call(kAdmin, "POST", "/labs", web::JSON{{"name", " 动物室 "}, {"code", " " + code}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto id = bodyOf(r)["id"].get<std::int64_t>();
  EXPECT_EQ(scalar(s.pool(), "SELECT name || '|' || code FROM lab WHERE id = $1", id),
            "动物室|" + code);
  // The log keeps the name as it was sent, blanks included, while the lab row above holds it
  // trimmed. Sorting by id downwards puts the newest entry first.
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '新增实验室' ORDER BY id DESC"),
      " 动物室 ");

  auto target = "/labs/" + std::to_string(id);
  // The last entry sends the lab's own code again and succeeds, so a lab does not count as a
  // duplicate of itself. The unknown and malformed ids come with an unused code, which keeps the
  // duplicate message from answering in their place. The name set by the last entry is what the
  // checks below look for.
  runCases({
      {"blank name", kAdmin, "POST", "/labs", R"({"name":"  ","code":"X1"})", 400,
       "请填写实验室名称和编码"},
      {"no code", kAdmin, "POST", "/labs", R"({"name":"x"})", 400, "请填写实验室名称和编码"},
      {"code of wrong type", kAdmin, "POST", "/labs", R"({"name":"x","code":7})", 400,
       "请填写实验室名称和编码"},
      {"not JSON", kAdmin, "POST", "/labs", "name=x", 400, "请填写实验室名称和编码"},
      {"duplicate code", kAdmin, "POST", "/labs", R"({"name":"x","code":"BIO-01"})", 400,
       "实验室编码已存在"},
      {"lab admin", kLabAdmin, "POST", "/labs", R"({"name":"x","code":"Y1"})", 403, "没有权限"},
      {"update to a used code", kAdmin, "PUT", target, R"({"name":"x","code":"BIO-02"})", 400,
       "实验室编码已存在"},
      {"update unknown lab", kAdmin, "PUT", "/labs/987654", R"({"name":"x","code":"FRESH-9"})", 404,
       "实验室不存在"},
      {"update bad id", kAdmin, "PUT", "/labs/abc", R"({"name":"x","code":"FRESH-9"})", 400,
       "编号不正确"},
      {"update blank", kAdmin, "PUT", target, R"({"name":"x","code":" "})", 400,
       "请填写实验室名称和编码"},
      {"update", kAdmin, "PUT", target, web::JSON{{"name", "新动物室"}, {"code", code}}.dump(), 200,
       ""},
  });
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '修改实验室' ORDER BY id DESC"),
      "新动物室");

  // Every signed-in user sees every lab, oldest first.
  auto list = s.call(kTeacher, "GET", "/labs");
  ASSERT_EQ(list.status, 200) << list.body;
  auto items = bodyOf(list)["items"];
  // The two labs of the stack and the one made here. The check also guards items[0] and back()
  // against an empty list.
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[0], (web::JSON{{"id", s.lab1()}, {"name", "生物标本室"}, {"code", "BIO-01"}}));
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LT(items[i - 1]["id"], items[i]["id"]);
  // Holds as long as no lab is created after this test's own, because the list runs by rising id.
  EXPECT_EQ(items.back()["name"], "新动物室");
}

TEST(LocationsTest, CreationDecidesTheLabAndRefusesBlanksAndDuplicates) {
  auto& s = Stack::get();
  auto cab = unique("C");
  auto body = web::JSON{{"cabinet", " " + cab + " "}, {"layer", "1"}, {"cell", "01"}}.dump();
  // The order matters: "first" must come before "same triple again". The same triple then succeeds
  // in another lab, so duplicates are counted per lab. The teacher and the administrator without a
  // lab send a valid body, which leaves the role or the missing lab as the reason for refusal.
  runCases({
      {"blank cell", kLabAdmin, "POST", "/locations", R"({"cabinet":"A","layer":"1","cell":"  "})",
       400, "请填写柜号、层号和格位"},
      {"unreadable", kLabAdmin, "POST", "/locations", "[]", 400, "请填写柜号、层号和格位"},
      {"teacher", kTeacher, "POST", "/locations", body, 403, "没有权限"},
      {"super admin without any lab", kRootless, "POST", "/locations", body, 400, "请先选择实验室"},
      {"first", kLabAdmin, "POST", "/locations", body, 200, ""},
      {"same triple again", kLabAdmin, "POST", "/locations", body, 400, "该格位已存在"},
      {"same triple in another lab", kOtherAdmin, "POST", "/locations", body, 200, ""},
  });
  // One row in each of two labs; the refused calls left none. Searching for the bare name also
  // shows that the blanks around it were cut off.
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM storage_location WHERE cabinet = $1", cab), 2);

  // A super administrator's named lab wins over having none.
  auto named = s.call(kRootless, "POST", "/locations",
                      web::JSON{{"cabinet", cab}, {"layer", "2"}, {"cell", "01"}}.dump(),
                      {{"X-Lab-Id", std::to_string(s.lab2())}});
  ASSERT_EQ(named.status, 200) << named.body;
  // Layer 2 keeps this triple apart from the one that the second lab already got in the table
  // above.
  EXPECT_EQ(number(s.pool(), "SELECT lab_id FROM storage_location WHERE id = $1",
                   bodyOf(named)["id"].get<std::int64_t>()),
            s.lab2());
}

TEST(LocationsTest, ListIsScopedOrderedAsTextAndLabelled) {
  auto& s = Stack::get();
  auto cab = unique("L");
  // Made before "10", so a list in order of creation would give nine first; the expected ten, nine
  // can come only from comparing the cells as text.
  auto nine = makeLocation(s.lab1(), cab, "2", "9");
  auto ten = makeLocation(s.lab1(), cab, "2", "10");
  // As text "07" sorts before "10", yet the super administrator's list below has this row last, so
  // the lab goes before the cell in the order.
  auto other = makeLocation(s.lab2(), cab, "2", "07");

  auto idsOf = [&](std::string_view user, std::map<std::string, std::string> headers = {}) {
    auto r = s.call(user, "GET", "/locations", "", std::move(headers));
    // ASSERT cannot be used in a lambda that returns a value, since it leaves the function with a
    // plain return.
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::int64_t> ids;
    for (const auto& it : itemsOf(r)) {
      if (it["cabinet"] == cab) ids.push_back(it["id"].get<std::int64_t>());
    }
    return ids;
  };
  EXPECT_EQ(idsOf(kLabAdmin), (std::vector<std::int64_t>{ten, nine}));  // "10" < "9" as text
  EXPECT_EQ(idsOf(kOtherAdmin), (std::vector<std::int64_t>{other}));
  EXPECT_EQ(idsOf(kAdmin), (std::vector<std::int64_t>{ten, nine, other}));
  EXPECT_EQ(idsOf(kAdmin, {{"X-Lab-Id", std::to_string(s.lab2())}}),
            (std::vector<std::int64_t>{other}));

  // A lab administrator without a lab is scoped to lab 0: an empty list, not null.
  auto none = s.call(kLabless, "GET", "/locations");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(bodyOf(none), (web::JSON{{"items", web::JSON::array()}}));

  auto r = s.call(kOtherAdmin, "GET", "/locations");
  // A missing row would pass this loop unnoticed; that it is listed for this user was checked with
  // idsOf above. Comparing the whole object makes an extra key fail too.
  for (const auto& it : itemsOf(r)) {
    if (it["id"] == other) {
      EXPECT_EQ(it, (web::JSON{{"id", other},
                               {"lab_id", s.lab2()},
                               {"lab_name", "第二实验室"},
                               {"cabinet", cab},
                               {"layer", "2"},
                               {"cell", "07"},
                               {"label", cab + "柜 2层 07格"}}));
    }
  }
}

TEST(LocationsTest, UpdateAndDeleteKeepToTheLabAndToEmptyLocations) {
  auto& s = Stack::get();
  auto cab = unique("U");
  auto loc = makeLocation(s.lab1(), cab, "1", "01");
  auto taken = makeLocation(s.lab1(), cab, "1", "02");
  auto pinned = makeLocation(s.lab1(), cab, "1", "03");
  auto spec = makeSpecimen(s.lab1(), unique("废"));
  // A scrapped item still points at its cell, and that is enough to block the delete.
  makeItem(spec, unique("PIN"), "scrapped", pinned);
  auto path = [](std::int64_t id) { return "/locations/" + std::to_string(id); };
  auto to = [&](const std::string& cell) {
    return web::JSON{{"cabinet", cab}, {"layer", "1"}, {"cell", cell}}.dump();
  };

  // Cell 09 is free until "rename", so the refusals before it come from the id or the lab and not
  // from a duplicate. The cell in taken must exist for the duplicate case and is deleted only
  // afterwards. An unknown id is 404 for a change but 200 for a delete.
  runCases({
      {"blank layer", kLabAdmin, "PUT", path(loc), R"({"cabinet":"A","layer":" ","cell":"1"})", 400,
       "请填写柜号、层号和格位"},
      {"unknown", kLabAdmin, "PUT", path(987654321), to("09"), 404, "格位不存在"},
      {"bad id", kLabAdmin, "PUT", "/locations/0", to("09"), 400, "编号不正确"},
      {"other lab", kOtherAdmin, "PUT", path(loc), to("09"), 403, "不能修改其他实验室的格位"},
      {"onto a taken triple", kLabAdmin, "PUT", path(loc), to("02"), 400, "该格位已存在"},
      {"rename", kLabAdmin, "PUT", path(loc), to(" 09 "), 200, ""},
      {"delete of other lab", kOtherAdmin, "DELETE", path(taken), "", 403,
       "不能修改其他实验室的格位"},
      {"delete holding a scrapped item", kLabAdmin, "DELETE", path(pinned), "", 400,
       "该位置仍有标本，不能删除"},
      {"delete", kLabAdmin, "DELETE", path(taken), "", 200, ""},
      {"delete unknown", kLabAdmin, "DELETE", path(987654321), "", 200, ""},
  });
  EXPECT_EQ(scalar(s.pool(), "SELECT cell FROM storage_location WHERE id = $1", loc), "09");
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM storage_location WHERE id = ANY($1::bigint[])",
                   db::arrayLiteral(std::vector<std::int64_t>{taken})),
            0);
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM storage_location WHERE id = $1", pinned), 1);
}

// A delete racing intakes into the same cell either finds it empty and removes it, or is
// refused because items now point at it; it never fails, and no item is left pointing at a
// removed cell.
TEST(LocationsTest, DeleteRacingIntakesIsRefusedOrRemovesAnEmptyCell) {
  auto& s = Stack::get();
  s.call(kLabAdmin, "GET", "/labs");  // signed in before the threads start
  constexpr int kRounds = 20, kIntakes = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // A new cell in each round, so the counts at the end belong to this round alone.
    auto cell = makeLocation(s.lab1(), unique("RACE"), "1", "1");
    auto body = web::JSON{
        {"name", unique("抢")},
        {"category", "昆虫"},
        {"quantity", 2},
        {"location_id",
         cell}}.dump();
    // Sized before the threads start and never resized while they run: each intake writes its own
    // element and one thread writes deletion, so no lock is needed.
    std::vector<Response> intakes(kIntakes);
    Response deletion;
    std::vector<std::thread> threads;
    for (int i = 0; i < kIntakes; ++i) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid since the threads are joined within the round.
      threads.emplace_back([&, i] {
        intakes[static_cast<std::size_t>(i)] = s.call(kLabAdmin, "POST", "/specimens", body);
      });
      // Started second of four threads, so the delete has intakes on both sides of it.
      if (i == 0) {
        threads.emplace_back(
            [&] { deletion = s.call(kLabAdmin, "DELETE", "/locations/" + std::to_string(cell)); });
      }
    }
    // The results may be read only after this, and a std::thread destroyed without a join would
    // end the program.
    for (auto& t : threads) t.join();

    int taken = 0;
    for (const auto& r : intakes) {
      if (r.status == 200) {
        ++taken;
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(errorOf(r), "生成单件失败，请检查存放位置");
      }
    }
    auto exists = number(s.pool(), "SELECT count(*) FROM storage_location WHERE id = $1", cell);
    auto pointing =
        number(s.pool(), "SELECT count(*) FROM specimen_item WHERE location_id = $1", cell);
    // Each intake asks for two items, so three successes must leave 6 and none must leave 0; a
    // refused intake may not leave a single item behind.
    EXPECT_EQ(pointing, 2 * taken);
    // Either the delete came first, and then the cell is gone and no intake succeeded, or an
    // intake came first, and then the cell stays and at least one succeeded.
    if (deletion.status == 200) {
      EXPECT_EQ(exists, 0);
      EXPECT_EQ(taken, 0);
    } else {
      EXPECT_EQ(deletion.status, 400) << deletion.body;
      EXPECT_EQ(errorOf(deletion), "该位置仍有标本，不能删除");
      EXPECT_EQ(exists, 1);
      EXPECT_GT(taken, 0);
    }
  }
}

}  // namespace
}  // namespace invtest
